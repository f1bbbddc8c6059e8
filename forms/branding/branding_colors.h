#pragma once

#include "core/net/servcon.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QRgb>
#include <QString>
#include <QStringList>

// The practice look's save, logo files as data URLs and colour suggestions
// from a picture or from the practice's website.
namespace quendal::forms {

// PUT "forms/branding" (20 s). On success the server's answer, which also
// becomes the cached practice look (available); otherwise a German message.
struct BrandingSave {
    bool ok = false;
    QJsonObject look;
    QString message;
    servcon::ApiReply reply; // the server's answer as it came
};
// PUT forms/branding; blocking, for a worker. A save without answer is
// settled by reading the look again.
BrandingSave praxis_branding_save(const QJsonObject& data);

// A logo file as data URL: SVG bytes unchanged, any other picture scaled
// into max_w × max_h (never enlarged) and stored as PNG. Empty with
// `error` "Die Datei ist kein lesbares Bild." for anything else.
struct LogoFile {
    QString data_url;
    QString error;
    bool ok() const { return error.isEmpty(); }
};
LogoFile image_file_to_data_url(const QString& filename, int max_w = 800, int max_h = 300);

// Colours with their counts, in the order first seen.
using ColorCounts = QList<QPair<QRgb, int>>;

// By falling count (ties keep their order), without grey, white and black
// (HSL saturation < 0.22, lightness > 0.93 or < 0.08) and without colours
// whose summed channel difference to one already taken is below 60; as
// lower-case "#rrggbb", at most `limit`.
QStringList rank_colors(const ColorCounts& counts, int limit);

// Up to `limit` strong colours of a picture (data URL or local path).
QStringList extract_colors_from_image(const QString& source, int limit = 8);

// Every "#" with six or three hex digits not followed by a letter or digit
// and every rgb()/rgba() with three whole numbers (capped at 255) in
// `style`, counted per colour.
ColorCounts count_color_notations(QByteArrayView style);

// What a page holds for the colour search: its style text (style elements
// and attributes), the addresses of its first six style-sheet links (as
// written) and its theme colours ("#rrggbb", first seen first).
struct PageStyles {
    QByteArray style;
    QStringList sheets;
    QStringList theme_colors;
};
PageStyles scan_page(const QByteArray& html);

// Up to `limit` colours of a website: the declared theme colours first, then
// the ranked colours of its style text. `error` is empty on success.
struct WebsiteColors {
    QStringList colors;
    QString error;
};
WebsiteColors extract_colors_from_website(const QString& url, int limit = 10);

inline constexpr qint64 kPageCap = 2000000;
inline constexpr qint64 kSheetCap = 1000000;
inline constexpr int kMaxSheets = 6;

} // namespace quendal::forms
