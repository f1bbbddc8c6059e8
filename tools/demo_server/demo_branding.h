#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The practice look of the online forms: GET and PUT "forms/branding"
// (administrators only may change it). Registered after the form routes,
// whose read-only look it takes over.
void addBrandingRoutes(test::FakeServer& server);

} // namespace quendal::demo
