#pragma once

#include "core/worker_keeper.h"
#include "organisation/calendar/calendar_model.h"

#include <QObject>

#include <functional>
#include <optional>

namespace quendal::calendar {

// The holiday loader: the holiday calendar for a feed address, or nullopt.
using HolidayLoader = std::function<std::optional<QJsonObject>(const QString& url)>;

// One load, blocking, in the order of the calendar: settings (and the
// holiday feed they name), users, appointments, subscriptions, home visits
// of today −120 to +400 days. A failed read leaves its part empty.
CalendarLoad run_calendar_load(const HolidayLoader& holidays);

// Runs loads on the worker keeper. Each start() takes a new token; the
// result carries it, and only the newest token is current.
class CalendarDataWorker : public QObject {
    Q_OBJECT
public:
    explicit CalendarDataWorker(QObject* parent = nullptr);

    void set_holiday_loader(HolidayLoader loader) { holidays_ = std::move(loader); }
    quint64 start();
    bool is_current(quint64 token) const { return token_.is_current(token); }
    void invalidate() { token_.invalidate(); }

Q_SIGNALS:
    void data_loaded(quint64 token, const quendal::calendar::CalendarLoad& data);
    void error_occurred(quint64 token, const QString& text);

private:
    HolidayLoader holidays_;
    JobToken token_;
};

} // namespace quendal::calendar
