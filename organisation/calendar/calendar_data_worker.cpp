/*
 * Reads settings, users, appointments, subscriptions and home visits in one blocking pass and
 * reports the outcome through signals. start() takes a token and runs run_calendar_load() as a job
 * on the worker keeper. Exceptions from the load are turned into an Outcome, and the job's second
 * callback emits either data_loaded or error_occurred with that token. A receiver can pass the
 * token to is_current() to drop a result that a later start() has overtaken.
 */
#include "organisation/calendar/calendar_data_worker.h"

#include "core/clock.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "organisation/calendar/holiday_feed.h"

#include <exception>
#include <stdexcept>

namespace quendal::calendar {

namespace {

const Logger& calendar_data_worker_log()
{
    static const Logger l("calendar");
    return l;
}

// A list the calendar cannot do without: a failed read ends the load, so
// the tab keeps what it showed instead of an empty calendar. A server
// without the route (404) has none.
QJsonArray read_list(const QString& endpoint)
{
    const servcon::ApiReply r = servcon::get_json(endpoint, QString(), servcon::Expect::Array);
    if (!r.ok && r.http_status == 404)
        return {};
    if (!r.ok)
        throw std::runtime_error(r.error().toStdString());
    return r.value.toArray();
}

// Carries the result or the error text from the job to the callback. When ok is false, data is
// still the empty default and is not emitted.
struct Outcome {
    bool ok = true;
    QString error;
    CalendarLoad data;
};

} // namespace

CalendarLoad run_calendar_load(const HolidayLoader& holidays)
{
    CalendarLoad out;
    // No settings stored yet (404) is the defaults; another failure ends the load.
    const servcon::ApiReply settings =
        servcon::get_json(QStringLiteral("settings/calendar/1"), QString(), servcon::Expect::Object);
    if (!settings.ok && settings.http_status != 404)
        throw std::runtime_error(settings.error().toStdString());
    out.settings = settings.ok ? settings.object() : QJsonObject();
    std::optional<QJsonObject> holiday_calendar;
    // The loader runs only with a non-blank address and a loader set; calling an empty
    // std::function would throw and end the whole load.
    const QString feed = out.settings.value(QStringLiteral("holiday_ical_url")).toString().trimmed();
    if (!out.settings.isEmpty() && !feed.isEmpty() && holidays)
        holiday_calendar = holidays(feed);

    out.users = read_list(QStringLiteral("users/"));
    out.appointments = read_list(QStringLiteral("calendar/appointments/"));
    // The subscriptions are an addition: without them the rest still shows.
    const servcon::ApiReply icals = servcon::get_json(QStringLiteral("calendar/icals/"), QString(), servcon::Expect::Array);
    out.icals = icals.ok ? icals.value.toArray() : QJsonArray();

    const QDate today = clock().today();
    const servcon::ApiAnswer visits = servcon::_api(
        QStringLiteral("GET"), QStringLiteral("home-visits/date-range"),
        QJsonObject{{QStringLiteral("start_date"), today.addDays(-120).toString(Qt::ISODate)},
                    {QStringLiteral("end_date"), today.addDays(400).toString(Qt::ISODate)}});
    // Visits are optional like the subscriptions: any other answer leaves the list empty and the
    // load goes on.
    if (visits.status == 200 && visits.body.isArray())
        out.home_visits = visits.body.toArray();

    // A fetched holiday calendar takes the place of subscriptions named "Feiertage", so the model
    // does not read the holidays from both. When the loader gave nullopt, the stored ones stay.
    if (holiday_calendar) {
        QJsonArray kept;
        for (const QJsonValue& c : std::as_const(out.icals))
            if (c.toObject().value(QStringLiteral("name")).toString() != QLatin1String("Feiertage"))
                kept.append(c);
        kept.append(*holiday_calendar);
        out.icals = kept;
    }
    return out;
}

CalendarDataWorker::CalendarDataWorker(QObject* parent) : QObject(parent), holidays_(&load_holiday_ical) {}

quint64 CalendarDataWorker::start()
{
    const quint64 token = token_.next();
    // The job gets its own copy of the loader, so a later set_holiday_loader() affects only the
    // next start().
    WorkerKeeper::instance().run<Outcome>(
        this,
        [loader = holidays_]() {
            Outcome o;
            try {
                o.data = run_calendar_load(loader);
            } catch (const std::exception& e) {
                o.ok = false;
                o.error = QString::fromUtf8(e.what());
            }
            return o;
        },
        [this, token](Outcome o) {
            if (o.ok) {
                Q_EMIT data_loaded(token, o.data);
            } else {
                calendar_data_worker_log().warning(QStringLiteral("[Kalender] Laden fehlgeschlagen: %1").arg(o.error));
                Q_EMIT error_occurred(token, o.error);
            }
        });
    return token;
}

} // namespace quendal::calendar
