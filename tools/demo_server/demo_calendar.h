#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo practice's free-slot search: from the asked day, the next free
// times of the chosen calendar on weekdays (office hours 08:00–12:00, home
// visits 12:00–14:00), at most `limit`, in steps of the asked duration; a
// patient search in the last two weeks of a quarter starts in the next one
// unless `ignore_quarter` is "true".
void addCalendarRoutes(test::FakeServer& server);

} // namespace quendal::demo
