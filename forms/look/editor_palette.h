#pragma once

#include <QMap>
#include <QString>

// The one palette of the form designer's windows (21 colour roles, light
// or dark by the appearance when a window is built) and their shared style
// sheet. Widgets pick their look through the dynamic property "role":
// card, card_title, hint, primary, danger, ai, badge, error.
namespace quendal::forms {

using EditorPalette = QMap<QString, QString>; // role -> "#rrggbb"

EditorPalette _editor_colors();
EditorPalette _editor_colors(bool dark);

// The style sheet for `palette`. Its check mark and combo arrow ship with
// the program as Qt resources (nothing is written anywhere).
QString _editor_stylesheet_for(const EditorPalette& palette);

// The resource path of the combo arrow in `color` ("#rrggbb"); empty when
// the program ships none in that colour.
QString editor_arrow_image(const QString& color);
QString editor_check_image();

} // namespace quendal::forms
