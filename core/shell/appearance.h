#pragma once

#include <QString>

#include <optional>

namespace quendal::appearance {

enum class Theme { Light, Dark };

// The desktop's light or dark appearance: the portal's colour-scheme
// setting over the session bus, else the lightness of the window palette.
Theme current();
bool is_dark();
// "light" or "dark", the name of the matching icon folder under img/.
QString theme_name();
// Path of an image of the current theme, "img/<theme>/<name>".
QString themed_image(const QString& name);

// Tests and the settings fix the appearance here; std::nullopt asks the desktop again.
void set_override(std::optional<Theme> theme);

}  // namespace quendal::appearance
