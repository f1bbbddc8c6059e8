#pragma once

#include "tests/support/fakeserver.h"

#include <functional>

namespace quendal::demo {

// The demo's online reception and SMS route: "settings/online-reception"
// (topics, forms, codes and page address; a PUT by an administrator keeps
// what is sent, keys left out stay), the online requests behind tasks 503
// (SMS and e-mail) and 504 (no way back) with their replies, and the SMS
// service ("proxy/sms/status", activate, deactivate, "proxy/sms").
// "online-requests" (`days`, default 14) lists the requests received in that
// many days with their task's status (`task_status`; a request whose task
// is gone has none).
void addOnlineRoutes(test::FakeServer& server, std::function<QString(qint64 task)> task_status = {});

} // namespace quendal::demo
