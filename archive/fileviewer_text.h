#pragma once

#include "core/i18n_base.h"

#include <QString>

namespace quendal::fileviewer {

// Every user-visible text of the viewer passes through here, so the
// translation hooks in at one place.
inline QString ui_text(const char* source)
{
    return brand(QString::fromUtf8(source));
}

} // namespace quendal::fileviewer
