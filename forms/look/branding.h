#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

// The look of an online form: the practice-wide look on the server and the
// rules that resolve a form's colours and logo from it (the online form
// gateway applies the same rules).
namespace quendal::forms {

inline constexpr const char* LEGACY_PRIMARY = "#667eea";
inline constexpr const char* LEGACY_SECONDARY = "#764ba2";
inline constexpr const char* TEXT_DARK = "#1f2328";
inline constexpr const char* TEXT_LIGHT = "#ffffff";

// A colour text that, trimmed, is "#" and six hex digits, in lower case;
// empty for anything else.
QString valid_color(const QJsonValue& value);

// True when own_colors is true, or a valid primary_color other than
// "#667eea", or a valid secondary_color other than "#764ba2", is set.
bool form_has_own_colors(const QJsonValue& branding);

// The look a form shows: {primary_color, secondary_color, logo,
// logo_is_praxis, own_colors}. Without `praxis` the practice look comes
// from praxis_branding_load().
QJsonObject effective_branding(const QJsonValue& form_branding, const std::optional<QJsonObject>& praxis = std::nullopt);

// "#1f2328" or "#ffffff" for text on a gradient of these colours (invalid
// ones are left out).
QString readable_text_on(const QStringList& colors);

// GET "forms/branding" (5 s, quiet on a 401), cached for 60 s on the
// client's clock unless `force`. A 200 with a JSON object makes the look
// available; anything else gives an empty look that is not available.
// Either result is cached. Blocking: on a worker (windows use
// PraxisLookRead).
QJsonObject praxis_branding_load(bool force = false);

// One reading of the practice look. `failure` is the German reason when no
// usable answer came (no answer in time, a server error, a page that is no
// JSON): the look is then unknown, not merely not set.
struct PraxisLook {
    QJsonObject look;
    bool available = false;
    QString failure;
    bool failed() const { return !failure.isEmpty(); }
};
// praxis_branding_load with what it came to. Blocking.
PraxisLook praxis_branding_read(bool force = false);
// The cached reading while it is fresh; no request.
std::optional<PraxisLook> praxis_branding_cached();
// Whether the last load or save reached a server that knows the look.
bool praxis_branding_available();
// After a successful save: the server's answer becomes the cached look.
void praxis_branding_replace_cache(const QJsonObject& look);
// Forgets the cache (tests).
void reset_praxis_branding();

// A logo or picture source as a pixmap scaled into `box` keeping its
// proportions (an empty box: its own size). A data URL is decoded (the
// Base64 after the first comma); an address starting with "http" is never
// fetched; anything else is read as a local picture file (regular files
// only). A null pixmap when it cannot be shown.
QPixmap display_image(const QString& source, const QSize& box = QSize());
// The same source as a picture (vector pictures drawn for `box`); null when
// it cannot be shown.
QImage read_image(const QString& source, const QSize& box = QSize());

} // namespace quendal::forms
