#pragma once

// The demo's follow-up calls and AI analysis: tasks from suggestions,
// dismissing them, the open suggestions, the AI status and a canned analysis
// that the demo stores like the real server.

#include "tests/support/fakeserver.h"

#include <QHash>
#include <QJsonObject>

#include <functional>

namespace quendal::demo {

// Runs a function on the demo's documents (by file name) under its lock.
using DocumentAccess = std::function<void(const std::function<void(QHash<QString, QJsonObject> &)> &)>;

void addAnalysisRoutes(test::FakeServer &server, DocumentAccess documents);

} // namespace quendal::demo
