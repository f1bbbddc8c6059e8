/*
 * Turns an update decision into plain data for display: palettes, a card with its texts, progress
 * numbers and log lines. The start-up path runs startup_decision first, then offer_at_startup,
 * which asks card_for, so the start-up and the card follow one rule on what can be installed here.
 * Errors thrown by the check end in the log and reach callers as an empty result or the local
 * version. The one state kept between calls is the last percentage in ProgressRule.
 */
#include "administration/update_ui/update_rules.h"

#include "administration/update/update_check.h"
#include "core/console.h"
#include "core/i18n/i18n.h"
#include "core/session/config.h"
#include "core/shell/appearance.h"

#include <algorithm>
#include <limits>

namespace quendal::update {
namespace {

// The markers are filled one after the other, so a "{1}" inside the first value would be replaced
// as well. Without a second value, "{1}" becomes empty.
QString update_rules_fill(QString text, const QString& a, const QString& b = {})
{
    text.replace(QStringLiteral("{0}"), a);
    return text.replace(QStringLiteral("{1}"), b);
}

} // namespace

ColorScheme ColorScheme::light()
{
    ColorScheme c;
    c.bg_color = QStringLiteral("rgb(242, 242, 247)");
    c.card_bg = QStringLiteral("rgb(255, 255, 255)");
    c.header_gradient_start = QStringLiteral("rgb(255, 255, 255)");
    c.header_gradient_end = QStringLiteral("rgb(250, 250, 250)");
    c.text_color = QStringLiteral("rgb(0, 0, 0)");
    c.text_secondary = QStringLiteral("rgb(60, 60, 67)");
    c.text_muted = QStringLiteral("rgb(142, 142, 147)");
    c.border_color = QStringLiteral("rgba(60, 60, 67, 0.15)");
    c.button_gradient_start = QStringLiteral("rgb(90, 90, 95)");
    c.button_gradient_end = QStringLiteral("rgb(70, 70, 75)");
    c.button_hover_start = QStringLiteral("rgb(110, 110, 115)");
    c.button_hover_end = QStringLiteral("rgb(90, 90, 95)");
    c.success_color = QStringLiteral("rgb(52, 199, 89)");
    c.success_bg = QStringLiteral("rgba(52, 199, 89, 0.1)");
    c.warning_color = QStringLiteral("rgb(255, 204, 0)");
    c.error_color = QStringLiteral("rgb(255, 59, 48)");
    c.progress_bg = QStringLiteral("rgb(229, 229, 234)");
    c.progress_gradient_start = QStringLiteral("rgb(90, 90, 95)");
    c.progress_gradient_end = QStringLiteral("rgb(110, 110, 115)");
    c.shadow_color = QStringLiteral("rgba(0, 0, 0, 0.1)");
    c.accent_color = QStringLiteral("rgb(100, 100, 105)");
    return c;
}

ColorScheme ColorScheme::dark()
{
    // Starting from the light palette keeps every field filled. The muted text, the button
    // gradients with their hover colours and the progress gradient are not set below, so both
    // palettes share them; changing one in light() changes the dark look too.
    ColorScheme c = light();
    c.bg_color = QStringLiteral("rgb(28, 28, 30)");
    c.card_bg = QStringLiteral("rgb(44, 44, 46)");
    c.header_gradient_start = QStringLiteral("rgb(58, 58, 60)");
    c.header_gradient_end = QStringLiteral("rgb(44, 44, 46)");
    c.text_color = QStringLiteral("rgb(255, 255, 255)");
    c.text_secondary = QStringLiteral("rgb(174, 174, 178)");
    c.border_color = QStringLiteral("rgba(84, 84, 88, 0.6)");
    c.success_color = QStringLiteral("rgb(100, 210, 120)");
    c.success_bg = QStringLiteral("rgba(100, 210, 120, 0.15)");
    c.warning_color = QStringLiteral("rgb(255, 214, 10)");
    c.error_color = QStringLiteral("rgb(255, 69, 58)");
    c.progress_bg = QStringLiteral("rgb(28, 28, 30)");
    c.shadow_color = QStringLiteral("rgba(0, 0, 0, 0.3)");
    c.accent_color = QStringLiteral("rgb(120, 120, 125)");
    return c;
}

ColorScheme ColorScheme::from_appearance()
{
    return appearance::is_dark() ? dark() : light();
}

// An offer becomes the update card if the app can be replaced in place, or if the release has a
// disk image and this system can use one. Otherwise the up-to-date card is filled, with a sentence
// that explains why.
Card card_for(const Decision& d, const std::pair<bool, QString>& in_place, bool disk_image)
{
    Card c;
    c.local = d.local;
    c.required = d.required;
    QString message = d.message;
    const std::optional<Release>& rel = d.release;
    // An offer without a release counts as no offer, as there would be no version or notes to
    // show.
    bool available = d.offer && rel.has_value();
    if (available) {
        c.offered = rel->version;
        c.in_place = in_place.first;
        if (!in_place.first) {
            c.log_line = QStringLiteral("Kein Austausch der App (%1), DMG-Weg").arg(in_place.second);
            // Neither way works, so the offer is withdrawn and the sentence names the version and
            // the engine's reason. The version in offered and the log line stay set even though
            // the other card is shown.
            if (!(rel->dmg && disk_image)) {
                available = false;
                message = update_rules_fill(quendal::tr("Version {0} ist verfügbar, kann hier aber nicht automatisch installiert werden ({1})."),
                               rel->version, in_place.second);
            }
        }
    }
    c.update_card = available;
    if (available) {
        c.notes = rel->notes;
        return c;
    }
    c.in_place = false;
    // Reached without an update card only. With local 2.0 and a release 2.1 that is not offered or
    // not installable here, this is true; without a release it is false.
    c.held_back = rel && is_newer(rel->version, d.local);
    c.message = message.isEmpty() ? quendal::tr("Sie nutzen die neueste Version von {app}") : message;
    if (d.required)
        c.required_line = update_rules_fill(quendal::tr("Ihr Praxis-Server erwartet {app} ab Version {0}. Bitte wenden Sie sich an Ihren Administrator."),
                               d.server.client_min.value_or(QString()));
    return c;
}

// With an offered release the card alone decides; the required flag counts only when there is no
// such release.
bool offer_at_startup(const Decision& d, const std::pair<bool, QString>& in_place, bool disk_image)
{
    if (d.offer && d.release)
        return card_for(d, in_place, disk_image).update_card;
    return d.required;
}

// 1536 bytes give 1, and zero or negative sizes give 0. The cap keeps a huge size from overflowing
// the int.
int kib(qint64 bytes)
{
    if (bytes <= 0)
        return 0;
    return int(std::min<qint64>(bytes / 1024, std::numeric_limits<int>::max()));
}

std::optional<int> ProgressRule::percent(qint64 value, qint64 maximum)
{
    if (maximum <= 0)
        return std::nullopt;
    // The value is clamped first, so the result stays within 0 to 100 even if more arrives than
    // announced. Multiplying before dividing keeps the fraction: 512 of 2048 gives 51200 / 2048 =
    // 25.
    return int(std::clamp<qint64>(value, 0, maximum) * 100 / maximum);
}

std::optional<int> ProgressRule::next(qint64 value, qint64 maximum)
{
    const std::optional<int> p = percent(value, maximum);
    // Starting from -1, 3 is held back (3 < 4) and 4 is the first value shown; the next is 9 or
    // more. From 99 on the step of 5 no longer applies, so 97 can be followed by 99 and then 100.
    if (!p || *p == last_ || (*p < last_ + 5 && *p < 99))
        return std::nullopt;
    last_ = *p;
    return p;
}

std::optional<Decision> startup_decision(const std::optional<Release>& release)
{
    try {
        return check(config::version(), config::base_url(), release);
    } catch (...) {
        log(QStringLiteral("Update-Prüfung beim Start: ") + what_of_current());
        return std::nullopt;
    }
}

QString startup_line(const Decision& d)
{
    // Both values go into one arg call, so a percent sign in the version is not taken for a
    // marker.
    return QStringLiteral("Update: %1 (erforderlich: %2)")
        .arg(d.release ? d.release->version : QStringLiteral("-"),
             d.required ? QStringLiteral("ja") : QStringLiteral("nein"));
}

// No offer and a failed check give the same result, so a caller can tell them apart only by the
// log.
std::pair<bool, QString> check_version_silent()
{
    const QString local = config::version();
    try {
        const Decision d = check(local, config::base_url());
        if (d.offer && d.release)
            return {true, d.release->version};
    } catch (...) {
        log(QStringLiteral("Update-Prüfung: ") + what_of_current());
    }
    return {false, local};
}

} // namespace quendal::update
