/*
 * Turns raw server JSON into what the dashboard widgets show: filtered and sorted lists, ready
 * display lines and a status level per system. Nearly all of it is pure functions over JSON
 * values; only the settings functions touch the user preferences and a file in the home directory.
 * For most widgets a selecting function picks and orders the entries, and a matching line function
 * words a single one. User and group matching is shared underneath, since ids arrive as numbers,
 * texts or lists packed into a text. Functions that depend on the time take it as a parameter and
 * use the real clock when it is invalid.
 */
#include "organisation/dashboard/dashboard_logic.h"

#include "core/clock.h"
#include "core/fileutil.h"
#include "core/i18n/i18n.h"
#include "core/process/logging.h"
#include "core/session/legacy_dashboard_config.h"
#include "core/session/user_prefs.h"
#include "core/time/datetime.h"

#include <QDir>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace quendal::dashboard {

namespace {

// The logger is built at first use and then kept for the whole run.
const Logger& dashboard_logic_log()
{
    static const Logger logger("dashboard");
    return logger;
}

bool has_text(const QJsonObject& o, const char* key)
{
    return !json_text(o, key).isEmpty();
}

QString fill(QString text, const QString& a)
{
    return text.replace(QStringLiteral("{0}"), a);
}

// Fills {0} and {1} only. A {2} in the text stays as it is, which birthday_line uses to add a
// third value afterwards.
QString fill(QString text, const QString& a, const QString& b)
{
    return text.replace(QStringLiteral("{0}"), a).replace(QStringLiteral("{1}"), b);
}

// Any QDateTime as the zone-free clock time it shows; invalid: the clock.
QDateTime clock_now(const QDateTime& now)
{
    if (!now.isValid())
        return dates::now_clock_time();
    return dates::clock_time(now.date(), now.time());
}

// An invalid date, such as a default QDate(), means today, so callers can leave the day open.
QDate clock_today(const QDate& day)
{
    return day.isValid() ? day : dates::today();
}

std::optional<double> number_of(const QJsonValue& v)
{
    if (v.isDouble())
        return v.toDouble();
    if (v.isString()) {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        if (ok)
            return d;
    }
    return std::nullopt;
}

// Only ASCII 0 to 9 count, with no sign and no spaces, and empty text is false. QChar::isDigit
// would also accept digits of other scripts.
bool all_digits(const QString& t)
{
    if (t.isEmpty())
        return false;
    for (QChar c : t)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

QString first(const QString& text, int n)
{
    return text.left(n);
}

QString two_decimals(double v)
{
    return QString::number(v, 'f', 2);
}

// Joins whichever of the two fields hold text, so a missing one leaves no stray comma; if both are
// missing the result is empty and callers put their own fallback there.
QString names_joined(const QJsonObject& o, const char* a, const char* b)
{
    QStringList parts;
    for (const char* k : {a, b})
        if (const QString p = json_text(o, k); !p.isEmpty())
            parts << p;
    return parts.join(QStringLiteral(", "));
}

// Lower means worse: ERROR is 0, WARN 1, UNKNOWN 2, OK 3 and OFF 4. A level outside the list ranks
// 5, so it never hides a known one in worst_level.
int severity_rank(const QString& level)
{
    static const QStringList order{QLatin1String(ERROR), QLatin1String(WARN), QLatin1String(UNKNOWN), QLatin1String(OK),
                                   QLatin1String(OFF)};
    const int i = order.indexOf(level);
    return i < 0 ? order.size() : i;
}

// trimmed() without the library call where the ends are no spaces, as in
// nearly every member list
[[gnu::always_inline]] inline QStringView trim(QStringView t)
{
    if (!t.isEmpty() && !t.front().isSpace() && !t.back().isSpace())
        return t;
    return t.trimmed();
}

// Visits the elements of the common member list "[1, 2]" or "[\"7\"]"
// without the JSON parser or a copy (the task list reads one per task):
// fn(is_text, text, number) returns true to stop. nullopt when the text is
// no such flat list; else whether fn stopped. Elements are a quoted text
// without quote or backslash inside, or an optional "-" and at most 15
// digits. One pass: fn hears each element as it is read, but its answer
// counts only once the whole text has proved such a list.
template <class Fn>
std::optional<bool> visit_flat_list(QStringView text, Fn fn)
{
    text = trim(text);
    if (text.size() < 2 || text.front() != QLatin1Char('[') || text.back() != QLatin1Char(']'))
        return std::nullopt;
    const QStringView inner = trim(text.mid(1, text.size() - 2));
    // "[]" is a proper list with nothing in it, so the answer is "not stopped" and not nullopt.
    if (inner.isEmpty())
        return false;
    bool stopped = false;
    const QChar* from = inner.data();
    const QChar* const end = inner.data() + inner.size();
    for (;;) {
        // Cuts at each comma without looking at quotes. A text element with a comma inside, such
        // as "a,b" in quotes, falls into pieces that are neither quoted nor digits, so the whole
        // text ends as nullopt and goes to the real JSON parser.
        const QChar* comma = from;
        while (comma != end && *comma != QLatin1Char(','))
            ++comma;
        const QStringView part = trim(QStringView(from, comma));
        if (part.size() >= 2 && part.front() == QLatin1Char('"') && part.back() == QLatin1Char('"')) {
            const QStringView inside = part.mid(1, part.size() - 2);
            for (QChar c : inside)
                if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
                    return std::nullopt;
            // Once stopped is true, fn is not called again, but the scan goes on: a malformed
            // element further back must still turn the result into nullopt.
            stopped = stopped || fn(true, inside, qint64(0));
        } else {
            // read in place: toLongLong goes through a copy in the locale's reader
            const bool negative = !part.isEmpty() && part.front() == QLatin1Char('-');
            const QStringView digits = negative ? part.mid(1) : part;
            // An empty part, as after the trailing comma in "[1,]", is no element. The limit of 15
            // counts the sign too, which keeps n far inside the qint64 range, so the sum below
            // cannot overflow.
            if (digits.isEmpty() || part.size() > 15)
                return std::nullopt;
            qint64 n = 0;
            for (QChar c : digits) {
                if (c.unicode() < '0' || c.unicode() > '9')
                    return std::nullopt;
                n = n * 10 + (c.unicode() - '0');
            }
            stopped = stopped || fn(false, QStringView(), negative ? -n : n);
        }
        if (comma == end)
            return stopped;
        from = comma + 1;
    }
}

} // namespace

// ---- catalogue

const QList<WidgetInfo>& catalogue()
{
    // One row per widget: key, name, refresh interval in seconds and the permission it needs. The
    // names are only marked for translation here and translated in widget_name at each call, so
    // this static table does not fix a language. A nullptr permission leaves the widget open to
    // everyone.
    static const QList<WidgetInfo> widgets{
        {"tasks", tr_noop("Meine Aufgaben"), 20, "tabs.aufgaben"},
        {"appointments", tr_noop("Heutige Termine"), 60, "tabs.kalender"},
        {"inbox", tr_noop("Eingang (Dokumente, Faxe, Formulare)"), 20, "daten.eingang"},
        {"requests", tr_noop("Patientenanfragen (Online-Rezeption, Anrufbeantworter)"), 20, "daten.eingang"},
        {"alerts", tr_noop("Formular-Hinweise"), 60, "daten.akten"},
        {"homevisits", tr_noop("Hausbesuche und Erinnerungen"), 120, "daten.akten"},
        {"mails", tr_noop("E-Mail-Postfächer"), 180, "tabs.email"},
        {"messages", tr_noop("Interne Nachrichten"), 20, "tabs.email"},
        {"chat", tr_noop("Chat"), 20, "tabs.chat"},
        {"system", tr_noop("Systemstatus (Backup, Update, KI, Fax, SMS, Fernzugriff)"), 300, "role:admin"},
        {"birthdays", tr_noop("Geburtstage im Team"), 3600, nullptr},
    };
    return widgets;
}

const QStringList& WIDGET_ORDER()
{
    // Taken from the catalogue once, so the order of its rows is the widget order and a new row
    // appears here without further work.
    static const QStringList order = [] {
        QStringList keys;
        for (const WidgetInfo& w : catalogue())
            keys << QLatin1String(w.key);
        return keys;
    }();
    return order;
}

namespace {
// The pointer leads into the static catalogue and stays valid for the whole run. An unknown key
// gives nullptr, which widget_name turns into empty text and refresh_seconds into 0.
const WidgetInfo* info_of(const QString& key)
{
    for (const WidgetInfo& w : catalogue())
        if (key == QLatin1String(w.key))
            return &w;
    return nullptr;
}
} // namespace

QString widget_name(const QString& key)
{
    const WidgetInfo* w = info_of(key);
    return w ? quendal::tr(w->name) : QString();
}

int refresh_seconds(const QString& key)
{
    const WidgetInfo* w = info_of(key);
    return w ? w->refresh_seconds : 0;
}

// ---- roles

const QStringList& DOCTOR_ROLES()
{
    static const QStringList roles{QStringLiteral("arzt"), QStringLiteral("doctor"), QStringLiteral("dr")};
    return roles;
}

// Brings the spellings of a role to one key before comparing: " MTA " becomes "mfa" and
// "Administrator" becomes "admin". Other roles are only trimmed and put in lower case, so the role
// checks below must compare with lower-case keys.
QString role_key(const QJsonValue& role)
{
    const QString r = json_text(role).trimmed().toLower();
    if (r == QLatin1String("mta"))
        return QStringLiteral("mfa");
    if (r == QLatin1String("administrator"))
        return QStringLiteral("admin");
    return r;
}

QString role_key_of(const QJsonObject& user)
{
    return role_key(user.value(QStringLiteral("role")));
}

bool is_admin(const QJsonObject& user)
{
    return role_key_of(user) == QLatin1String("admin");
}

bool is_doctor(const QJsonObject& user)
{
    return DOCTOR_ROLES().contains(role_key_of(user));
}

// The starting choice only; it grants no right, which is widget_permission's part. System status
// starts visible for administrators, form alerts for doctors and administrators, and patient
// requests for everyone but doctors. Any other key is visible.
bool default_visible(const QString& key, const QJsonObject& user)
{
    if (key == QLatin1String("system"))
        return is_admin(user);
    if (key == QLatin1String("alerts"))
        return is_doctor(user) || is_admin(user);
    if (key == QLatin1String("requests"))
        return !is_doctor(user);
    return true;
}

// Returns whether the widget may be shown, and the reason if not. For "system" the reason is
// filled in even when access is allowed, so callers must go by the bool and not by whether the
// text is empty.
std::pair<bool, QString> widget_permission(const QString& key, const QJsonObject& user, const PermissionCheck& has_permission)
{
    // Decided by role alone, before the lookup, so the catalogue's "role:admin" is never passed to
    // has_permission.
    if (key == QLatin1String("system"))
        return {is_admin(user), quendal::tr("nur für Administratoren")};
    const WidgetInfo* w = info_of(key);
    // An unknown key, a widget without a permission and a missing check function all count as
    // allowed.
    if (!w || !w->permission || !has_permission)
        return {true, {}};
    const QString permission = QLatin1String(w->permission);
    bool allowed = true;
    try {
        allowed = has_permission(permission);
    } catch (...) {
        allowed = true; // a check that cannot answer hides nothing
    }
    if (allowed)
        return {true, {}};
    // The prefix only picks the wording: "daten." rights concern data, the others a tab that is
    // not enabled.
    if (permission.startsWith(QLatin1String("daten.")))
        return {false, quendal::tr("keine Berechtigung")};
    return {false, quendal::tr("Reiter nicht freigeschaltet")};
}

// ---- settings storage

QString config_file()
{
    return QDir::home().filePath(QStringLiteral(".quendal_dashboard_config.json"));
}

// Builds the key under which one user's settings are kept per server: the username, else the id,
// else a fixed word, followed by "@" and the server. Trailing slashes are cut, so "host" and
// "host//" share one entry. Changing this format would leave settings already stored in the file
// unfound.
QString user_config_key(const QJsonObject& user, const QString& base_url)
{
    QString name = json_text(user, "username");
    if (name.isEmpty())
        name = json_text(user, "id");
    if (name.isEmpty())
        name = QStringLiteral("unbekannt");
    QString server = base_url.trimmed();
    while (server.endsWith(QLatin1Char('/')))
        server.chop(1);
    return server.isEmpty() ? name : name + QLatin1Char('@') + server;
}

QJsonObject load_user_config(const QString& key)
{
    // Once the preferences are loaded they alone decide. A missing or malformed "dashboard" entry
    // then gives empty settings and does not fall back to the file.
    if (user_prefs::is_loaded()) {
        const QJsonValue v = user_prefs::get(QStringLiteral("dashboard"));
        return v.isObject() ? v.toObject() : QJsonObject();
    }
    return load_user_config_from_file(key);
}

QJsonObject load_user_config_from_file(const QString& key, const QString& path)
{
    // The quendal:: qualifier matters: without it the name would resolve to this function, which
    // would call itself without end.
    return quendal::load_user_config_from_file(key, path.isEmpty() ? config_file() : path);
}

// Writes to both places if preferences are loaded, so the file stays a usable copy for a start
// without them. The return value and the error text speak only of the file.
bool save_user_config(const QString& key, const QJsonObject& settings, QString* error)
{
    if (user_prefs::is_loaded())
        user_prefs::set(QStringLiteral("dashboard"), settings); // sent in the background; failures are logged there
    return save_user_config_to_file(key, settings, {}, error);
}

bool save_user_config_to_file(const QString& key, const QJsonObject& settings, const QString& path, QString* error)
{
    const QString file = path.isEmpty() ? config_file() : path;
    // Reads the whole file and changes a single entry, so that the settings of other users and
    // servers, and any other top-level keys, survive the rewrite.
    QJsonObject root = read_json_object(file);
    QJsonObject users = root.value(QStringLiteral("users")).toObject();
    users.insert(key, settings);
    root.insert(QStringLiteral("users"), users);
    QString why;
    if (!write_file_atomic(file, json_dump(root, 2), true, &why)) {
        dashboard_logic_log().warning(QStringLiteral("Dashboard-Einstellungen nicht geschrieben: ") + why);
        if (error)
            *error = why;
        return false;
    }
    return true;
}

// ---- member and task rules

QJsonArray _ids(const QJsonValue& value)
{
    if (value.isNull() || value.isUndefined())
        return {};
    if (value.isArray())
        return value.toArray();
    if (value.isString()) {
        const QString text = value.toString();
        if (text.trimmed().isEmpty())
            return {};
        QJsonArray flat;
        // The condition tests whether the optional holds a value, not the bool in it. The callback
        // always answers false so that every element is visited. If the text proves to be no flat
        // list, the partly filled array is dropped and the parser starts afresh.
        if (visit_flat_list(text, [&flat](bool is_text, QStringView t, qint64 n) {
                flat.append(is_text ? QJsonValue(t.toString()) : QJsonValue(n));
                return false;
            }))
            return flat;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
        if (err.error != QJsonParseError::NoError) {
            // fromJson reads only arrays and objects; a bare number or text
            // is JSON as well.
            const QJsonDocument wrapped = QJsonDocument::fromJson("[" + text.toUtf8() + "]", &err);
            // Wrapping "7" as "[7]" makes it parse. Exactly one element is demanded, since "1, 2"
            // would also parse once wrapped although it is no JSON value by itself; that text
            // gives an empty list.
            if (err.error != QJsonParseError::NoError || wrapped.array().size() != 1)
                return {};
            const QJsonValue one = wrapped.array().first();
            return one.isArray() ? one.toArray() : QJsonArray{one};
        }
        if (doc.isArray())
            return doc.array();
        return QJsonArray{doc.object()};
    }
    return QJsonArray{value};
}

// Reads the id as a whole number from a number, a numeric text or a bool; anything else gives
// nullopt, and a user without an id can then be matched by username only.
std::optional<qint64> _user_id(const QJsonObject& user)
{
    const QJsonValue id = user.value(QStringLiteral("id"));
    if (id.isDouble()) {
        const double d = id.toDouble();
        if (std::isfinite(d))
            return qint64(d);
        return std::nullopt;
    }
    if (id.isString()) {
        bool ok = false;
        const qint64 n = id.toString().trimmed().toLongLong(&ok);
        if (ok)
            return n;
    }
    if (id.isBool())
        return id.toBool() ? 1 : 0;
    return std::nullopt;
}

// Decides whether one list member means the user given by id and username. A member may be a
// number, a text or an object with "id" and "username". Bool and null never match, so a stray true
// is not taken for user 1.
bool _same_user(const QJsonValue& member, std::optional<qint64> user_id, const QString& username)
{
    if (member.isBool() || member.isNull() || member.isUndefined())
        return false;
    if (member.isObject()) {
        const QJsonObject o = member.toObject();
        const QJsonValue id = o.value(QStringLiteral("id"));
        // Nested objects are kept out, so the recursion goes one level deep. The empty username
        // makes this step compare ids only: a text id that happens to equal the username does not
        // count.
        if (!id.isObject() && _same_user(id, user_id, QString()))
            return true;
        const QJsonValue name = o.value(QStringLiteral("username"));
        return !username.isEmpty() && name.isString() && name.toString() == username;
    }
    if (member.isDouble()) {
        const double d = member.toDouble();
        // The fraction check comes first, because the cast would cut 7.5 down to 7 and match the
        // wrong user.
        return user_id && d == std::floor(d) && qint64(d) == *user_id;
    }
    if (member.isString()) {
        const QString text = member.toString();
        const QString t = text.trimmed();
        // Text made of digits is always an id and never a username, so "7" and "007" both mean
        // user 7, and a user whose name is "7" is not found by it. Other text must equal the
        // username exactly, including case and spaces.
        if (all_digits(t)) {
            bool ok = false;
            const qint64 n = t.toLongLong(&ok);
            return ok && user_id && n == *user_id;
        }
        return !username.isEmpty() && text == username;
    }
    return false;
}

bool _same_user_any(const QJsonValue& members, const QJsonObject& user)
{
    return _same_user_any(members, _user_id(user), json_text(user, "username"));
}

namespace {

// The fast paths for the common flat list text; nullopt when the text is
// no such list.
std::optional<bool> same_user_in_text(QStringView text, std::optional<qint64> id, const QString& name)
{
    return visit_flat_list(text, [&](bool is_text, QStringView t, qint64 n) {
        if (!is_text)
            return id && n == *id;
        // Trimming serves the id test only; the name below is compared with the untrimmed text, as
        // in _same_user.
        const QStringView trimmed = t.trimmed();
        bool digits = !trimmed.isEmpty();
        for (QChar c : trimmed)
            digits = digits && c.unicode() >= '0' && c.unicode() <= '9';
        if (digits) {
            bool ok = false;
            const qint64 v = trimmed.toLongLong(&ok);
            return ok && id && v == *id;
        }
        return !name.isEmpty() && t == name;
    });
}

std::optional<bool> group_in_text(QStringView text, const GroupIds& group_ids)
{
    // looked up through a view of the text or of a stack buffer: the task
    // list asks this once per task
    char16_t digits[24];
    return visit_flat_list(text, [&](bool is_text, QStringView t, qint64 n) {
        if (!is_text) {
            // Writes the number from the back of the buffer, so the digits come out in order
            // without reversing: 42 stores '2', then '4' before it. The scanner passes on at most
            // 15 characters, so 24 places are enough.
            qsizetype at = std::size(digits);
            const bool negative = n < 0;
            // Works on the unsigned magnitude, since the remainder of a negative number would be
            // negative and give wrong digits.
            quint64 rest = negative ? 0 - quint64(n) : quint64(n);
            do {
                digits[--at] = char16_t(u'0' + rest % 10);
                rest /= 10;
            } while (rest);
            if (negative)
                digits[--at] = u'-';
            t = QStringView(digits + at, std::size(digits) - at);
        }
        // fromRawData does not copy, so this QString is valid only while the text or buffer behind
        // it is unchanged. It serves the one lookup and must not be stored.
        return group_ids.contains(QString::fromRawData(reinterpret_cast<const QChar*>(t.data()), t.size()));
    });
}

// A member list as a value or as constFind's reference to it (read in
// place, without the copy value() makes): the flat list text first, any
// other form through _ids.
template <class Value>
bool same_user_in(const Value& members, std::optional<qint64> id, const QString& name)
{
    if (members.isString()) {
        // A value in hit means the text was a flat list, and *hit is then the final answer even
        // when false. Only nullopt goes on to the slower path through _ids.
        if (const std::optional<bool> hit = same_user_in_text(members.toString(), id, name))
            return *hit;
    }
    for (const QJsonValue& m : _ids(QJsonValue(members)))
        if (_same_user(m, id, name))
            return true;
    return false;
}

template <class Value>
bool group_in(const Value& groups, const GroupIds& group_ids)
{
    // Without groups nothing can match, so the list is not even read.
    if (group_ids.isEmpty())
        return false;
    if (groups.isString()) {
        if (const std::optional<bool> hit = group_in_text(groups.toString(), group_ids))
            return *hit;
    }
    for (const QJsonValue& g : _ids(QJsonValue(groups)))
        if (group_ids.contains(json_text(g)))
            return true;
    return false;
}

} // namespace

bool _same_user_any(const QJsonValue& members, std::optional<qint64> id, const QString& name)
{
    return same_user_in(members, id, name);
}

bool _same_user_any(QJsonValueConstRef members, std::optional<qint64> id, const QString& name)
{
    return same_user_in(members, id, name);
}

bool any_group_in(const QJsonValue& groups, const GroupIds& group_ids)
{
    return group_in(groups, group_ids);
}

bool any_group_in(QJsonValueConstRef groups, const GroupIds& group_ids)
{
    return group_in(groups, group_ids);
}

namespace {
// Maps a group that stands for a whole role to that role's key, in the spelling role_key produces,
// so my_group_ids can compare the two directly. Groups without the is_role_group flag, or with
// another name, give empty text.
QString role_of_group(const QJsonObject& group)
{
    if (!json_truthy(group.value(QStringLiteral("is_role_group"))))
        return {};
    const QString name = json_text(group, "name").trimmed().toLower();
    if (name == QLatin1String("admin") || name == QLatin1String("administratoren"))
        return QStringLiteral("admin");
    if (name == QLatin1String("arzt") || name == QStringLiteral("ärzte"))
        return QStringLiteral("arzt");
    if (name == QLatin1String("mfa") || name == QLatin1String("mta"))
        return QStringLiteral("mfa");
    if (name == QLatin1String("verwaltung"))
        return QStringLiteral("verwaltung");
    return {};
}
} // namespace

// Collects the ids of the groups a user belongs to, either as a listed member or because the group
// stands for the user's role. The ids are kept as text, the form in which any_group_in looks them
// up.
GroupIds my_group_ids(const QJsonArray& groups, const QJsonObject& user)
{
    GroupIds out;
    const QString role = role_key_of(user);
    for (const QJsonValue& g : groups) {
        if (!g.isObject())
            continue;
        const QJsonObject group = g.toObject();
        const QJsonValue id = group.value(QStringLiteral("id"));
        bool mine = _same_user_any(group.value(QStringLiteral("members")), user);
        if (!mine) {
            const QString group_role = role_of_group(group);
            // The test for empty text is needed: a user without a role has an empty key, which
            // would otherwise equal that of every ordinary group.
            mine = !group_role.isEmpty() && group_role == role;
        }
        // A group without an id is left out, as no task could refer to it.
        if (mine && !id.isUndefined() && !id.isNull())
            out.insert(json_text(id));
    }
    return out;
}

// A task is the user's if they are listed, named in assigned_to or in one of its groups. group_ids
// should come from my_group_ids for the same user.
bool is_my_task(const QJsonObject& task, const QJsonObject& user, const GroupIds& group_ids)
{
    const QJsonValue users = task.value(QStringLiteral("assigned_users"));
    if (_same_user_any(users, user))
        return true;
    const std::optional<qint64> id = _user_id(user);
    const QString name = json_text(user, "username");
    if (_same_user(task.value(QStringLiteral("assigned_to")), id, name))
        return true;
    const QJsonValue groups = task.value(QStringLiteral("assigned_groups"));
    if (any_group_in(groups, group_ids))
        return true;
    // The creator counts only while both the user list and the group list are empty; a task handed
    // to a list of others leaves its creator's view.
    return _same_user(task.value(QStringLiteral("created_by")), id, name) && _ids(users).isEmpty() && _ids(groups).isEmpty();
}

const QStringList& DONE_STATES()
{
    static const QStringList states{QStringLiteral("erledigt"), QStringLiteral("completed"), QStringLiteral("done")};
    return states;
}

const QStringList& OPEN_TASK_STATES()
{
    static const QStringList states{QStringLiteral("offen"), QStringLiteral("in bearbeitung")};
    return states;
}

// Everything not marked done counts as open: a missing status is read as "Offen", and an unknown
// one also stays open, so no task vanishes because of an unfamiliar word.
bool is_open_task(const QJsonObject& task)
{
    const QJsonValue st = task.value(QStringLiteral("status"));
    const QString status = (st.isUndefined() || st.isNull()) ? QStringLiteral("Offen") : json_text(st);
    return !DONE_STATES().contains(status.trimmed().toLower());
}

// The stricter counterpart of is_open_task: only the listed open states pass, and a missing state
// is not open. A status such as "wartend" is open there but not here.
bool _task_open(const QJsonValue& state)
{
    if (state.isUndefined() || state.isNull())
        return false;
    return OPEN_TASK_STATES().contains(json_text(state).trimmed().toLower());
}

// Gives nullopt for anything but non-blank text; the callers below take that as "no date" and sort
// or word the entry accordingly.
std::optional<QDateTime> parse_dt(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString().trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return dates::parse_server_datetime(text);
}

namespace {
std::optional<QDateTime> task_deadline(const QJsonObject& task)
{
    const QJsonValue d = task.value(QStringLiteral("deadline"));
    // due_date steps in only if deadline is missing, null or empty. A deadline that holds
    // unreadable text does not fall back and leaves the task without a date.
    if (!d.isUndefined() && !d.isNull() && !(d.isString() && d.toString().isEmpty()))
        return parse_dt(d);
    return parse_dt(task.value(QStringLiteral("due_date")));
}
} // namespace

QJsonArray my_open_tasks(const QJsonArray& tasks, const QJsonObject& user, const QJsonArray& groups)
{
    // Worked out once, ahead of the loop, because it walks through all groups and their members.
    const GroupIds group_ids = my_group_ids(groups, user);
    // Keeps the parsed deadline and the title beside the task, so that sorting does not read them
    // again at each comparison.
    struct Entry {
        QJsonObject task;
        std::optional<QDateTime> due;
        QString title;
    };
    QList<Entry> mine;
    for (const QJsonValue& v : tasks) {
        const QJsonObject t = v.toObject();
        if (v.isObject() && is_open_task(t) && is_my_task(t, user, group_ids))
            mine.append({t, task_deadline(t), json_text(t, "title")});
    }
    // Tasks with a deadline come first, the earliest on top, which puts overdue ones at the head;
    // equal deadlines and undated tasks follow by title. The check that exactly one has a date
    // must come first, since the next step dereferences both.
    std::stable_sort(mine.begin(), mine.end(), [](const Entry& a, const Entry& b) {
        if (bool(a.due) != bool(b.due))
            return bool(a.due);
        if (a.due && *a.due != *b.due)
            return *a.due < *b.due;
        return a.title < b.title;
    });
    QJsonArray out;
    for (const Entry& e : mine)
        out.append(e.task);
    return out;
}

// Returns the display line and whether the task is overdue.
std::pair<QString, bool> task_line(const QJsonObject& task, const QDateTime& now)
{
    QString title = json_text(task, "title");
    if (title.isEmpty())
        title = quendal::tr("Ohne Titel");
    const QJsonObject patient = task.value(QStringLiteral("patient")).toObject();
    // The patient is added only if the title does not already contain the surname, so it is not
    // shown twice.
    if (const QString name = json_text(patient, "name"); !name.isEmpty() && !title.contains(name))
        title += QStringLiteral(" · ") + names_joined(patient, "name", "prename");
    const std::optional<QDateTime> due = task_deadline(task);
    if (!due)
        return {title, false};
    const QDateTime at = clock_now(now);
    const QString date = due->toString(QStringLiteral("dd.MM.yyyy"));
    // Compares the time and not just the day, and comes before the "today" case: with a deadline
    // at 08:00 and a clock at 09:00 the task is overdue, though it is due today.
    if (*due < at)
        return {QStringLiteral("⚠️ ") + fill(quendal::tr("{0} (überfällig seit {1})"), title, date), true};
    if (due->date() == at.date())
        return {fill(quendal::tr("{0} (heute fällig)"), title), false};
    return {fill(quendal::tr("{0} (fällig {1})"), title, date), false};
}

// ---- appointments

QString appointments_query(const QDate& day)
{
    const QString d = clock_today(day).toString(Qt::ISODate);
    // arg fills both places, so start and end are the same day: "start=2026-01-05&end=2026-01-05".
    return QStringLiteral("start=%1&end=%1").arg(d);
}

// Keeps the appointments whose span of days includes the given day, so one from Monday to
// Wednesday also appears on Tuesday. Entries without a readable start are dropped.
QJsonArray todays_appointments(const QJsonArray& appointments, const QDate& day)
{
    const QDate today = clock_today(day);
    QList<QJsonObject> hits;
    for (const QJsonValue& v : appointments) {
        const QJsonObject a = v.toObject();
        const std::optional<QDateTime> start = parse_dt(a.value(QStringLiteral("start_date")));
        if (!start)
            continue;
        std::optional<QDateTime> end = parse_dt(a.value(QStringLiteral("end_date")));
        QDate last = end ? end->date() : start->date();
        // An end before the start is lifted to the start date, so such an entry still shows on its
        // first day.
        last = std::max(last, start->date());
        if (start->date() <= today && today <= last)
            hits.append(a);
    }
    // All-day entries come first, then the rest by start time. The times are compared as text,
    // which fits the two-digit form "08:30"; a missing time counts as "00:00".
    std::stable_sort(hits.begin(), hits.end(), [](const QJsonObject& a, const QJsonObject& b) {
        const bool da = json_truthy(a.value(QStringLiteral("is_all_day")));
        const bool db = json_truthy(b.value(QStringLiteral("is_all_day")));
        if (da != db)
            return da;
        const auto time = [](const QJsonObject& o) {
            const QString t = json_text(o, "start_time");
            return t.isEmpty() ? QStringLiteral("00:00") : t;
        };
        return time(a) < time(b);
    });
    QJsonArray out;
    for (const QJsonObject& a : hits)
        out.append(a);
    return out;
}

QString appointment_line(const QJsonObject& apt)
{
    QString time = json_text(apt, "start_time");
    if (time.isEmpty() && json_truthy(apt.value(QStringLiteral("is_all_day"))))
        time = quendal::tr("ganztägig");
    QString title = json_text(apt, "title");
    if (title.isEmpty())
        title = quendal::tr("Termin");
    QString patient = json_text(apt, "patient_name");
    if (patient.isEmpty() && has_text(apt, "patient_number"))
        patient = QStringLiteral("Pat. ") + json_text(apt, "patient_number");
    if (!patient.isEmpty()) {
        // A title that only says "appointment" adds nothing beside a patient's name, so the name
        // replaces it; any other title follows the name.
        if (title == QLatin1String("Patiententermin") || title == QLatin1String("Termin"))
            title = QStringLiteral("👤 ") + patient;
        else
            title = QStringLiteral("👤 ") + patient + QStringLiteral(" – ") + title;
    }
    QString line = time.isEmpty() ? title : time + QStringLiteral(" – ") + title;
    // Only descriptions of up to 29 characters are appended; longer ones are left out entirely and
    // not cut.
    if (const QString d = json_text(apt, "description"); !d.isEmpty() && d.size() < 30)
        line += QStringLiteral(" (") + d + QLatin1Char(')');
    return line;
}

// ---- birthdays

QList<Birthday> next_birthdays(const QJsonArray& users, const QDate& today_in, int count)
{
    const QDate today = clock_today(today_in);
    QList<Birthday> out;
    for (const QJsonValue& v : users) {
        const QJsonObject u = v.toObject();
        if (!v.isObject() || role_key_of(u) == QLatin1String("patient"))
            continue;
        const QJsonValue active = u.value(QStringLiteral("is_active"));
        // Only an explicit false excludes someone; a missing or non-bool is_active counts as
        // active.
        if (active.isBool() && !active.toBool())
            continue;
        QString text = json_text(u, "birthday");
        if (text.isEmpty())
            text = json_text(u, "birthdate");
        // The first ten characters are the date, so a value with a time behind it reads as well.
        const QDate born = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
        if (!born.isValid())
            continue;
        // Someone born on 29 February is shown on the 28th in ordinary years. Without this the
        // QDate would be invalid and the comparison and daysTo below would have nothing to work
        // with.
        const auto in_year = [&](int year) {
            if (born.month() == 2 && born.day() == 29 && !QDate::isLeapYear(year))
                return QDate(year, 2, 28);
            return QDate(year, born.month(), born.day());
        };
        QDate next = in_year(today.year());
        // Moves on only if this year's day has passed. On 30 December 2026 a birthday on 10
        // January first gives 2026-01-10, then 2027-01-10, which is 11 days away. A birthday today
        // stays at 0 days.
        if (next < today)
            next = in_year(today.year() + 1);
        out.append({u, next, int(today.daysTo(next))});
    }
    std::stable_sort(out.begin(), out.end(), [](const Birthday& a, const Birthday& b) {
        if (a.days_until != b.days_until)
            return a.days_until < b.days_until;
        return json_text(a.user, "name") < json_text(b.user, "name");
    });
    if (count >= 0 && out.size() > count)
        out.resize(count);
    return out;
}

QString birthday_line(const Birthday& entry)
{
    QString name = (json_text(entry.user, "prename") + QLatin1Char(' ') + json_text(entry.user, "name")).trimmed();
    if (name.isEmpty())
        name = json_text(entry.user, "username");
    if (name.isEmpty())
        name = quendal::tr("Unbekannt");
    if (entry.days_until == 0)
        return QStringLiteral("🎂 ") + fill(quendal::tr("{0} – heute!"), name);
    const QString date = entry.date.toString(QStringLiteral("dd.MM."));
    if (entry.days_until == 1)
        return QStringLiteral("🎂 ") + fill(quendal::tr("{0} – morgen ({1})"), name, date);
    // The two-value fill leaves {2} in place, and the date goes in after it.
    return QStringLiteral("🎂 ")
         + fill(quendal::tr("{0} – in {1} Tagen ({2})"), name, QString::number(entry.days_until))
               .replace(QStringLiteral("{2}"), date);
}

// ---- counts

std::optional<qint64> count_of(const QJsonValue& value)
{
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::isfinite(d) && d == std::floor(d))
            return qint64(d);
        return std::nullopt;
    }
    if (value.isString()) {
        const QString t = value.toString().trimmed();
        if (!all_digits(t))
            return std::nullopt;
        bool ok = false;
        const qint64 n = t.toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }
    if (value.isObject()) {
        const QJsonObject o = value.toObject();
        if (!o.contains(QStringLiteral("count")))
            return std::nullopt;
        return count_of(o.value(QStringLiteral("count")));
    }
    if (value.isArray())
        return value.toArray().size();
    return std::nullopt;
}

// ---- patient requests

QList<RequestRow> open_requests(const QJsonValue& online, const QJsonValue& voicemails, int limit, const QDateTime& now)
{
    QList<RequestRow> rows;
    const auto list_of = [](const QJsonValue& v, const char* key) {
        if (!v.isObject())
            return QJsonArray();
        const QJsonValue l = v.toObject().value(QLatin1String(key));
        return l.isArray() ? l.toArray() : QJsonArray();
    };
    const auto has_task = [](const QJsonObject& o) {
        const QJsonValue t = o.value(QStringLiteral("task_id"));
        return !t.isUndefined() && !t.isNull() && json_truthy(t);
    };
    for (const QJsonValue& v : list_of(online, "requests")) {
        const QJsonObject r = v.toObject();
        if (!has_task(r) || !_task_open(r.value(QStringLiteral("status"))))
            continue;
        QString topic = json_text(r, "topic_label");
        if (topic.isEmpty())
            topic = quendal::tr("Anfrage");
        QString who = names_joined(r, "name", "prename");
        if (who.isEmpty())
            who = quendal::tr("ohne Namen");
        rows.append({QStringLiteral("online"), r.value(QStringLiteral("task_id")), parse_dt(r.value(QStringLiteral("created"))),
                     QStringLiteral("🌐 ") + topic + QStringLiteral(": ") + who, json_text(r, "patnum")});
    }
    for (const QJsonValue& v : list_of(voicemails, "voicemails")) {
        const QJsonObject r = v.toObject();
        // For voicemails the task's state is in task_status, while status describes the recording
        // itself; "leer" there replaces the topic further down.
        if (!has_task(r) || !_task_open(r.value(QStringLiteral("task_status"))))
            continue;
        QString who = json_text(r, "caller_name");
        if (who.isEmpty())
            who = json_text(r, "caller");
        if (who.isEmpty())
            who = quendal::tr("unbekannt");
        QString topic = json_text(r, "topic_label");
        if (topic.isEmpty())
            topic = quendal::tr("Nachricht");
        if (json_text(r, "status") == QLatin1String("leer"))
            topic = quendal::tr("ohne Nachricht");
        QString text = QStringLiteral("📞 ") + topic + QStringLiteral(": ") + who;
        // The summary is cut to 60 characters, and the ellipsis appears only if something was
        // lost.
        if (const QString summary = json_text(r, "summary").trimmed(); !summary.isEmpty())
            text += QStringLiteral(" – ") + summary.left(60) + (summary.size() > 60 ? QStringLiteral("…") : QString());
        rows.append({QStringLiteral("voicemail"), r.value(QStringLiteral("task_id")),
                     parse_dt(r.value(QStringLiteral("received"))), text, json_text(r, "patnum")});
    }
    // Dated rows come first with the latest on top, and undated ones go last. Sorting uses the
    // parsed time, before any clock text is put into the rows.
    std::stable_sort(rows.begin(), rows.end(), [](const RequestRow& a, const RequestRow& b) {
        if (bool(a.when) != bool(b.when))
            return bool(a.when);
        return a.when && *a.when > *b.when;
    });
    const QDate today = clock_now(now).date();
    for (RequestRow& r : rows)
        if (r.when)
            r.text = r.when->toString(r.when->date() == today ? QStringLiteral("HH:mm") : QStringLiteral("dd.MM. HH:mm"))
                   + QStringLiteral("  ") + r.text;
    // Cut only after sorting, so the newest rows remain. A negative limit keeps all.
    if (limit >= 0 && rows.size() > limit)
        rows.resize(limit);
    return rows;
}

// ---- form alerts

namespace {
// Lower comes first in the list. An unknown severity gets 3 and thus sorts last; severity_icon
// uses the same numbers, so a new level has to be added in both.
int severity_order(const QString& severity)
{
    if (severity == QLatin1String("critical"))
        return 0;
    if (severity == QLatin1String("warning"))
        return 1;
    if (severity == QLatin1String("info"))
        return 2;
    return 3;
}

QString severity_icon(const QString& severity)
{
    switch (severity_order(severity)) {
    case 0:
        return QStringLiteral("🔴");
    case 1:
        return QStringLiteral("🟠");
    case 2:
        return QStringLiteral("🔵");
    default:
        return QStringLiteral("⚪");
    }
}
} // namespace

QJsonArray open_alerts(const QJsonArray& alerts)
{
    QList<QJsonObject> open;
    for (const QJsonValue& v : alerts)
        if (v.isObject() && !json_truthy(v.toObject().value(QStringLiteral("is_resolved"))))
            open.append(v.toObject());
    // Orders by severity, then alerts with a readable time before those without, then the latest
    // first.
    std::stable_sort(open.begin(), open.end(), [](const QJsonObject& a, const QJsonObject& b) {
        const int sa = severity_order(json_text(a, "severity")), sb = severity_order(json_text(b, "severity"));
        if (sa != sb)
            return sa < sb;
        const auto ta = parse_dt(a.value(QStringLiteral("triggered_at")));
        const auto tb = parse_dt(b.value(QStringLiteral("triggered_at")));
        if (bool(ta) != bool(tb))
            return bool(ta);
        return ta && *ta > *tb;
    });
    QJsonArray out;
    for (const QJsonObject& a : open)
        out.append(a);
    return out;
}

QString alert_line(const QJsonObject& alert)
{
    QString message = json_text(alert, "alert_message").trimmed();
    if (message.isEmpty())
        message = quendal::tr("Hinweis");
    // Up to 70 characters stay whole; a longer message is cut to 67 plus the ellipsis, 68 in all.
    if (message.size() > 70)
        message = message.left(67) + QStringLiteral("…");
    QString line = severity_icon(json_text(alert, "severity")) + QLatin1Char(' ') + message;
    if (has_text(alert, "patient_number"))
        line += QStringLiteral(" (Pat. ") + json_text(alert, "patient_number") + QLatin1Char(')');
    // The dot marks an alert that has not been read; a missing is_read counts as unread.
    if (!json_truthy(alert.value(QStringLiteral("is_read"))))
        line += QStringLiteral(" •");
    return line;
}

// ---- home visits and reminders

QJsonArray homevisits_today(const QJsonArray& visits, const QJsonObject& user, const QDate& day)
{
    const QDate today = clock_today(day);
    const std::optional<qint64> me = _user_id(user);
    static const QStringList cancelled{QStringLiteral("abgesagt"), QStringLiteral("storniert"), QStringLiteral("cancelled")};
    QList<QJsonObject> hits;
    for (const QJsonValue& v : visits) {
        const QJsonObject visit = v.toObject();
        const auto date = parse_dt(visit.value(QStringLiteral("visit_date")));
        if (!date || date->date() != today || cancelled.contains(json_text(visit, "status").trimmed().toLower()))
            continue;
        hits.append(visit);
    }
    // Visits count as the user's own only if doctor_id is a JSON number and the user has an id.
    const auto own = [me](const QJsonObject& v) {
        const QJsonValue d = v.value(QStringLiteral("doctor_id"));
        return me && d.isDouble() && qint64(d.toDouble()) == *me;
    };
    // The user's own visits come first, then those with a time in ascending text order, and those
    // without a time at the end of each part.
    std::stable_sort(hits.begin(), hits.end(), [&](const QJsonObject& a, const QJsonObject& b) {
        if (own(a) != own(b))
            return own(a);
        const QString ta = json_text(a, "visit_time"), tb = json_text(b, "visit_time");
        if (ta.isEmpty() != tb.isEmpty())
            return !ta.isEmpty();
        return ta < tb;
    });
    QJsonArray out;
    for (const QJsonObject& v : hits)
        out.append(v);
    return out;
}

QString homevisit_line(const QJsonObject& visit)
{
    QString time = json_text(visit, "visit_time").trimmed();
    if (time.isEmpty())
        time = quendal::tr("im Lauf des Tages");
    QString name = names_joined(visit, "patient_name", "patient_prename");
    if (name.isEmpty()) {
        const QString number = json_text(visit, "patient_number");
        name = quendal::tr("Patient") + QLatin1Char(' ') + (number.isEmpty() ? QStringLiteral("?") : number);
    }
    QString line = time + QStringLiteral(" – ") + name;
    if (has_text(visit, "patient_location"))
        line += QStringLiteral(", ") + json_text(visit, "patient_location");
    if (has_text(visit, "doctor_prename") || has_text(visit, "doctor_name"))
        line += QStringLiteral(" (") + (json_text(visit, "doctor_prename") + QLatin1Char(' ') + json_text(visit, "doctor_name")).trimmed()
              + QLatin1Char(')');
    return line;
}

// Keeps reminders that are open or whose sending failed, once their trigger day has come.
// trigger_date decides, and due_date stands in if it is missing, null or empty.
QJsonArray due_reminders(const QJsonArray& reminders, const QDate& day)
{
    const QDate today = clock_today(day);
    QList<QJsonObject> hits;
    for (const QJsonValue& v : reminders) {
        const QJsonObject r = v.toObject();
        const QString status = json_text(r, "status").toLower();
        if (status != QLatin1String("offen") && status != QLatin1String("fehler"))
            continue;
        QJsonValue trigger = r.value(QStringLiteral("trigger_date"));
        if (trigger.isUndefined() || trigger.isNull() || json_text(trigger).isEmpty())
            trigger = r.value(QStringLiteral("due_date"));
        const auto at = parse_dt(trigger);
        // Only a readable date in the future hides a reminder. One without a usable date stays in
        // the list, so it is not lost silently.
        if (at && at->date() > today)
            continue;
        hits.append(r);
    }
    std::stable_sort(hits.begin(), hits.end(),
                     [](const QJsonObject& a, const QJsonObject& b) { return json_text(a, "due_date") < json_text(b, "due_date"); });
    QJsonArray out;
    for (const QJsonObject& r : hits)
        out.append(r);
    return out;
}

QString reminder_line(const QJsonObject& reminder)
{
    QString title = json_text(reminder, "title");
    if (title.isEmpty())
        title = quendal::tr("Erinnerung");
    QString patient = json_text(reminder, "patient_label");
    if (patient.isEmpty())
        patient = quendal::tr("Patient") + QLatin1Char(' ') + json_text(reminder, "patnum");
    QString line = QStringLiteral("⏰ ") + title + QStringLiteral(": ") + patient;
    if (const auto due = parse_dt(reminder.value(QStringLiteral("due_date"))))
        line += QLatin1Char(' ') + fill(quendal::tr("(fällig {0})"), due->toString(QStringLiteral("dd.MM.")));
    if (json_text(reminder, "status").toLower() == QLatin1String("fehler"))
        line += QStringLiteral(" – ") + quendal::tr("Versand fehlgeschlagen");
    return line;
}

// ---- system status

namespace {

Status not_available()
{
    return {QLatin1String(UNKNOWN), quendal::tr("nicht abrufbar")};
}

// Undefined, null, an empty object and empty text all count as "no answer", which the status
// functions report as not available and not as an error of the system itself.
bool empty_answer(const QJsonValue& v)
{
    return v.isUndefined() || v.isNull() || (v.isObject() && v.toObject().isEmpty())
        || (v.isString() && v.toString().isEmpty());
}

// Goes by calendar day and not by elapsed hours: at 00:10 a backup from 23:50 reads as yesterday.
// Without a time the result is empty.
QString _ago(const std::optional<QDateTime>& at, const QDateTime& now)
{
    if (!at)
        return {};
    const QDate today = now.date();
    if (at->date() == today)
        return fill(quendal::tr("heute {0}"), at->toString(QStringLiteral("HH:mm")));
    if (at->date() == today.addDays(-1))
        return fill(quendal::tr("gestern {0}"), at->toString(QStringLiteral("HH:mm")));
    return at->toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QString strip_prefix(QString text, const QString& prefix)
{
    if (text.startsWith(prefix))
        text = text.mid(prefix.size());
    return text.trimmed();
}

} // namespace

// Judges the backups by the newest entry of the history. An answer that is no array means
// unavailable, while an empty array is a real answer and gives a warning.
Status status_backup(const QJsonValue& history, const QDateTime& now_in)
{
    if (history.isUndefined() || history.isNull() || !history.isArray())
        return not_available();
    const QDateTime now = clock_now(now_in);
    const QJsonArray list = history.toArray();
    if (list.isEmpty())
        return {QLatin1String(WARN), quendal::tr("noch kein Backup über {app}")};
    struct Entry {
        QJsonObject o;
        std::optional<QDateTime> at;
    };
    QList<Entry> entries;
    for (const QJsonValue& v : list)
        entries.append({v.toObject(), parse_dt(v.toObject().value(QStringLiteral("timestamp")))});
    // Ascending, so the newest entry is the last one. Entries without a readable time go to the
    // front, where they cannot pass for the newest as long as any other has a time.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (bool(a.at) != bool(b.at))
            return !a.at; // unreadable times count as the earliest
        return a.at && *a.at < *b.at;
    });
    const Entry& newest = entries.last();
    const QString age = _ago(newest.at, now);
    if (!json_truthy(newest.o.value(QStringLiteral("success")))) {
        QString error = json_text(newest.o, "error");
        if (error.isEmpty())
            error = quendal::tr("Fehler");
        // The form with the colon is tried first; the shorter one would match as well and leave
        // the colon in front of the message.
        error = strip_prefix(error.trimmed(), QStringLiteral("Backup fehlgeschlagen:"));
        error = strip_prefix(error, QStringLiteral("Backup fehlgeschlagen"));
        // Both texts are the system's usual report of a full disk, so they are replaced by a plain
        // message.
        if (error.contains(QLatin1String("Errno 28")) || error.contains(QLatin1String("No space left")))
            error = quendal::tr("Platte voll (kein Platz mehr)");
        error = error.left(80);
        QString tail;
        const Entry* good = nullptr;
        // Runs to the end without a break on purpose: entries are ascending, so the last hit is
        // the most recent success.
        for (const Entry& e : entries)
            if (json_truthy(e.o.value(QStringLiteral("success"))))
                good = &e;
        tail = good ? QStringLiteral("; ") + fill(quendal::tr("zuletzt erfolgreich {0}"), _ago(good->at, now))
                    : QStringLiteral("; ") + quendal::tr("noch nie erfolgreich");
        return {QLatin1String(ERROR), fill(quendal::tr("fehlgeschlagen {0}: {1}"), age, error) + tail};
    }
    QString size;
    const QJsonValue mb = newest.o.value(QStringLiteral("size_mb"));
    if (mb.isDouble()) {
        const double v = mb.toDouble();
        // Sizes from 1024 MB up are shown in GB, so 1536 gives "1.5 GB" and 512 gives "512 MB". A
        // size of 0 is left out.
        if (v >= 1024)
            size = QStringLiteral(", ") + QString::number(v / 1024.0, 'f', 1) + QStringLiteral(" GB");
        else if (v != 0)
            size = QStringLiteral(", ") + QString::number(std::nearbyint(v), 'f', 0) + QStringLiteral(" MB"); // half to even
    }
    // Two hours beyond a day, so a daily backup that ends somewhat later than the day before does
    // not warn: 25 hours is still fine, 27 is not.
    if (newest.at && newest.at->secsTo(now) > 26 * 3600)
        return {QLatin1String(WARN), fill(quendal::tr("letztes Backup {0} – älter als ein Tag"), age + size)};
    return {QLatin1String(OK), age + size};
}

// The order of the checks is the order of importance: a block, a running update, a failed update,
// an available version, a failed check, and only then "up to date". Moving one up would hide the
// more urgent state behind it.
Status status_update(const QJsonValue& overview_value)
{
    if (empty_answer(overview_value) || !overview_value.isObject())
        return not_available();
    const QJsonObject overview = overview_value.toObject();
    QString version = json_text(overview, "installed_version");
    if (version.isEmpty())
        version = QStringLiteral("?");
    const QJsonObject status = overview.value(QStringLiteral("status")).toObject();
    QString state = json_text(status, "state");
    if (state.isEmpty())
        state = QStringLiteral("idle");
    if (const QString blocked = json_text(overview, "blocked_reason"); !blocked.isEmpty())
        return {QLatin1String(ERROR), fill(quendal::tr("Version {0}; gesperrt: {1}"), version, first(blocked, 80))};
    // Any state other than the three named counts as a running update, so intermediate steps need
    // no list of their own here.
    if (state != QLatin1String("idle") && state != QLatin1String("completed") && state != QLatin1String("failed"))
        return {QLatin1String(WARN), fill(quendal::tr("Update läuft ({0})"), state)};
    if (state == QLatin1String("failed"))
        return {QLatin1String(ERROR), fill(quendal::tr("Version {0}; letztes Update fehlgeschlagen: {1}"), version,
                                           first(json_text(status, "message"), 60))};
    const QJsonObject check = overview.value(QStringLiteral("last_check")).toObject();
    if (json_truthy(check.value(QStringLiteral("update_available")))) {
        QString available = json_text(check, "available_version");
        if (available.isEmpty())
            available = quendal::tr("neue Version");
        QString text = fill(quendal::tr("Version {0}; {1} verfügbar"), version, available);
        if (const QString window = json_text(overview, "next_auto_window"); !window.isEmpty())
            text += QStringLiteral(", ") + fill(quendal::tr("automatisch ab {0}"), QString(window).replace(QLatin1Char('T'), QLatin1Char(' ')));
        return {QLatin1String(WARN), text};
    }
    if (QString error = json_text(check, "error"); !error.isEmpty()) {
        const bool not_found = error.contains(QLatin1String("404"));
        if (not_found || error.contains(QLatin1String("nicht erreichbar"))) {
            error = quendal::tr("Update-Repository nicht erreichbar");
            if (not_found)
                error += QStringLiteral(" ") + quendal::tr("(404 – fehlt das Paket für diese Fedora-Version?)");
        }
        const QString at = json_text(check, "checked_at");
        // Cuts the parts out of an ISO time by position: "2026-01-05T14:30" becomes "05.01.
        // 14:30". Anything shorter than 16 characters lacks the minutes and is left out.
        const QString checked = at.size() < 16
                                  ? QString()
                                  : QStringLiteral(" ") + fill(quendal::tr("(Prüfung vom {0})"),
                                                               at.mid(8, 2) + QLatin1Char('.') + at.mid(5, 2)
                                                                   + QStringLiteral(". ") + at.mid(11, 5));
        return {QLatin1String(WARN), fill(quendal::tr("Version {0}; Prüfung fehlgeschlagen: {1}"), version, first(error, 90)) + checked};
    }
    return {QLatin1String(OK), fill(quendal::tr("Version {0}, aktuell"), version)};
}

Status status_ai(const QJsonValue& ai_status)
{
    if (empty_answer(ai_status) || !ai_status.isObject())
        return not_available();
    const QJsonObject o = ai_status.toObject();
    const QJsonObject server = o.value(QStringLiteral("ai_server")).toObject();
    // ai_server.available decides whenever the key exists, even if it is false; ollama_running is
    // asked only when it is absent.
    const QJsonValue available = server.contains(QStringLiteral("available")) ? server.value(QStringLiteral("available"))
                                                                             : o.value(QStringLiteral("ollama_running"));
    if (json_truthy(available))
        return {QLatin1String(OK), quendal::tr("erreichbar")};
    return {QLatin1String(ERROR), quendal::tr("nicht erreichbar")};
}

Status status_budget(const QJsonValue& resp)
{
    // A missing "budget" key means the server does not know the query, while a key with an empty
    // value means it could not get the figures. The two cases need different advice, hence two
    // texts.
    if (!resp.isObject() || !resp.toObject().contains(QStringLiteral("budget")))
        return {QLatin1String(UNKNOWN), quendal::tr("Server kennt die Abfrage noch nicht (Update nötig)")};
    const QJsonValue b = resp.toObject().value(QStringLiteral("budget"));
    if (!json_truthy(b))
        return {QLatin1String(UNKNOWN), quendal::tr("unbekannt (KI-Server nicht erreichbar)")};
    const QJsonObject budget = b.toObject();
    const std::optional<double> remaining = number_of(budget.value(QStringLiteral("remaining")));
    const std::optional<double> maximum = number_of(budget.value(QStringLiteral("max_budget")));
    // No remaining amount is read as "no limit", so only the spending is shown, with 0 if that is
    // missing too.
    if (!remaining)
        return {QLatin1String(OK), fill(quendal::tr("ohne Limit, verbraucht {0}"),
                                        two_decimals(number_of(budget.value(QStringLiteral("spend"))).value_or(0)))};
    QString text = fill(quendal::tr("noch {0}"), two_decimals(*remaining));
    if (maximum && *maximum != 0)
        text += QLatin1Char(' ') + fill(quendal::tr("von {0}"), two_decimals(*maximum));
    // Checked ahead of the ten percent rule, which an empty budget would also meet. With a maximum
    // of 50, a rest of 4 warns and a rest of 6 does not; without a maximum only this first check
    // applies.
    if (*remaining <= 0)
        return {QLatin1String(ERROR), text + QStringLiteral(" – ") + quendal::tr("aufgebraucht")};
    if (maximum && *maximum != 0 && *remaining < 0.1 * *maximum)
        return {QLatin1String(WARN), text + QStringLiteral(" – ") + quendal::tr("fast aufgebraucht")};
    return {QLatin1String(OK), text};
}

Status status_fax(const QJsonValue& fax_value)
{
    if (empty_answer(fax_value) || !fax_value.isObject())
        return not_available();
    const QJsonObject fax = fax_value.toObject();
    const QString provider = json_text(fax, "provider");
    if (provider.isEmpty() || provider == QLatin1String("off") || provider == QLatin1String("none"))
        return {QLatin1String(OFF), quendal::tr("nicht eingerichtet")};
    // A missing or unreadable number of failed faxes counts as 0, so it raises no warning.
    const qint64 failed = count_of(fax.value(QStringLiteral("queue")).toObject().value(QStringLiteral("failed"))).value_or(0);
    const QString extra = failed ? QStringLiteral(", ") + fill(quendal::tr("{0} Fax(e) fehlgeschlagen"), QString::number(failed))
                                 : QString();
    QString state = json_text(fax, "state");
    if (state.isEmpty())
        state = QStringLiteral("unknown");
    const QString message = json_text(fax, "message");
    // Failed faxes turn a running service from OK to WARN. A missing state was set to "unknown"
    // above and therefore ends in the error case at the bottom.
    if (state == QLatin1String("running"))
        return {QLatin1String(failed ? WARN : OK), quendal::tr("bereit") + extra};
    if (state == QLatin1String("degraded"))
        return {QLatin1String(WARN), fill(quendal::tr("eingeschränkt: {0}"), first(message, 60)) + extra};
    return {QLatin1String(ERROR), state + QStringLiteral(": ") + first(message, 70) + extra};
}

Status status_sms(const QJsonValue& sms_value)
{
    if (empty_answer(sms_value) || !sms_value.isObject())
        return not_available();
    const QJsonObject sms = sms_value.toObject();
    const QString provider = json_text(sms, "provider");
    const QJsonObject hub = sms.value(QStringLiteral("quendal")).toObject();
    // Without a provider an unreachable hub is a warning and not "not set up", because the set-up
    // may simply not be readable at the moment.
    if (provider.isEmpty()) {
        if (json_truthy(hub.value(QStringLiteral("unreachable"))))
            return {QLatin1String(WARN), quendal::tr("{app}-Hub nicht erreichbar")};
        return {QLatin1String(OFF), quendal::tr("nicht eingerichtet")};
    }
    if (provider == QLatin1String("quendal")) {
        if (!json_truthy(hub.value(QStringLiteral("enabled")))) {
            QString message = json_text(hub, "message");
            if (message.isEmpty())
                message = quendal::tr("nicht verfügbar");
            return {QLatin1String(ERROR), first(message, 80)};
        }
        QString text = quendal::tr("über {app}");
        if (const QString balance = json_text(hub, "balance"); !balance.isEmpty())
            text += QStringLiteral(", ") + fill(quendal::tr("Guthaben {0}"), balance);
        return {QLatin1String(OK), text};
    }
    // Any other provider is reported as OK from its name alone; nothing here tests whether it
    // works.
    return {QLatin1String(OK), fill(quendal::tr("eigener Zugang ({0})"), provider)};
}

// Three stages: switched off, switched on with the relay ready, and switched on but not ready.
// Only the last one warns, since being switched off is a choice and not a fault.
Status status_remote(const QJsonValue& remote_value)
{
    if (empty_answer(remote_value) || !remote_value.isObject())
        return not_available();
    const QJsonObject remote = remote_value.toObject();
    if (!json_truthy(remote.value(QStringLiteral("enabled"))))
        return {QLatin1String(OFF), quendal::tr("abgeschaltet")};
    if (json_truthy(remote.value(QStringLiteral("relay_ready")))) {
        QString host = json_text(remote, "app_host");
        if (host.isEmpty())
            host = QStringLiteral("Relay");
        return {QLatin1String(OK), fill(quendal::tr("bereit ({0})"), host)};
    }
    QString tunnel = json_text(remote, "tunnel");
    if (tunnel.isEmpty())
        tunnel = quendal::tr("kein Tunnel");
    return {QLatin1String(WARN), fill(quendal::tr("eingeschaltet, Relay nicht bereit ({0})"), tunnel)};
}

// Builds the rows in a fixed order, each from its own key in data. A missing key arrives as an
// undefined value, which the status functions turn into UNKNOWN, so one failed query does not
// remove the other rows.
QList<SystemRow> system_rows(const QJsonObject& data, const QDateTime& now)
{
    const bool relay = json_truthy(data.value(QStringLiteral("_via_relay")));
    const Status away{QLatin1String(UNKNOWN), quendal::tr("unterwegs nicht abrufbar (nur im Praxis-Netz)")};
    const auto v = [&](const char* key) { return data.value(QLatin1String(key)); };
    const QList<std::pair<QString, Status>> rows{
        {quendal::tr("Backup"), relay ? away : status_backup(v("backup"), now)},
        {quendal::tr("Server-Update"), relay ? away : status_update(v("update"))},
        {quendal::tr("KI-Server"), status_ai(v("ai"))},
        {quendal::tr("KI-Guthaben"), status_budget(v("budget"))},
        {quendal::tr("Fax / Anrufbeantworter"), status_fax(v("fax"))},
        {quendal::tr("SMS"), status_sms(v("sms"))},
        {quendal::tr("Fernzugriff"), status_remote(v("remote"))},
    };
    QList<SystemRow> out;
    for (const auto& [name, st] : rows)
        out.append({name, st.level, st.text});
    return out;
}

// Gives the level for the whole widget. UNKNOWN outranks OK, so one unanswered query is enough to
// keep the total from showing OK. No rows at all also give UNKNOWN.
QString worst_level(const QList<SystemRow>& rows)
{
    if (rows.isEmpty())
        return QLatin1String(UNKNOWN);
    QString worst = rows.first().level;
    for (const SystemRow& r : rows)
        if (severity_rank(r.level) < severity_rank(worst))
            worst = r.level;
    return worst;
}

// ---- chat

QString chat_channel_label(const QString& channel_in, const QJsonObject& available_channels, const QString& display_name)
{
    const QString channel = channel_in.isEmpty() ? QStringLiteral("global") : channel_in;
    if (channel == QLatin1String("global"))
        return quendal::tr("Global");
    if (channel.startsWith(QLatin1String("dm:")))
        return fill(quendal::tr("Direkt: {0}"), display_name.isEmpty() ? channel.mid(3) : display_name);
    if (channel.startsWith(QLatin1String("group:"))) {
        const QString id = channel.mid(6);
        for (const QJsonValue& g : available_channels.value(QStringLiteral("groups")).toArray())
            if (json_text(g.toObject().value(QStringLiteral("id"))) == id) {
                const QString name = json_text(g.toObject(), "name");
                return name.isEmpty() ? id : name;
            }
        // A group not found among the available channels is shown by its id.
        return id;
    }
    if (channel.startsWith(QLatin1String("role:"))) {
        const QString name = channel.mid(5);
        // Names of up to four letters are treated as abbreviations: "role:mfa" gives "MFA", while
        // "role:verwaltung" gives "Verwaltung".
        if (name.size() <= 4)
            return name.toUpper();
        return name.left(1).toUpper() + name.mid(1).toLower();
    }
    // For an unknown kind, the part after the first colon is shown. If there is no colon or
    // nothing behind it, the whole key is used, so the label is never empty.
    const int colon = channel.indexOf(QLatin1Char(':'));
    const QString rest = colon >= 0 ? channel.mid(colon + 1) : QString();
    return rest.isEmpty() ? channel : rest;
}

} // namespace quendal::dashboard
