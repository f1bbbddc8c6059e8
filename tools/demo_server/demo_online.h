#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo's online reception and SMS route: "settings/online-reception"
// (topics, forms, codes and page address; a PUT by an administrator keeps
// what is sent, keys left out stay), the online requests behind tasks 503
// (SMS and e-mail) and 504 (no way back) with their replies, and the SMS
// service ("proxy/sms/status", activate, deactivate, "proxy/sms").
void addOnlineRoutes(test::FakeServer& server);

} // namespace quendal::demo
