/*
 * Answers three dashboard reads with seeded demo data. The alerts route rebuilds its array and
 * filters it on each request, the AI budget is a fixed reply, and the update overview fills in its
 * check time when asked. Nothing is stored between requests, so reading an alert here never
 * changes its flags. Each route asks for authentication.
 */
#include "tools/demo_server/demo_dashboard.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Joins a day offset from today with a fixed clock time, in local time and without a zone suffix.
// On 2025-03-01, at(-1, "16:10:00") gives "2025-02-28T16:10:00".
QString at(int days, const char* time)
{
    return QDate::currentDate().addDays(days).toString(Qt::ISODate) + QLatin1Char('T') + QLatin1String(time);
}

// Built anew on each call, so the dates move along when the server runs past midnight. Alerts 1
// and 2 are unresolved, 3 is resolved.
QJsonArray alerts()
{
    return {
        QJsonObject{{"id", 1}, {"severity", "critical"}, {"alert_message", "Blutdruck über 180 mmHg angegeben"},
                    {"patient_number", 1001}, {"triggered_at", at(0, "07:42:00")}, {"triggered_value", "185/110"},
                    {"is_read", false}, {"is_resolved", false}},
        QJsonObject{{"id", 2}, {"severity", "warning"}, {"alert_message", "Allergie gegen Penicillin neu angegeben"},
                    {"patient_number", 1003}, {"triggered_at", at(-1, "16:10:00")}, {"is_read", true},
                    {"is_resolved", false}},
        QJsonObject{{"id", 3}, {"severity", "info"}, {"alert_message", "Impfpass fotografiert"}, {"patient_number", 1002},
                    {"triggered_at", at(-3, "10:00:00")}, {"is_read", true}, {"is_resolved", true}},
    };
}

} // namespace

void addDashboardRoutes(FakeServer& server)
{
    server.on("GET", "forms/alerts", [](const RecordedRequest& req) {
              // Only the literal "true" filters, leaving alerts 1 and 2; a missing parameter or
              // "1" returns all three.
              const bool open_only = req.queryValue("unresolved_only") == QLatin1String("true");
              QJsonArray out;
              for (const QJsonValue& a : alerts())
                  if (!open_only || !a.toObject().value("is_resolved").toBool())
                      out.append(a);
              return Reply::json(out);
          })
        .requireAuth();
    server.on("GET", "ai/budget", Reply::json(QJsonObject{{"budget", QJsonObject{{"remaining", 42.5}, {"max_budget", 50}, {"spend", 7.5}}}}))
        .requireAuth();
    // A handler rather than a ready reply, because the check time has to follow the current day.
    server.on("GET", "admin/server-update/overview", [](const RecordedRequest&) {
              return Reply::json(QJsonObject{{"installed_version", "2.1.1"},
                                             {"status", QJsonObject{{"state", "idle"}}},
                                             {"last_check", QJsonObject{{"update_available", false}, {"checked_at", at(0, "06:00:00")}}}});
          })
        .requireAuth();
}

} // namespace quendal::demo
