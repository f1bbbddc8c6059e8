#pragma once

#include "core/edit/record_edit.h"
#include "core/net/servcon.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

class QTextDocument;

namespace quendal {
class SafeTextDocument;
}

// The practice's letterhead (LetterheadRecord as a QJsonObject: version,
// header_html, footer_html, followup_html, show_kalvoria_credit): server
// first, a local copy per workstation, a short cache; building blocks for
// the designer's templates. Everything here runs on the GUI thread.
namespace quendal::briefpapier {

// The part keys, in this order.
const QStringList& TEILE();

inline constexpr double RAND_OBEN_MM = 20;
inline constexpr double RAND_UNTEN_MM = 20;
inline constexpr double RAND_LINKS_MM = 25;
inline constexpr double RAND_RECHTS_MM = 20;
inline constexpr double FUSS_ABSTAND_MM = 6;  // lower edge of the footer above the sheet's bottom
inline constexpr double FOLGE_ABSTAND_MM = 7; // upper edge of the follow-up header below the top
inline constexpr double LUECKE_MM = 3;        // added when a part reserves its space
inline constexpr int CACHE_SEKUNDEN = 120;
inline constexpr int BILD_BREITE = 600;       // widest image stored in a part

// ---- the record

QJsonObject leer();
// Only the record's keys, each part as text, the flag true unless given.
QJsonObject normalisieren(const QJsonObject& record);
// A part holds an image or visible text.
bool teil_gefuellt(const QString& html);
bool ist_leer(const QJsonObject& record);

// ---- the local copy

// The letterhead folder: that of config::letterhead_file() when it exists,
// else ~/.quendal (created when missing); empty when neither is usable.
QString ordner();
QString lokale_datei();   // briefpapier.json
QString alte_html_datei(); // briefpapier.html
QJsonObject lokal_laden();
// False (and the German reason in why) when a file was not written.
bool lokal_speichern(const QJsonObject& record, QString* why = nullptr);

// ---- the server calls (at most two attempts each: the 401 road between)

// GET "letterhead" (8 s).
servcon::ApiReply get_letterhead();
// PUT "letterhead" (30 s); a refusal for lack of rights carries forbidden true.
servcon::ApiReply save_letterhead(const QJsonObject& record);

// ---- loading and saving

// The letterhead to use, with "quelle" ("server", "lokal", "leer"); never
// fails. Cached for CACHE_SEKUNDEN unless neu. When the server gave no
// answer (none there yet is one), *fehler holds why: the local copy or an
// empty letterhead came in its place. Blocking: on a worker.
QJsonObject laden(bool neu = false, QString* fehler = nullptr);
// The practice's letterhead for the save helper: read again before
// writing (none on the server yet reads as an empty one), written whole by
// PUT with the parts changed laid onto the one read.
edit::Route letterhead_route();
// What a save came to, from the server's answer to the write and whether
// the local copy was written: {ok, server, nur_lokal, lokal, meldung}, lokal
// false (and meldung saying why) when the server has it but the local copy
// was not written. Drops the kept letterhead.
QJsonObject gespeichert(const servcon::ApiReply& answer, bool local_ok, const QString& local_error = QString());
void cache_leeren();

// ---- images

// "data:image/png;base64,…", at most max_breite wide; empty for a null image.
QString bild_zu_data_uri(const QImage& image, int max_breite = BILD_BREITE);
// The image of "data:image/<type>;base64,<data>"; null for anything else.
QImage data_uri_zu_bild(const QString& uri);
// The document's HTML with every registered or data: image embedded as a
// data URI. A source naming a path is never read: it stays as it is.
QString html_mit_bildern(const SafeTextDocument& document);
QString logo_html(const QString& data_uri, int breite = 160);

// ---- building blocks for templates

// name, fach, arzt, strasse, ort, telefon, fax, email, web (trimmed, with
// placeholders where the practice has no value).
QJsonObject praxisdaten();
QString arztname();
// HTML escape of & < > " '.
QString esc(const QString& text);
QString kontakt_zeilen(const QJsonObject& daten, const QString& trenner = QStringLiteral("<br>"));
QString linie_html(const QString& farbe = QStringLiteral("#000000"), double dicke_pt = 1.5, int abstand_px = 8);
QString folgekopf_html(const QJsonObject& daten, const QString& farbe = QStringLiteral("#555555"));
QString fusszeile_html(const QJsonObject& daten, const QString& farbe = QStringLiteral("#555555"),
                       const QString& linien_farbe = QString());
// The six ready-made letterheads {name, beschreibung, header_html,
// footer_html, followup_html}; the practice data is fetched when not given.
QJsonArray vorlagen(const std::optional<QJsonObject>& daten = std::nullopt, const QString& logo = QString());

} // namespace quendal::briefpapier
