#pragma once

// The demo's letterhead AI: POST "letterhead/ai/from-file" (multipart with
// `file` and `doctor`) and "letterhead/ai/design" ({description, n, logo,
// doctor}); both answer letterheads built from the practice record.

#include "tests/support/fakeserver.h"

#include <QJsonObject>

namespace quendal::demo {

void addLetterheadAiRoutes(test::FakeServer &server, const QJsonObject &practice);

} // namespace quendal::demo
