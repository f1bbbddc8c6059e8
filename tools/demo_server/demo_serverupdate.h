#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The practice server's own update, for administrators: its version, the
// check, the start (types "full", "migrate", "restart"), the status that
// advances one step per poll with log lines, and the clear of a finished run.
void addServerUpdateRoutes(test::FakeServer& server);

} // namespace quendal::demo
