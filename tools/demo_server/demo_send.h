#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>

#include <functional>

namespace quendal::demo {

// The routes of the send windows the rest of the demo does not serve: the
// mail relay "email/email" (a recipient with "@" is sent and kept, anything
// else is refused as the relay refuses it), "roles" (the role names of the
// demo users) and the user search "usr/<text>". `users` answers the demo
// users as they are at the time of the request.
void addSendRoutes(test::FakeServer& server, std::function<QJsonArray()> users);

} // namespace quendal::demo
