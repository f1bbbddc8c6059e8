#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>

#include <functional>

namespace quendal::demo {

// The demo's fax and voicemail settings and recorded calls: "fax/config"
// keeps what is saved (credentials only as "..._set" flags), the settings'
// part of "fax/status" (returned; the fax routes serve it with their queue),
// the greeting (real WAV, an upload replaces it, DELETE answers 204), the
// voice preview and the recordings of the voicemail tasks as real audio.
std::function<QJsonObject()> addVoicemailRoutes(test::FakeServer& server);

// "voicemails" (`days`, default 14): the recorded calls of that many days
// with their task and its status (`task_status`; none once the task is gone).
void addVoicemailList(test::FakeServer& server, std::function<QString(qint64 task)> task_status);

} // namespace quendal::demo
