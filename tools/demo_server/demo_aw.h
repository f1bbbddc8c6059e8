#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The KBV exchange interface of the demo practice: info, export list, one
// export job that ends at its first status read, the finished ZIP; on the
// import side one foreign export on the server, uploads (hashed, not kept),
// check, import and undo as jobs like the export, the two reports and the
// history.
void addAwRoutes(test::FakeServer& server);

} // namespace quendal::demo
