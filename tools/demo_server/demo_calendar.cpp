#include "tools/demo_server/demo_calendar.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

void addCalendarRoutes(FakeServer& server)
{
    server.on("GET", "calendar/free-slots", [](const RecordedRequest& req) {
              QDate day = QDate::fromString(req.queryValue("start"), Qt::ISODate);
              if (!day.isValid())
                  return Reply::error(422, "Startdatum fehlt oder ist ungültig.");
              const int duration = std::clamp(req.queryValue("duration").toInt(), 5, 480);
              const int days = std::clamp(req.queryValue("days").toInt(), 1, 60);
              const int limit = std::clamp(req.queryValue("limit").toInt(), 1, 200);
              const bool home = req.queryValue("kind") == QLatin1String("home_visit");
              bool shifted = false;
              if (req.hasQuery("patient_number") && req.queryValue("ignore_quarter") != QLatin1String("true")) {
                  const QDate quarter_end = QDate(day.year(), ((day.month() - 1) / 3) * 3 + 1, 1).addMonths(3).addDays(-1);
                  if (day.daysTo(quarter_end) < 14) {
                      day = quarter_end.addDays(1);
                      shifted = true;
                  }
              }
              QJsonArray slots;
              const QTime from = home ? QTime(12, 0) : QTime(8, 0);
              const QTime to = home ? QTime(14, 0) : QTime(12, 0);
              for (int d = 0; d < days && slots.size() < limit; ++d) {
                  const QDate date = day.addDays(d);
                  if (date.dayOfWeek() > 5)
                      continue;
                  // Every other time is already booked in the demo.
                  int n = 0;
                  for (QTime t = from; t.addSecs(duration * 60) <= to && t >= from && slots.size() < limit;
                       t = t.addSecs(duration * 60), ++n) {
                      if ((n + d) % 2)
                          continue;
                      const QDateTime start(date, t, Qt::UTC);
                      slots.append(QJsonObject{{"start", start.toString("yyyy-MM-ddTHH:mm:ss")},
                                               {"end", start.addSecs(duration * 60).toString("yyyy-MM-ddTHH:mm:ss")}});
                  }
              }
              QJsonObject reply{{"slots", slots}, {"quarter_shifted", shifted}};
              if (shifted)
                  reply.insert("hint", "Das Quartal endet bald: die Suche beginnt im nächsten Quartal.");
              return Reply::json(reply);
          })
        .requireAuth();
}

} // namespace quendal::demo
