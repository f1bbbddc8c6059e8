#pragma once

#include <QString>

namespace quendal {

// The product's display name, put in for "{app}" in every user-visible text.
inline constexpr const char* APP_NAME = "Kalvoria";
inline constexpr const char* TECHNICAL_NAME = "Quendal";
inline constexpr const char* APP_PLACEHOLDER = "{app}";

// Puts the display name in for "{app}".
QString brand(QString text);

} // namespace quendal
