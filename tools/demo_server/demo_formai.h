#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The form AI's four endpoints with fixed answers: a generated form, one
// read template, one alert rule and prefill values for the fields sent.
void addFormAiRoutes(test::FakeServer& server);

} // namespace quendal::demo
