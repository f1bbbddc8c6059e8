#pragma once

#include "tests/support/fakeserver.h"

namespace quendal::demo {

// The demo's fax and voicemail settings and recorded calls: "fax/config"
// keeps what is saved (credentials only as "..._set" flags), "fax/status",
// the greeting (real WAV, an upload replaces it, DELETE answers 204), the
// voice preview and the recordings of the voicemail tasks as real audio.
void addVoicemailRoutes(test::FakeServer& server);

} // namespace quendal::demo
