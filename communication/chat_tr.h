#pragma once

#include "core/i18n_base.h"

#include <QString>

namespace quendal::chat {

// User-visible texts of the chat, German source texts. One place to hand
// them to the translation catalogue.
inline QString chat_tr(const char* source)
{
    return brand(QString::fromUtf8(source));
}

} // namespace quendal::chat
