#pragma once

#include <QDate>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <functional>

namespace quendal::booking {

// What the booking and absence dialogs need of the calendar tab: its loaded
// settings and users, and its save with the conflict road. The calendar tab
// implements it; tests give a fake.
class CalendarAccess {
public:
    virtual ~CalendarAccess() = default;
    virtual QJsonObject calendar_settings() const = 0;
    virtual QJsonArray users_list() const = 0;
    // The save with the conflict road, on a worker: `done` on the GUI thread
    // with whether it is stored (a failure was said).
    virtual void save_appointment(const QJsonObject& record, std::function<void(bool saved)> done) = 0;
    // The loaded appointments (absences included), holiday days and the
    // display names by user name.
    virtual QJsonArray appointments() const { return {}; }
    virtual QSet<QDate> holiday_dates() const { return {}; }
    virtual QHash<QString, QString> display_names() const { return {}; }
    // Whether the logged-in user may change the entry; a reload of the
    // calendar in the background.
    virtual bool can_edit(const QJsonObject& record) const { return false; }
    virtual void reload() {}
};

} // namespace quendal::booking
