/*
 * Replaces each literal "{app}" in a text with the display name.
 */
#include "core/i18n_base.h"

namespace quendal {

QString brand(QString text)
{
    return text.replace(QStringLiteral("{app}"), QLatin1String(APP_NAME));
}

} // namespace quendal
