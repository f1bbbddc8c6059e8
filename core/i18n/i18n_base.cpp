/*
 * Replaces each placeholder in a text with the display name.
 */
#include "core/i18n/i18n_base.h"

namespace quendal {

QString brand(QString text)
{
    return text.replace(QLatin1String(APP_PLACEHOLDER), QLatin1String(APP_NAME));
}

} // namespace quendal
