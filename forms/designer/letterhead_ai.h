#pragma once

#include "core/net/servcon.h"

#include <QString>

// The server's letterhead AI: reading an old letterhead in and designing new
// ones. Blocking, for worker threads; 300 s each ("letterhead_ai.TIMEOUT"),
// the 401 road once; every failure is an ErrorReply with a German text.
namespace quendal::servcon {

// POST "letterhead/ai/from-file" as multipart: `file` (name, content, MIME
// type by the name) and the field `doctor`.
ApiReply ai_letterhead_from_file(const QString& path, const QString& doctor);

// POST "letterhead/ai/design" with {description, n, logo, doctor}.
ApiReply ai_letterhead_design(const QString& description, int n = 3, const QString& logo = QString(),
                              const QString& doctor = QString());

} // namespace quendal::servcon
