#pragma once

#include "core/net/servcon.h"

#include <QJsonValue>
#include <QString>

namespace quendal::servcon {

// POST "search/documents" with {q, limit} plus patnum, scope ("archive" or
// "inbox") and before_id when given; 40 s.
ApiReply search_documents(const QString& query, const QString& patnum = {}, const QString& scope = {},
                          int limit = 50, const QJsonValue& before_id = QJsonValue());

// POST "patients/<patnum>/ask" with {question}; 300 s.
ApiReply ask_record(const QString& patnum, const QString& question);

// GET "patients/<patnum>/briefing" with ai "true"/"false" and since
// (YYYY-MM-DD) when given; 300 s.
ApiReply get_briefing(const QString& patnum, const QString& since = {}, bool ai = true);

// GET "search/index/status" with patnum when given; 15 s.
ApiReply search_index_status(const QString& patnum = {});

} // namespace quendal::servcon
