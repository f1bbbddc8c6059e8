/*
 * Answers the requests that list, assign and delete submitted forms or fetch their PDF copies, and
 * files new ones. Route handlers, store callbacks and the returned sink share one SubmissionState
 * and take its mutex before they touch it. The answers travel as JSON text from seed or sink to
 * the list replies, since a QJsonObject would sort their keys. A PDF copy is drawn once, when a
 * submission enters, and looked up by id afterwards. Seeding has to come before keepState, because
 * that call may at once replace the seed with a saved section.
 */
#include "tools/demo_server/demo_submissions.h"

#include "tools/demo_server/demo_store.h"

#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>

#include <memory>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// `data` is kept as the text the server sends, so its order stays as written.
const char kSubmissions[] = R"json([
  {"id": 501, "patnum": 1001, "form_id": 1, "form_title": "Anamnesebogen Erwachsene",
   "submitted_at": "2025-01-18 09:12",
   "data": {"name": "Müller, Anna", "geburt": "1958-03-14", "allergien": "Ja", "allergien_welche": "Penicillin",
            "gewicht": 68, "zigaretten_pro_tag": 0, "vorbefunde": [{"file": "1001_20241105_laborbefund.pdf"},
            {"file": "1001_20241212_arztbrief_kardiologie.pdf"}]}},
  {"id": 502, "patnum": 1001, "form_id": 2, "submitted_at": "2025-01-18 09:20", "data": "SIGNED"},
  {"id": 503, "patnum": 1002, "form_id": 3, "form_title": "Reiseanamnese", "submitted_at": "2025-01-19 17:45",
   "data": {"ziel": "Thailand, Kambodscha", "dauer_tage": 21}},
  {"id": 504, "patnum": null, "form_id": 4, "form_title": "Rückmeldebogen", "submitted_at": "2025-01-20 08:03",
   "data": {"zufrieden": "Sehr zufrieden", "wartezeit_min": 0, "weiterempfehlen": true}},
  {"id": 505, "patnum": null, "form_id": 1, "form_title": "Anamnesebogen Erwachsene",
   "submitted_at": "2025-01-20 10:31",
   "data": {"name": "Wagner, Petra", "geburt": "1990-07-02", "allergien": "Nein", "gewicht": 59}}
])json";

// Draws three joined curves into an image in memory and returns them as a PNG data URI, the form
// that render_pdf recognises by its prefix.
QString signature_uri()
{
    QImage image(360, 120, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(20, 40, 120), 3));
    QPainterPath path(QPointF(20, 80));
    path.cubicTo(60, 10, 90, 110, 130, 60);
    path.cubicTo(160, 20, 190, 100, 230, 55);
    path.cubicTo(260, 30, 300, 90, 340, 50);
    p.drawPath(path);
    p.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

// The server's PDF copy of a submission: title, time and answers.
QByteArray render_pdf(const QJsonObject& submission, const QJsonObject& answers)
{
    // Declared before the buffer and the writer that fill it, so it outlives both.
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 150 dots per inch the coordinates below are dots: a line step of 45 is 0.3 inch, and the
    // first answer stands at y = 120 + 60 + 80 = 260.
    writer.setResolution(150);
    writer.setTitle(submission.value(QStringLiteral("form_title")).toString());
    QPainter p(&writer);
    QFont font = p.font();
    font.setPointSize(16);
    p.setFont(font);
    int y = 120;
    const QString title = submission.value(QStringLiteral("form_title")).toString();
    p.drawText(100, y, title.isEmpty() ? QStringLiteral("Formular") : title);
    font.setPointSize(10);
    p.setFont(font);
    y += 60;
    p.drawText(100, y, QStringLiteral("Eingereicht am ") + submission.value(QStringLiteral("submitted_at")).toString());
    y += 80;
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        // QJsonDocument takes just an array or object at the top, so other values are wrapped in
        // an array and the outer brackets cut off again: 68 becomes "[68]" and then "68".
        QString value = it.value().isString() ? it.value().toString() : QString::fromUtf8(QJsonDocument(QJsonArray{it.value()}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
        if (value.startsWith(QLatin1String("data:image")))
            value = QStringLiteral("(Unterschrift)");
        p.drawText(100, y, it.key() + QStringLiteral(": ") + value.left(90));
        y += 45;
    }
    // Ending the painter completes the document in the buffer; without it the bytes returned would
    // be an unfinished PDF.
    p.end();
    return pdf;
}

// Held by shared pointer in every handler and callback, so it lives as long as the last of them.
// The mutex guards all the other fields.
struct SubmissionState {
    QMutex mutex;
    QJsonArray submissions; // `data` as text
    // By submission id, as hex because the PDF route sends it in that form; the store gets the
    // decoded bytes.
    QHash<int, QByteArray> pdf_hex;
    // Starts above the seed's ids (501 to 505) and only grows, so the id of a deleted submission
    // is not given out again.
    int next_id = 600;
};

// Makes the number comparable with the text captured from a path: 1001 gives "1001". Null gives an
// empty text, which equals no captured number, so submissions without a patient stay out of the
// patients' lists.
QString patnum_text(const QJsonValue& v)
{
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

// Builds the JSON array of the submissions that `keep` accepts. `keep` runs with the state's mutex
// held, and that mutex is not recursive, so it must not lock the state itself.
Reply list_where(const std::shared_ptr<SubmissionState>& state, const std::function<bool(const QJsonObject&)>& keep)
{
    // Written by hand so that each `data` goes out in the order it came in.
    QByteArray body = "[";
    QMutexLocker lock(&state->mutex);
    for (const QJsonValue& v : std::as_const(state->submissions)) {
        const QJsonObject s = v.toObject();
        if (!keep(s))
            continue;
        // All fields but the answers; data_as_text is an internal mark and is not sent.
        QJsonObject head = s;
        head.remove(QStringLiteral("data"));
        head.remove(QStringLiteral("data_as_text"));
        QByteArray text = QJsonDocument(head).toJson(QJsonDocument::Compact);
        // Takes off the closing brace so that the answers can be appended as one more field:
        // {"id":503} becomes {"id":503,"data":{...}}. The comma relies on the head having at least
        // one field, which the id provides.
        text.chop(1);
        const QString data = s.value(QStringLiteral("data")).toString();
        if (s.value(QStringLiteral("data_as_text")).toBool()) {
            // Sent as a JSON string, so a client has to parse it a second time; the wrapping array
            // is there to get the quotes and escapes right.
            text += ",\"data\":" + QJsonDocument(QJsonArray{data}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "}";
        } else {
            // Goes in unquoted and unchecked: text that is not valid JSON would spoil the whole
            // reply, not just this entry.
            text += ",\"data\":" + data.toUtf8() + "}";
        }
        // Longer than the opening bracket means that an entry precedes this one, also when earlier
        // submissions were skipped.
        if (body.size() > 1)
            body += ',';
        body += text;
    }
    body += ']';
    return Reply::raw(body, "application/json");
}

} // namespace

SubmissionSink addSubmissionRoutes(FakeServer& server)
{
    auto state = std::make_shared<SubmissionState>();
    const QJsonArray seed = QJsonDocument::fromJson(kSubmissions).array();
    const QString signature = signature_uri();
    for (const QJsonValue& v : seed) {
        QJsonObject s = v.toObject();
        QByteArray data_text;
        QJsonObject answers;
        // A mark in the seed for the one entry whose answers are made here. For the others `data`
        // is an object, toString() gives an empty text, and the other branch is taken.
        if (s.value(QStringLiteral("data")).toString() == QLatin1String("SIGNED")) {
            // This one's `data` comes as JSON text, as some forms send it.
            data_text = "{\"zustimmung\": true, \"unterschrift\": \"" + signature.toLatin1() + "\"}";
            s.insert(QStringLiteral("data_as_text"), true);
        } else {
            // The seed's own order of the answers (QJsonObject would sort them).
            const QByteArray raw(kSubmissions);
            // Cuts the answers out of the literal itself, so its spacing matters: `"id": 503` must
            // appear exactly so. The leading quote keeps "form_id" from matching.
            const QByteArray marker = "\"id\": " + QByteArray::number(s.value(QStringLiteral("id")).toInt());
            qsizetype at = raw.indexOf(marker);
            // 8 is the length of `"data": `, which puts `at` on the opening brace.
            at = raw.indexOf("\"data\": ", at) + 8;
            // Counts braces up to the one that closes the answers. In 501 the file entries raise
            // the depth to 2 and drop it back to 1; only the last brace reaches 0. Braces inside
            // strings would count too, so seed answers must not contain them.
            int depth = 0;
            qsizetype end = at;
            for (; end < raw.size(); ++end) {
                if (raw[end] == '{')
                    ++depth;
                else if (raw[end] == '}' && --depth == 0)
                    break;
            }
            data_text = raw.mid(at, end - at + 1);
        }
        // Parsed for the PDF alone, which therefore lists the answers sorted by key, while the
        // stored text keeps its order.
        answers = QJsonDocument::fromJson(data_text).object();
        s.insert(QStringLiteral("data"), QString::fromUtf8(data_text));
        state->pdf_hex.insert(s.value(QStringLiteral("id")).toInt(), render_pdf(s, answers).toHex());
        state->submissions.append(s);
    }

    // What patients sent outlives a restart, their PDF copies as files of
    // their own; a kept state replaces the seed whole.
    std::weak_ptr<DemoStore> weak = storeOf(server);
    // The store holds both callbacks, so they refer to it weakly; a shared pointer in them would
    // be a cycle that keeps the store alive.
    keepState(
        server, QStringLiteral("submissions"),
        [state, weak]() -> QJsonValue {
            const auto kept = weak.lock();
            QMutexLocker lock(&state->mutex);
            QJsonObject files;
            // The PDFs go to the store as raw bytes, and the section records their file names
            // under the id as text, since JSON keys are strings.
            for (auto it = state->pdf_hex.cbegin(); it != state->pdf_hex.cend() && kept; ++it)
                files.insert(QString::number(it.key()), kept->putBlob(QByteArray::fromHex(it.value())));
            return QJsonObject{{QStringLiteral("submissions"), state->submissions},
                               {QStringLiteral("files"), files},
                               {QStringLiteral("next"), state->next_id}};
        },
        [state, weak](const QJsonValue& v) {
            const auto kept = weak.lock();
            QMutexLocker lock(&state->mutex);
            state->submissions = v[QStringLiteral("submissions")].toArray();
            // Kept as a fallback: when the file of a seeded submission can't be read, the copy
            // just drawn stands in. A later submission, such as 600, then has no copy and its PDF
            // request gets a 404.
            const QHash<int, QByteArray> seeded = state->pdf_hex;
            state->pdf_hex.clear();
            const QJsonObject files = v[QStringLiteral("files")].toObject();
            // Goes by the submissions and not by the files, so a copy without a submission is not
            // taken over.
            for (const QJsonValue& sub : std::as_const(state->submissions)) {
                const int id = sub[QStringLiteral("id")].toInt();
                QByteArray hex = kept ? kept->blob(files.value(QString::number(id)).toString()).toHex() : QByteArray();
                if (hex.isEmpty())
                    hex = seeded.value(id);
                if (!hex.isEmpty())
                    state->pdf_hex.insert(id, hex);
            }
            // A section without "next" leaves the counter as it was.
            state->next_id = v[QStringLiteral("next")].toInt(state->next_id);
        });

    const QString GET = QStringLiteral("GET"), DEL = QStringLiteral("DELETE"), PATCH = QStringLiteral("PATCH");
    // The patient number is compared as text; one without submissions gets an empty list, not an
    // error.
    server.onRegex(GET, QStringLiteral("forms/submissions/([^/]+)"), [state](const RecordedRequest& req) {
              const QString patnum = req.captures.value(0);
              return list_where(state, [patnum](const QJsonObject& s) {
                  return patnum_text(s.value(QStringLiteral("patnum"))) == patnum;
              });
          })
        .requireAuth();
    // Matches an explicit null only. A submission that lacks the field altogether is undefined,
    // not null, and would show up in neither list.
    server.on(GET, QStringLiteral("forms/submissions/unassigned/all"), [state](const RecordedRequest&) {
              return list_where(state, [](const QJsonObject& s) { return s.value(QStringLiteral("patnum")).isNull(); });
          })
        .requireAuth();
    server.onRegex(GET, QStringLiteral("forms/submissions/([0-9]+)/pdf"), [state](const RecordedRequest& req) {
              QMutexLocker lock(&state->mutex);
              // A number too large for int converts to 0, which no submission has, so it ends in
              // the 404 as well.
              const auto it = state->pdf_hex.constFind(req.captures.value(0).toInt());
              if (it == state->pdf_hex.constEnd())
                  return Reply::error(404, QStringLiteral("Submission not found"));
              return Reply::json(QJsonObject{{QStringLiteral("pdf_data"), QString::fromLatin1(*it)}});
          })
        .requireAuth();
    server.onRegex(DEL, QStringLiteral("forms/submissions/([0-9]+)"), [state](const RecordedRequest& req) {
              const int id = req.captures.value(0).toInt();
              QMutexLocker lock(&state->mutex);
              for (qsizetype i = 0; i < state->submissions.size(); ++i)
                  if (state->submissions.at(i).toObject().value(QStringLiteral("id")).toInt() == id) {
                      // The list and the PDF copies change under one lock, so no request sees one
                      // without the other. Returning at once also ends the loop before the shifted
                      // indexes matter.
                      state->submissions.removeAt(i);
                      state->pdf_hex.remove(id);
                      return Reply::json(QJsonObject{{QStringLiteral("ok"), true}});
                  }
              return Reply::error(404, QStringLiteral("Submission not found"));
          })
        .requireAuth();
    server.onRegex(PATCH, QStringLiteral("forms/submissions/([0-9]+)/assign/([0-9]+)/"), [state](const RecordedRequest& req) {
              const int id = req.captures.value(0).toInt();
              const qint64 patnum = req.captures.value(1).toLongLong();
              // Refuses 0, which is also what toLongLong() gives for a number that is too large.
              if (patnum <= 0)
                  return Reply::error(404, QStringLiteral("Patient not found"));
              QMutexLocker lock(&state->mutex);
              for (qsizetype i = 0; i < state->submissions.size(); ++i) {
                  QJsonObject s = state->submissions.at(i).toObject();
                  if (s.value(QStringLiteral("id")).toInt() != id)
                      continue;
                  s.insert(QStringLiteral("patnum"), patnum);
                  // `s` is a copy, so the change takes effect only when it is put back.
                  state->submissions.replace(i, s);
                  return Reply::json(QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("id"), id},
                                                 {QStringLiteral("patnum"), patnum}});
              }
              return Reply::error(404, QStringLiteral("Submission not found"));
          })
        .requireAuth();

    // Time, answers and id are set here and replace any that `head` brings.
    return [state](const QJsonObject& head, const QByteArray& data_text) {
        QJsonObject s = head;
        s.insert(QStringLiteral("submitted_at"), QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
        s.insert(QStringLiteral("data"), QString::fromUtf8(data_text));
        // Drawn before the lock is taken, so other requests don't wait for the rendering. Text
        // that doesn't parse to an object gives a PDF without answers.
        const QByteArray pdf = render_pdf(s, QJsonDocument::fromJson(data_text).object()).toHex();
        QMutexLocker lock(&state->mutex);
        // Taken under the same lock as the two inserts, so submissions arriving together get
        // different ids.
        const int id = state->next_id++;
        s.insert(QStringLiteral("id"), id);
        state->submissions.append(s);
        state->pdf_hex.insert(id, pdf);
        return id;
    };
}

} // namespace quendal::demo
