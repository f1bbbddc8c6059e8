#pragma once
// What the update dialog shows, without widgets: its palette, which card a
// decision gets, the download's percentages, the start-up decision and the
// quiet version check.

#include "administration/update/update_records.h"

#include <QString>

#include <optional>
#include <utility>

namespace quendal::update {

// The dialog's colours, chosen once from the desktop's appearance.
struct ColorScheme {
    QString bg_color;
    QString card_bg;
    QString header_gradient_start;
    QString header_gradient_end;
    QString text_color;
    QString text_secondary;
    QString text_muted;
    QString border_color;
    QString button_gradient_start;
    QString button_gradient_end;
    QString button_hover_start;
    QString button_hover_end;
    QString success_color;
    QString success_bg;
    QString warning_color;
    QString error_color;
    QString progress_bg;
    QString progress_gradient_start;
    QString progress_gradient_end;
    QString shadow_color;
    QString accent_color;

    static ColorScheme light();
    static ColorScheme dark();
    // The one of the current appearance (core/shell/appearance.h).
    static ColorScheme from_appearance();
};

// Which card the dialog shows and with which texts.
struct Card {
    bool update_card = false; // else the up-to-date card
    bool held_back = false;   // the release is newer than the local version: "i" badge
    bool in_place = false;    // the update card installs in place (else the disk image)
    bool required = false;
    QString local;            // the running version
    QString offered;          // the release's version, empty without one
    QString message;          // the up-to-date card's sentence
    QString required_line;    // the bold line under it, empty unless required
    QString notes;            // the update card's release notes (plain text)
    QString log_line;         // a line for the update log, empty for none
};

// `in_place` is the engine's answer (can_install_in_place); `disk_image`
// whether this system can install a disk image by hand (macOS tool set).
Card card_for(const Decision& d, const std::pair<bool, QString>& in_place, bool disk_image);

// Whether the start-up shows the dialog for this decision: an offered
// release only when this system can install it (in place, or a disk image
// by hand); without an offer only when the practice server requires a
// newer client.
bool offer_at_startup(const Decision& d, const std::pair<bool, QString>& in_place, bool disk_image);

// The bar's values in units of 1024 bytes, rounded down.
int kib(qint64 bytes);

// "Download läuft... <n>%": a percentage is shown when it differs from the
// last one shown and is at least 5 points above it, or has reached 99.
class ProgressRule {
public:
    // The whole percentage of value/maximum; nothing while the maximum is 0.
    static std::optional<int> percent(qint64 value, qint64 maximum);
    // The percentage to show now, or nothing.
    std::optional<int> next(qint64 value, qint64 maximum);
    void reset() { last_ = -1; }

private:
    int last_ = -1;
};

// The check for this client against the configured practice server, reusing
// `release` when its channel is the server's; nothing on any failure (logged
// as "Update-Prüfung beim Start: <error>").
std::optional<Decision> startup_decision(const std::optional<Release>& release = std::nullopt);
// The console line of the start-up: "Update: <version or -> (erforderlich: ja|nein)".
QString startup_line(const Decision& d);

// (true, offered version) when an update with a release is offered, else
// (false, local version).
std::pair<bool, QString> check_version_silent();

class VersionChecker {
public:
    std::pair<bool, QString> check_for_updates() const { return check_version_silent(); }
};

} // namespace quendal::update
