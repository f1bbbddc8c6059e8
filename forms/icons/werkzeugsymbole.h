#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

namespace quendal {

// The tool-bar icon for a freedesktop icon name: our own line drawing in the
// colours of the light or dark appearance, else the platform's theme icon,
// else a drawn character. Built once per name and appearance.
QIcon werkzeug_symbol(const QString& name);

namespace werkzeugsymbole {

// The names with a drawing of their own.
QStringList namen();
// Tests: drop the built icons; make SVG rendering fail as without SVG support.
void cache_leeren();
void svg_ausfall_fuer_tests(bool on);

} // namespace werkzeugsymbole
} // namespace quendal
