#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// Travel medicine with the server's rules: the country search, the status,
// the evaluation and its PDF (a real one), the saved protocols (ids given on
// creation, the approver taken from the token, only doctors approve) and what
// the patients entered in forms ("patients/<n>/reported"). Needs a
// QGuiApplication (the PDF is rendered once).
void addTravelRoutes(test::FakeServer& server);

} // namespace quendal::demo
