/*
 * Serves one letterhead as HTML fragments over GET and PUT and builds its first content from a
 * practice record. The route setup seeds a record, hands keepState a reader and a writer for it,
 * then registers both handlers. Callbacks and handlers share the record through one shared_ptr,
 * and each takes its mutex before touching it. A PUT has to pass the role, body and staleness
 * checks, in that order, before it replaces the record as a whole.
 */
#include "tools/demo_server/demo_letterhead.h"
#include "tools/demo_server/demo_versions.h"
#include "tools/demo_server/demo_store.h"

#include <QDateTime>
#include <QMutex>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Practice fields are put into HTML text and must pass through here first, otherwise a name
// holding & or < would change the markup around it.
QString esc(const QString &s)
{
    return s.toHtmlEscaped();
}

struct LetterheadState {
    QMutex mutex;
    QJsonObject record;
};

} // namespace

QJsonObject demoLetterhead(const QJsonObject &practice)
{
    const QString name = esc(practice.value(QStringLiteral("name")).toString());
    const QString fach = esc(practice.value(QStringLiteral("specialization")).toString());
    const QString street = esc(practice.value(QStringLiteral("street")).toString());
    // plz has to be a JSON string, because toString() gives an empty string for a number. "12345"
    // and "Ort" become "12345 Ort"; with both missing, the single space remains.
    const QString town = esc(practice.value(QStringLiteral("plz")).toString() + QLatin1Char(' ') +
                             practice.value(QStringLiteral("location")).toString());
    const QString phone = esc(practice.value(QStringLiteral("phone")).toString());
    const QString p0 = QStringLiteral("margin-top:0px; margin-bottom:0px;");
    // The multi-argument arg() fills the markers in one pass, so a percent sign followed by a
    // digit inside a practice field stays text and is not replaced in turn.
    const QString header =
        QStringLiteral("<p align=\"center\" style=\"%1 font-size:18pt; font-weight:bold;\">%2</p>"
                       "<p align=\"center\" style=\"%1 font-size:10pt; color:#555555;\">%3</p>"
                       "<p align=\"center\" style=\"%1 font-size:9pt;\">%4 · %5 · Telefon %6</p>"
                       "<hr /><p style=\"%1\"><br /></p>")
            .arg(p0, name, fach, street, town, phone);
    // Only numbered markers are filled: the % in the table width has no digit after it and stays,
    // and {{SEITE}} and {{SEITEN}} remain in the record as literal placeholders.
    const QString footer =
        QStringLiteral("<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
                       "<td style=\"font-size:8pt; color:#555555;\">%1<br>%2 · %3</td>"
                       "<td align=\"right\" style=\"font-size:8pt; color:#555555;\">Seite {{SEITE}} von {{SEITEN}}</td>"
                       "</tr></table>")
            .arg(name, street, town);
    const QString followup =
        QStringLiteral("<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\"><tr>"
                       "<td style=\"font-size:9pt; color:#555555;\">%1 · Tel. %2</td>"
                       "<td align=\"right\" style=\"font-size:9pt; color:#555555;\">Seite {{SEITE}} von {{SEITEN}}</td>"
                       "</tr></table>")
            .arg(name, phone);
    return QJsonObject{{QStringLiteral("version"), 1},
                       {QStringLiteral("header_html"), header},
                       {QStringLiteral("footer_html"), footer},
                       {QStringLiteral("followup_html"), followup},
                       {QStringLiteral("show_kalvoria_credit"), true},
                       {QStringLiteral("modified"), QStringLiteral("2025-01-10T08:30:00")},
                       {QStringLiteral("modified_by"), QStringLiteral("admin")}};
}

void addLetterheadRoutes(FakeServer &server, const QJsonObject &practice)
{
    auto state = std::make_shared<LetterheadState>();
    state->record = demoLetterhead(practice);
    keepState(
        server, QStringLiteral("letterhead"),
        [state]() -> QJsonValue {
            QMutexLocker lock(&state->mutex);
            return state->record;
        },
        [state](const QJsonValue &v) {
            QMutexLocker lock(&state->mutex);
            state->record = v.toObject();
        });

    server.on(QStringLiteral("GET"), QStringLiteral("letterhead"), [state](const RecordedRequest &) {
              QMutexLocker lock(&state->mutex);
              return versioned(state->record);
          })
        .requireAuth();

    // server is captured by reference, so it has to outlive this handler.
    server.on(QStringLiteral("PUT"), QStringLiteral("letterhead"), [state, &server](const RecordedRequest &req) {
              const QString user = server.authorizedUser(req);
              if (server.userRecord(user).value(QStringLiteral("role")).toString() != QLatin1String("admin"))
                  return Reply::error(403, QStringLiteral("Only administrators may change the letterhead"));
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              const QJsonObject body = req.jsonObject();
              // The record is built anew from known keys, so other keys in the body are dropped
              // and a missing HTML part becomes an empty string instead of keeping its old text.
              QJsonObject record{{QStringLiteral("version"), 1}};
              for (const char *key : {"header_html", "footer_html", "followup_html"})
                  record.insert(QLatin1String(key), body.value(QLatin1String(key)).toString());
              record.insert(QStringLiteral("show_kalvoria_credit"),
                            body.value(QStringLiteral("show_kalvoria_credit")).toBool(true));
              // Time and user are set here; values the client sends for modified and modified_by
              // are not taken over.
              record.insert(QStringLiteral("modified"),
                            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
              record.insert(QStringLiteral("modified_by"), user);
              // The staleness check and the assignment share one lock. If it were released between
              // them, two writers could both pass the check and the second would overwrite the
              // first.
              QMutexLocker lock(&state->mutex);
              if (const auto stale = staleWrite(req, state->record))
                  return *stale;
              state->record = record;
              return versioned(record);
          })
        .requireAuth();
}

} // namespace quendal::demo
