#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo practice's forms: categories, forms (one with a block whose
// second field depends on its first), building blocks and an answer
// preset, practice details and the practice look, with the server's rules
// (ids given on creation, DELETE answers {"ok": true}).
void addFormRoutes(test::FakeServer& server);

} // namespace quendal::demo
