#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// Bug and crash reports: "support/report" (POST) numbers each report from 1;
// a report whose summary equals an earlier one's gets that number and
// `repeat` true. A report without `kind` "bug"/"wish" or with a summary
// outside 3 to 120 characters is refused with 422. The server's version is
// the server update's (demo_serverupdate.h).
void addSupportRoutes(test::FakeServer& server);

} // namespace quendal::demo
