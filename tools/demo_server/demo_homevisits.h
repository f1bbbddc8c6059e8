#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>
#include <QList>

#include <functional>

namespace quendal::demo {

// The demo practice's home visits with the server's rules: ids given on
// creation, every write from the client flagged for the check list, the
// check list paged by offset and limit in the path, DELETE answered 204.
// The answer reads the visits as they are now (the calendar's free times
// and conflicts leave them out).
std::function<QList<QJsonObject>()> addHomeVisitRoutes(test::FakeServer& server);

} // namespace quendal::demo
