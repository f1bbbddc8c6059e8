/*
 * Turns a stored document into titled parts made of single sentences, for reading aloud. The
 * handler fetches the record through `document`, picks the texts by the "mode" of the query, and
 * has `sentences` split them and `part` wrap them. Nothing is kept between requests.
 */
#include "tools/demo_server/demo_speech.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Splits at white space that follows ".", "!" or "?". The lookbehind leaves the mark on its
// sentence: "Befund gut. Kontrolle?" gives two entries, while "3.5 mg" stays whole. Empty text
// gives an empty array.
QJsonArray sentences(const QString& text)
{
    QJsonArray out;
    static const QRegularExpression end(QStringLiteral("(?<=[.!?])\\s+"));
    for (const QString& s : text.split(end, Qt::SkipEmptyParts))
        if (!s.trimmed().isEmpty())
            out.append(s.trimmed());
    return out;
}

QJsonObject part(const QString& label, bool announce, const QJsonArray& sentences)
{
    return QJsonObject{{QStringLiteral("label"), label}, {QStringLiteral("announce"), announce}, {QStringLiteral("sentences"), sentences}};
}

} // namespace

void addSpeechRoutes(FakeServer& server, std::function<QJsonObject(const QString& file)> document)
{
    // The capture may contain slashes, so a file in a subfolder is found too.
    server.onRegex(QStringLiteral("GET"), QStringLiteral("patfiles/(.+)/speech"), [document](const RecordedRequest& req) {
              const QJsonObject doc = document(req.captures.value(0));
              if (doc.isEmpty())
                  return Reply::error(404, QStringLiteral("Dokument nicht gefunden."));
              const QString summary = doc.value(QStringLiteral("summary")).toString();
              const QString mode = req.queryValue(QStringLiteral("mode"));
              QJsonArray parts;
              QString title = doc.value(QStringLiteral("doc_type")).toString();
              // Any other mode, or none, takes the full reading below.
              if (mode == QLatin1String("summary")) {
                  title = QStringLiteral("Zusammenfassung");
                  if (!summary.isEmpty())
                      parts.append(part(QStringLiteral("Text"), false, sentences(summary)));
              } else {
                  // Description and summary form one part, in this order; if both are empty the
                  // part is left out.
                  QJsonArray befund = sentences(doc.value(QStringLiteral("desc")).toString());
                  for (const QJsonValue& s : sentences(summary))
                      befund.append(s);
                  if (!befund.isEmpty())
                      parts.append(part(QStringLiteral("Befund"), true, befund));
                  QStringList words;
                  for (const QJsonValue& k : doc.value(QStringLiteral("keywords")).toArray())
                      words << k.toString();
                  // All keywords become one sentence: EKG and Labor are read as "EKG, Labor."
                  if (!words.isEmpty())
                      parts.append(part(QStringLiteral("Schlagworte"), true,
                                        QJsonArray{words.join(QStringLiteral(", ")) + QLatin1Char('.')}));
              }
              QJsonObject answer{{QStringLiteral("title"), title}, {QStringLiteral("parts"), parts}};
              // A document without text is no error: the answer keeps its title and empty parts
              // and adds this notice.
              if (parts.isEmpty())
                  answer.insert(QStringLiteral("notice"), QStringLiteral("Für dieses Dokument liegt noch kein Text vor."));
              return Reply::json(answer);
          })
        .requireAuth();
}

} // namespace quendal::demo
