#pragma once

#include "tests/support/fakeserver.h"

#include <QString>

namespace quendal::demo {

// The update server beside the practice server: under "quendal/" the signed
// manifest of a release 2.2.0 (a real signed bundle as its package), the
// version file of the older road, and the practice server's "client-update"
// policy. The signing key is the private key file named by
// QUENDAL_DEMO_UPDATE_KEY (the build makes one), else one made when the
// routes are added; the client trusts it only when told
// (demoUpdatePublicKey).
void addUpdateRoutes(test::FakeServer& server);

// Base64 of the demo's public release key (empty before addUpdateRoutes).
QString demoUpdatePublicKey();

} // namespace quendal::demo
