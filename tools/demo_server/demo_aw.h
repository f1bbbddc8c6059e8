#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The KBV exchange interface of the demo practice: info, export list, one
// export job that ends at its first status read, the finished ZIP.
void addAwRoutes(test::FakeServer& server);

} // namespace quendal::demo
