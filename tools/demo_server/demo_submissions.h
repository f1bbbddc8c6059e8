#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo practice's filled-in online forms: two of Anna Müller (1001),
// one of Klaus Schmidt (1002), two without a patient; their PDF copies as
// hex text, delete and assign with the server's rules (unknown id: 404;
// DELETE answers {"ok": true}). Needs a QGuiApplication (the
// PDFs and the signature are drawn when the routes are added).
void addSubmissionRoutes(test::FakeServer& server);

} // namespace quendal::demo
