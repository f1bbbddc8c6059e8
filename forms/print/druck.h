#pragma once

#include "forms/letterhead/briefpapier.h"

#include <QFont>
#include <QJsonObject>
#include <QString>

#include <memory>

class QPrinter;
class QTextDocument;

namespace quendal::briefpapier {

// Body margins in millimetres.
struct Rand {
    double oben = RAND_OBEN_MM;
    double unten = RAND_UNTEN_MM;
    double links = RAND_LINKS_MM;
    double rechts = RAND_RECHTS_MM;
};

// Where the body lies on the sheet, in the printer's device pixels.
struct DruckFlaeche {
    double aufloesung = 0;   // dots per inch
    double breite = 0;       // sheet
    double hoehe = 0;
    double oben = 0, unten = 0, links = 0, rechts = 0;
    double koerper_breite = 0;
    double koerper_hoehe = 0;
    double mm(double pixels) const { return pixels * 25.4 / aufloesung; }
};

// Sets the printer to A4 without page margins and works out the body area:
// a footer or follow-up header pushes the margins out when it needs more room.
DruckFlaeche druck_flaeche(const QTextDocument& brief, QPrinter& printer, const QJsonObject& briefpapier,
                           const Rand& rand = {});

// A footer or follow-up header laid out for the printer: the letter's font,
// no document margin, the placeholders {{SEITE}} and {{SEITEN}} filled in.
std::unique_ptr<QTextDocument> teil_dokument(const QString& html, const QFont& font, QPrinter& printer,
                                             double breite, int seite, int seiten);

// Prints the letter on A4 with the letterhead's footer on every page and its
// follow-up header on pages 2 and on (an empty record prints the bare
// letter); the letter document itself stays unchanged. Returns the number
// of pages. Throws std::runtime_error when the printer cannot be drawn on.
int dokument_drucken(const QTextDocument& brief, QPrinter& printer, const QJsonObject& briefpapier = {},
                     const Rand& rand = {});

// px font sizes are device pixels to a printer; as points (x 0.75) they
// keep their size on paper.
void px_in_punkte(QTextDocument& document);

} // namespace quendal::briefpapier
