#pragma once

#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QTime>

#include <optional>
#include <utility>
#include <vector>

namespace quendal::calendar {

// What one background load brought.
struct CalendarLoad {
    QJsonObject settings;
    QJsonArray users;
    QJsonArray appointments;
    QJsonArray icals;
    QJsonArray home_visits;
};

// An entry as the views draw it: kind "appointment" or "home_visit"; data is
// the AppointmentRecord, or for a home visit the record built from it.
struct CalendarEntry {
    QString id;
    QString title;
    QString color;
    QJsonObject data;
    QString kind;
};

struct UserColor {
    QString color;
    QString display_name;
};

// An office hour on a day: position in `office_hours` and its doctor.
struct DayOfficeHour {
    QString start;
    QString end;
    QString doctor;
    int index = -1;
};

// The calendar's loaded state and its day rules, without widgets. Every
// date is read once in load(); the day rules look up a by-day index.
class CalendarModel {
public:
    // Which calendars are shown: user calendars by user name, subscriptions
    // by id, and the home-visit calendar.
    struct Selection {
        QSet<QString> users;
        QSet<QString> icals;
        bool home_visits = true;
    };

    // Replaces everything with a load's result. The logged-in user's name
    // is read from the session here.
    void load(const CalendarLoad& data);
    // As load(), for a given logged-in user.
    void load(const CalendarLoad& data, const QString& current_user);

    Selection selection;

    const QJsonObject& calendar_settings() const { return settings_; }
    const QString& current_user() const { return current_user_; }
    const QJsonArray& users_list() const { return users_list_; }
    const QHash<QString, QJsonObject>& users_dict() const { return users_dict_; }
    const QHash<QString, QString>& username_by_id() const { return username_by_id_; }
    const QHash<QString, UserColor>& user_colors() const { return user_colors_; }
    // User name → display name, for the conflict lines.
    QHash<QString, QString> display_names() const;
    const QJsonArray& appointments() const { return appointments_; }
    const QJsonArray& ical_calendars() const { return icals_; }
    const QJsonArray& home_visits() const { return home_visits_; }
    const QSet<QDate>& holiday_dates() const { return holiday_dates_; }
    // Records shown at all (rejected absences of others left out).
    int prepared_count() const { return int(prepared_.size()); }

    std::pair<int, int> _hour_range() const;
    bool _is_closed_day(const QDate& day) const;
    QList<DayOfficeHour> _get_office_hours_for_day(const QDate& day) const;
    // The office hour an hour row of the day lies in (the first in list order).
    std::optional<DayOfficeHour> office_hour_for_row(const QDate& day, int hour) const;
    QString _get_doctor_for_office_hour(int index, const QDate& day) const;
    QString _get_holiday_title(const QDate& day) const;
    bool _is_holiday(const QDate& day) const;
    QString _display_name(const QString& username) const;
    QList<CalendarEntry> _get_appointments_for_day(const QDate& day) const;
    QList<CalendarEntry> _home_visits_for_day(const QDate& day) const;
    bool _can_edit(const QJsonObject& record) const;
    bool _can_edit(const QJsonObject& record, bool can_approve) const;
    QJsonArray _open_requests() const;

private:
    struct Prepared {
        QDate first;
        QDate last;
        int index = 0; // into appointments_
    };
    struct OfficeHour {
        QString start;
        QString end;
        int start_hour = -1;
        int end_hour = -1;
        quint8 days = 0; // bit 0 = Monday
    };

    void assign_user_colors(const QJsonArray& users);
    void build_holidays();
    void prepare();
    CalendarEntry appointment_entry(const QJsonObject& record) const;
    bool shown(const QJsonObject& record) const;

    QString current_user_;
    QJsonObject settings_;
    QJsonArray users_list_;
    QHash<QString, QJsonObject> users_dict_;
    QHash<QString, QString> username_by_id_;
    QHash<QString, UserColor> user_colors_;
    QJsonArray appointments_;
    QJsonArray icals_;
    QJsonArray home_visits_;
    QSet<QDate> holiday_dates_;
    QHash<QDate, QString> holiday_titles_;
    std::vector<Prepared> prepared_;
    QHash<QDate, QList<int>> by_day_; // into prepared_
    QList<int> long_entries_;         // into prepared_: too long for the index
    QHash<QString, QList<int>> visits_by_day_; // "YYYY-MM-DD" → into home_visits_
    QList<OfficeHour> office_hours_;
    QList<std::pair<QDate, QDate>> closed_periods_;
};

// The date part of a server date-time ("YYYY-MM-DDTHH:MM:SS" read by hand,
// anything else through the general reader); invalid when unreadable.
QDate record_date(const QJsonValue& value);

} // namespace quendal::calendar

Q_DECLARE_METATYPE(quendal::calendar::CalendarLoad)
