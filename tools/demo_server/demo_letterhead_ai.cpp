/*
 * Answers two letterhead AI requests with fixed layouts filled from the practice record; no model
 * is asked. Both handlers build their letterheads through the same helper, which combines practice
 * data, a doctor's name and one row of a style table. The upload route always uses the first row
 * and reshapes the result, while the design route returns the first n rows. Each handler holds its
 * own copy of the practice record and only reads it, so no lock is needed.
 */
#include "tools/demo_server/demo_letterhead_ai.h"

#include <QJsonArray>

#include <algorithm>

namespace quendal::demo {

using test::FakeServer;
using test::RecordedRequest;
using test::Reply;

namespace {

struct Style {
    const char *name;
    const char *color;
    const char *align;
};

// The design route clamps its count to the length of this table, so adding or removing a row means
// changing that upper bound too. The first row also serves the upload route.
const Style kStyles[4] = {
    {"Klassisch zentriert", "#000000", "center"},
    {"Modern blau", "#1f4e79", "left"},
    {"Warm grün", "#2e7d32", "right"},
    {"Ruhig grau", "#555555", "center"},
};

// Every practice field and the doctor's name are escaped before insertion; colour and alignment
// come from the style table and go in as they are. An empty doctor leaves an empty second
// paragraph in the header.
QJsonObject parts(const QJsonObject &practice, const QString &doctor, const Style &style)
{
    const QString name = practice.value(QStringLiteral("name")).toString().toHtmlEscaped();
    const QString street = practice.value(QStringLiteral("street")).toString().toHtmlEscaped();
    const QString town = (practice.value(QStringLiteral("plz")).toString() + QLatin1Char(' ') +
                          practice.value(QStringLiteral("location")).toString())
                             .toHtmlEscaped();
    const QString phone = practice.value(QStringLiteral("phone")).toString().toHtmlEscaped();
    const QString color = QLatin1String(style.color);
    const QString align = QLatin1String(style.align);
    const QString header =
        QStringLiteral("<p align=\"%1\" style=\"font-size:16pt; font-weight:bold; color:%2;\">%3</p>"
                       "<p align=\"%1\" style=\"font-size:10pt;\">%4</p>"
                       "<p align=\"%1\" style=\"font-size:9pt;\">%5 · %6 · Telefon %7</p>")
            .arg(align, color, name, doctor.toHtmlEscaped(), street, town, phone);
    const QString footer = QStringLiteral("<p align=\"center\" style=\"font-size:8pt; color:%1;\">%2 · %3 · %4 · "
                                          "Seite {{SEITE}} von {{SEITEN}}</p>")
                               .arg(color, name, street, town);
    // The page placeholders carry no percent marker, so arg() leaves them in the text, here as in
    // the footer.
    const QString followup =
        QStringLiteral("<p style=\"font-size:9pt; color:%1;\">%2 · Seite {{SEITE}} von {{SEITEN}}</p>").arg(color, name);
    return QJsonObject{{QStringLiteral("name"), QLatin1String(style.name)},
                       {QStringLiteral("header_html"), header},
                       {QStringLiteral("footer_html"), footer},
                       {QStringLiteral("followup_html"), followup},
                       {QStringLiteral("accent_color"), color}};
}

} // namespace

void addLetterheadAiRoutes(FakeServer &server, const QJsonObject &practice)
{
    server.on(QStringLiteral("POST"), QStringLiteral("letterhead/ai/from-file"), [practice](const RecordedRequest &req) {
              const test::MultipartPart *file = req.part(QStringLiteral("file"));
              // The file has to be present and not empty, but its content does not influence the
              // answer.
              if (!file || file->size == 0)
                  return Reply::error(422, QStringLiteral("Keine Datei erhalten"));
              const test::MultipartPart *doctor = req.part(QStringLiteral("doctor"));
              // The doctor part is optional: without it an empty name is used. What parts()
              // returns is then adapted to this route, losing the style name and gaining logo,
              // route and note.
              QJsonObject answer = parts(practice, doctor ? QString::fromUtf8(doctor->data) : QString(), kStyles[0]);
              answer.remove(QStringLiteral("name"));
              answer.insert(QStringLiteral("logo"), false);
              answer.insert(QStringLiteral("route"), QStringLiteral("local"));
              answer.insert(QStringLiteral("note"),
                            QStringLiteral("Bitte Sprechzeiten und Bankverbindung in der Fußzeile prüfen."));
              return Reply::json(answer);
          })
        .requireAuth();

    server.on(QStringLiteral("POST"), QStringLiteral("letterhead/ai/design"), [practice](const RecordedRequest &req) {
              if (!req.jsonValid || !req.json.isObject())
                  return Reply::error(422, QStringLiteral("Invalid body"));
              const QJsonObject body = req.jsonObject();
              // A missing n, or one that is no whole number, counts as 3, and the result is held
              // within 1 to 4: 0 gives one design, 9 gives four. This keeps the index into kStyles
              // in range.
              const int n = std::clamp(body.value(QStringLiteral("n")).toInt(3), 1, 4);
              const QString doctor = body.value(QStringLiteral("doctor")).toString();
              QJsonArray designs;
              for (int i = 0; i < n; ++i)
                  designs.append(parts(practice, doctor, kStyles[i]));
              return Reply::json(QJsonObject{{QStringLiteral("designs"), designs},
                                             {QStringLiteral("route"), QStringLiteral("local")}});
          })
        .requireAuth();
}

} // namespace quendal::demo
