#include "organisation/calendar/calendar_data_worker.h"

#include "core/clock.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "organisation/calendar/holiday_feed.h"

#include <exception>

namespace quendal::calendar {

namespace {

const Logger& calendar_data_worker_log()
{
    static const Logger l("calendar");
    return l;
}

QJsonArray list_of(const QJsonValue& v)
{
    return v.isArray() ? v.toArray() : QJsonArray();
}

struct Outcome {
    bool ok = true;
    QString error;
    CalendarLoad data;
};

} // namespace

CalendarLoad run_calendar_load(const HolidayLoader& holidays)
{
    CalendarLoad out;
    const QJsonValue settings = servcon::get_jsondata(QStringLiteral("settings/calendar/1"), QString());
    out.settings = settings.isObject() ? settings.toObject() : QJsonObject();
    std::optional<QJsonObject> holiday_calendar;
    const QString feed = out.settings.value(QStringLiteral("holiday_ical_url")).toString().trimmed();
    if (!out.settings.isEmpty() && !feed.isEmpty() && holidays)
        holiday_calendar = holidays(feed);

    out.users = list_of(servcon::get_jsonpaged(QStringLiteral("users/")));
    out.appointments = list_of(servcon::get_jsonpaged(QStringLiteral("calendar/appointments/")));
    out.icals = list_of(servcon::get_jsonpaged(QStringLiteral("calendar/icals/")));

    const QDate today = clock().today();
    const servcon::ApiAnswer visits = servcon::_api(
        QStringLiteral("GET"), QStringLiteral("home-visits/date-range"),
        QJsonObject{{QStringLiteral("start_date"), today.addDays(-120).toString(Qt::ISODate)},
                    {QStringLiteral("end_date"), today.addDays(400).toString(Qt::ISODate)}});
    if (visits.status == 200 && visits.body.isArray())
        out.home_visits = visits.body.toArray();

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
