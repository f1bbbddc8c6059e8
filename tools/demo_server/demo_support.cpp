/*
 * Takes in support reports and answers each accepted one with an issue number, giving the same
 * number again when a summary is already known. The request handler and the two store callbacks
 * share one Reports object and lock its mutex, and a saved section replaces its contents before
 * the route is added.
 */
#include "tools/demo_server/demo_support.h"

#include "tools/demo_server/demo_store.h"

#include <QHash>
#include <QJsonObject>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

void addSupportRoutes(FakeServer& server)
{
    struct Reports {
        QMutex mutex;
        QHash<QString, int> by_summary;
        int next = 1;
    };
    // Shared by the callbacks and the handler, which outlive this function.
    auto reports = std::make_shared<Reports>();
    // Issue numbers go on after a restart; a report sent again names its issue.
    keepState(
        server, QStringLiteral("support"),
        [reports]() -> QJsonValue {
            QMutexLocker lock(&reports->mutex);
            QJsonObject known;
            for (auto it = reports->by_summary.cbegin(); it != reports->by_summary.cend(); ++it)
                known.insert(it.key(), it.value());
            return QJsonObject{{"issues", known}, {"next", reports->next}};
        },
        [reports](const QJsonValue& v) {
            QMutexLocker lock(&reports->mutex);
            reports->by_summary.clear();
            const QJsonObject known = v["issues"].toObject();
            for (auto it = known.begin(); it != known.end(); ++it)
                reports->by_summary.insert(it.key(), it.value().toInt());
            // Without a saved "next" the counter keeps its value.
            reports->next = v["next"].toInt(reports->next);
        });

    server.on("POST", "support/report", [reports](const RecordedRequest& req) {
              const QJsonObject report = req.jsonObject();
              const QString kind = report.value("kind").toString();
              const QString summary = report.value("summary").toString().trimmed();
              if (kind != QLatin1String("bug") && kind != QLatin1String("wish"))
                  return Reply::error(422, QStringLiteral("Unbekannte Art der Meldung"));
              // Measured after trimming, so "  ab  " counts as 2 characters and is refused.
              if (summary.size() < 3 || summary.size() > 120)
                  return Reply::error(422, QStringLiteral("Der Betreff muss 3 bis 120 Zeichen lang sein."));
              QMutexLocker lock(&reports->mutex);
              // Compared in lower case and without regard to the kind: a wish titled "DRUCKER"
              // gets the number of an earlier bug "Drucker".
              const auto known = reports->by_summary.constFind(summary.toLower());
              if (known != reports->by_summary.constEnd())
                  return Reply::json(QJsonObject{{"issue", *known}, {"repeat", true}});
              // Lookup, numbering and insert happen under one lock, so two equal reports at the
              // same moment can't get two numbers.
              const int issue = reports->next++;
              reports->by_summary.insert(summary.toLower(), issue);
              return Reply::json(QJsonObject{{"issue", issue}, {"repeat", false}});
          }).requireAuth();

}

} // namespace quendal::demo
