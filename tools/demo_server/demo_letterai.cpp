/*
 * Answers the two AI routes with prepared results and keeps no state between requests. The letter
 * is a fixed text filled from labelled lines of the prompt; the transcription gives one fixed
 * sentence for a recording with sound and an empty text for silence.
 */
#include "tools/demo_server/demo_letterai.h"

#include <QJsonObject>
#include <QRegularExpression>
#include <QtEndian>

#include <cstdlib>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

// Takes the first line that begins with exactly this label: "Typ des Briefes: Befund" gives
// "Befund". Text on the following lines is not read, and a missing label gives an empty string.
QString line_after(const QString& prompt, const QString& label)
{
    for (const QString& line : prompt.split(QLatin1Char('\n')))
        if (line.startsWith(label))
            return line.mid(label.size()).trimmed();
    return {};
}

// Whether a WAV body holds anything but silence (16-bit PCM after a 44-byte header).
bool holds_sound(const QByteArray& wav)
{
    if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE")
        return false;
    const auto* p = reinterpret_cast<const uchar*>(wav.constData());
    // The bound i + 1 leaves out an odd last byte. A sample must exceed 200 in either direction,
    // so faint noise still passes as silence; a file with only its header is silent as well.
    for (qsizetype i = 44; i + 1 < wav.size(); i += 2)
        if (std::abs(qFromLittleEndian<qint16>(p + i)) > 200)
            return true;
    return false;
}

} // namespace

QString demoTranscript()
{
    return QStringLiteral("Die Patientin berichtet über seit drei Tagen bestehende Kopfschmerzen.");
}

void addLetterAiRoutes(FakeServer& server)
{
    server.on("POST", "ai/letter", [](const RecordedRequest& req) {
              const QString prompt = req.jsonObject().value("prompt").toString();
              if (!req.jsonValid || prompt.trimmed().isEmpty())
                  return Reply::error(422, QStringLiteral("prompt fehlt"));
              const QString kind = line_after(prompt, QStringLiteral("Typ des Briefes:"));
              QString points = line_after(prompt, QStringLiteral("Wichtige Informationen:"));
              const bool addressee = prompt.contains(QStringLiteral("EMPFÄNGER-ANREDE"));
              // The three values go into a single arg call, so a "%1" within the prompt's own text
              // is not replaced again. A label missing from the prompt just leaves its place
              // empty.
              const QString content =
                  QStringLiteral("Betreff: %1 [Patientenname], geb. [Geburtsdatum]\n\n%2\n\n"
                                 "ich überweise Ihnen die Patientin/den Patienten [Patientenname], geb. "
                                 "[Geburtsdatum], zur weiteren Diagnostik.\n\nAnlass: %3\n\n"
                                 "Für Ihre Mühe danke ich Ihnen.\n\nMit freundlichen kollegialen Grüßen\n\n[Arztname]")
                      .arg(kind, addressee ? QStringLiteral("Sehr geehrte/r [Name],")
                                           : QStringLiteral("Sehr geehrte Kolleginnen und Kollegen,"),
                           points);
              return Reply::json(QJsonObject{{"success", true}, {"content", content}});
          }).requireAuth();
    server.on("POST", "ai/transcribe", [](const RecordedRequest& req) {
              const test::MultipartPart* file = req.part("file");
              // The type is compared literally, so "audio/wav" with a parameter behind it is
              // refused too.
              if (!file || file->contentType != "audio/wav")
                  return Reply::error(422, QStringLiteral("Datei fehlt"));
              if (file->data.size() > 40 * 1024 * 1024)
                  return Reply::error(413, QStringLiteral("Aufnahme zu lang"));
              // Silence is a normal answer with empty text, not an error. The language is the one
              // sent along, else de-DE.
              return Reply::json(QJsonObject{{"text", holds_sound(file->data) ? demoTranscript() : QString()},
                                             {"language", req.part("language") ? QString::fromUtf8(req.part("language")->data)
                                                                                : QStringLiteral("de-DE")}});
          }).requireAuth();
}

} // namespace quendal::demo
