#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo practice's vaccination records: the vaccine catalogue, seeded
// vaccinations of two patients with one entry to check, suggestions that
// can become reminders or be hidden, and scans. An uploaded image (or an
// archive document given to evaluate) waits, is read over the next reads of
// the overview and then brings its entries, as the server's reader would.
void addVaccinationRoutes(test::FakeServer& server);

} // namespace quendal::demo
