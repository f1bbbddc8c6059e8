#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo practice's home visits with the server's rules: ids given on
// creation, every write from the client flagged for the check list, the
// check list paged by offset and limit in the path, DELETE answered 204.
void addHomeVisitRoutes(test::FakeServer& server);

} // namespace quendal::demo
