#pragma once

// The demo practice's one letterhead: GET "letterhead" (with modified and
// modified_by), PUT for the role admin, 403 with a detail for everyone else.

#include "tests/support/fakeserver.h"

#include <QJsonObject>

namespace quendal::demo {

// The seeded letterhead of a practice record.
QJsonObject demoLetterhead(const QJsonObject &practice);

void addLetterheadRoutes(test::FakeServer &server, const QJsonObject &practice);

} // namespace quendal::demo
