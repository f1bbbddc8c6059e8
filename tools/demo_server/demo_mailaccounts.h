#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>

#include <functional>

namespace quendal::demo {

// The mail account records of the settings pages, kept in memory:
// "settings/usermail/user/<id>" and "settings/usermail/all" (GET),
// "settings/usermail/" (POST), "settings/usermail/<id>" (PATCH, DELETE; the
// owner or an administrator), "settings/praxismail/all" (GET),
// "settings/praxismail/" (POST) and "settings/praxismail/<id>" (PATCH,
// DELETE; administrators), "settings/usergroups/all-with-roles" (GET, the
// groups with their member counts from the users' roles). When the demo's
// mailbox runs (QUENDAL_DEMO_IMAP_PORT, user and password from
// QUENDAL_DEMO_IMAP_USER / _PASSWORD) every user also lists its IMAP
// account (id 1; administrators change it).
void addMailAccountRoutes(test::FakeServer& server, std::function<QJsonArray()> users);

} // namespace quendal::demo
