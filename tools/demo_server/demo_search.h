#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>

namespace quendal::demo {

// What the search routes read from the demo practice, each call under the
// demo's own lock.
struct SearchSource {
    std::function<QList<QJsonObject>()> documents;            // every document, as stored
    std::function<QJsonObject(const QString& patnum)> patient; // empty when unknown
    std::function<QList<QJsonObject>(const QString& patnum)> entries; // record-card entries and notes, with "kind"
};

// Full-text search over the documents' metadata and summaries (all words,
// parts of words, any case; highlight ranges in code points; ten documents
// per call, continued by next_before_id), the record questions and the
// overview with sources pointing at the documents, and the index status.
void addSearchRoutes(test::FakeServer& server, SearchSource source);

} // namespace quendal::demo
