#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>

namespace quendal::demo {

// The address book over the seeded German contacts: list and search
// ("contacts/", "contactssearch/<text>"), one contact ("cont/<id>"), create,
// change and delete ("contact/", "contact/<id>"), the duplicate check
// ("contacts/matches") and a business-card reading ("contacts/extract") with
// a fixed answer.
void addContactRoutes(test::FakeServer& server, const QJsonArray& seeds);

} // namespace quendal::demo
