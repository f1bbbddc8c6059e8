#pragma once

#include "core/net/servcon.h"

#include <QString>
#include <QStringList>

namespace quendal::servcon {

// GET "patients/<patnum>/timeline" with `limit`, `kinds` joined by ","
// (only when given) and `since` (only when given), 40 s: the answer object
// or an ErrorReply.
ApiReply patient_timeline(qint64 patnum, const QStringList& kinds = {}, const QString& since = {}, int limit = 500);

} // namespace quendal::servcon
