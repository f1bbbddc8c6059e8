#pragma once

#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_submissions.h"

#include <QString>

namespace quendal::demo {

// The demo practice's forms: categories, forms (one with a block whose
// second field depends on its first), building blocks and an answer
// preset, practice details and the practice look, with the server's rules
// (ids given on creation, DELETE answers {"ok": true}).
//
// Online links: "forms/tokens" makes a token for a form (valid
// `expires_days`, used up after `max_uses` sendings when given), delivery
// only for a known token and recipient. The form gateway is a second
// loopback listener beside the server: port 8080 where the client's
// gateway rule looks for it when the server has a fixed port, else a free
// port, and then the token's answer names it in `form_url`. "GET /" answers
// the gateway probe; "GET form/<id>?token=…" a page to fill in; its POST
// (form-encoded, as the page sends it) checks the token and the required
// fields and files the answers through `file_submission`.
void addFormRoutes(test::FakeServer& server, SubmissionSink file_submission = {});

// The form gateway of a server seeded by addFormRoutes ("http://host:port",
// no trailing "/"); empty when none runs.
QString formGatewayUrl(const test::FakeServer& server);

} // namespace quendal::demo
