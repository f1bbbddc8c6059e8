#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// What the dashboard reads beyond the other families' routes: the form
// alerts ("forms/alerts", `unresolved_only` honoured), the AI budget and
// the server-update overview, seeded relative to today (the backup history
// is the backup page's).
void addDashboardRoutes(test::FakeServer& server);

} // namespace quendal::demo
