#pragma once

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

// The dashboard's rules that need no window: the widget catalogue, role
// defaults and permissions, the per-user widget choice and its storage, and
// the functions that turn the server's answers into rows, texts and status
// levels. Pure apart from the settings storage; "now" and "today" are
// arguments (an invalid value means the client's clock, core/clock.h).
//
// Times are zone-free clock times of the practice (core/time/datetime.h);
// a `now` given as any QDateTime is taken by its clock time.
namespace quendal::dashboard {

// ---- catalogue

struct WidgetInfo {
    const char* key;
    const char* name;       // German, through tr when shown
    int refresh_seconds;
    const char* permission; // nullptr: none; "role:admin" for the system widget
};

// In the order of the grid and of the settings dialog.
const QList<WidgetInfo>& catalogue();
const QStringList& WIDGET_ORDER();
// The German name of the widget (translated), empty for an unknown key.
QString widget_name(const QString& key);
// 0 for an unknown key.
int refresh_seconds(const QString& key);

// ---- roles

const QStringList& DOCTOR_ROLES();
QString role_key(const QJsonValue& role);
QString role_key_of(const QJsonObject& user);
bool is_admin(const QJsonObject& user);
bool is_doctor(const QJsonObject& user);

bool default_visible(const QString& key, const QJsonObject& user);

// The permission check of the session; it may throw, which counts as allowed.
using PermissionCheck = std::function<bool(const QString& permission)>;
// (allowed, German reason); the reason is empty when allowed, except for
// the system widget, which always names its rule.
std::pair<bool, QString> widget_permission(const QString& key, const QJsonObject& user, const PermissionCheck& has_permission);

// ---- settings storage (DashboardConfig: {"widgets": {key: bool},
// "gradient_colors": {key: "#rrggbb" or null}})

// "~/.quendal_dashboard_config.json".
QString config_file();
// "<username|id|unbekannt>@<base address without trailing "/">".
QString user_config_key(const QJsonObject& user, const QString& base_url);
// From the user's preferences when they are loaded (the file is then not
// read), else from the local file.
QJsonObject load_user_config(const QString& key);
QJsonObject load_user_config_from_file(const QString& key, const QString& path = {});
// Into the preferences when loaded, and always into the local file. False
// with `error` set when the file could not be written.
bool save_user_config(const QString& key, const QJsonObject& settings, QString* error = nullptr);
bool save_user_config_to_file(const QString& key, const QJsonObject& settings, const QString& path = {},
                              QString* error = nullptr);

// ---- member and task rules

// Member lists as a list, one value or the JSON text of a list.
QJsonArray _ids(const QJsonValue& value);
std::optional<qint64> _user_id(const QJsonObject& user);
bool _same_user(const QJsonValue& member, std::optional<qint64> user_id, const QString& username);
bool _same_user_any(const QJsonValue& members, const QJsonObject& user);
bool _same_user_any(const QJsonValue& members, std::optional<qint64> user_id, const QString& username);
// The same on a member of an object as constFind gives it, read in place.
bool _same_user_any(QJsonValueConstRef members, std::optional<qint64> user_id, const QString& username);

// Group ids in their text form (json_text), which covers both the id as
// it came and the id as text.
using GroupIds = QSet<QString>;
GroupIds my_group_ids(const QJsonArray& groups, const QJsonObject& user);
// Whether one of the member list's groups, as it came or as text, is in group_ids.
bool any_group_in(const QJsonValue& groups, const GroupIds& group_ids);
bool any_group_in(QJsonValueConstRef groups, const GroupIds& group_ids);
bool is_my_task(const QJsonObject& task, const QJsonObject& user, const GroupIds& group_ids);

const QStringList& DONE_STATES();
const QStringList& OPEN_TASK_STATES();
bool is_open_task(const QJsonObject& task);
bool _task_open(const QJsonValue& state);

QJsonArray my_open_tasks(const QJsonArray& tasks, const QJsonObject& user, const QJsonArray& groups);
// (text, overdue).
std::pair<QString, bool> task_line(const QJsonObject& task, const QDateTime& now = {});

// The server's date-time as a zone-free clock time; a "Z" or an offset is
// dropped without converting. nullopt for empty or unreadable values.
std::optional<QDateTime> parse_dt(const QJsonValue& value);

// ---- appointments

QString appointments_query(const QDate& day = {});
QJsonArray todays_appointments(const QJsonArray& appointments, const QDate& day = {});
QString appointment_line(const QJsonObject& apt);

// ---- birthdays

struct Birthday {
    QJsonObject user;
    QDate date;
    int days_until = 0;
};
QList<Birthday> next_birthdays(const QJsonArray& users, const QDate& today = {}, int count = 3);
QString birthday_line(const Birthday& entry);

// ---- counts

std::optional<qint64> count_of(const QJsonValue& value);

// ---- patient requests

struct RequestRow {
    QString kind; // "online" or "voicemail"
    QJsonValue task_id;
    std::optional<QDateTime> when;
    QString text; // with the time prefix when there is a time
    QString patnum;
};
// limit < 0: all rows.
QList<RequestRow> open_requests(const QJsonValue& online, const QJsonValue& voicemails, int limit = -1,
                                const QDateTime& now = {});

// ---- form alerts

QJsonArray open_alerts(const QJsonArray& alerts);
QString alert_line(const QJsonObject& alert);

// ---- home visits and reminders

QJsonArray homevisits_today(const QJsonArray& visits, const QJsonObject& user, const QDate& day = {});
QString homevisit_line(const QJsonObject& visit);
QJsonArray due_reminders(const QJsonArray& reminders, const QDate& day = {});
QString reminder_line(const QJsonObject& reminder);

// ---- system status

inline constexpr const char* OK = "ok";
inline constexpr const char* WARN = "warn";
inline constexpr const char* ERROR = "error";
inline constexpr const char* OFF = "off";
inline constexpr const char* UNKNOWN = "unknown";

struct Status {
    QString level;
    QString text;
    bool operator==(const Status&) const = default;
};
struct SystemRow {
    QString name;
    QString level;
    QString text;
};

Status status_backup(const QJsonValue& history, const QDateTime& now = {});
Status status_update(const QJsonValue& overview);
Status status_ai(const QJsonValue& ai_status);
Status status_budget(const QJsonValue& resp);
Status status_fax(const QJsonValue& fax);
Status status_sms(const QJsonValue& sms);
Status status_remote(const QJsonValue& remote);
QList<SystemRow> system_rows(const QJsonObject& data, const QDateTime& now = {});
QString worst_level(const QList<SystemRow>& rows);

// ---- chat

QString chat_channel_label(const QString& channel, const QJsonObject& available_channels = {},
                           const QString& display_name = {});

} // namespace quendal::dashboard
