#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QString>

#include <functional>

namespace quendal::demo {

// The demo's access rules in one table, asked before any route: a write
// (POST, PUT, PATCH, DELETE) to a practice-wide setting or an administration
// route by a logged-in user who is not an administrator answers 403. A
// request without a valid token goes on to its route (401 there, or the
// first-run routes that need none), and so does every request while the
// practice has no users yet (the first-run routes guard themselves).
// The test switch of demo_testseam.h is asked first.
void addAccessRules(test::FakeServer& server, std::function<QJsonArray()> users);

// Whether the table reserves this write for administrators (path without
// the leading "/").
bool adminOnlyWrite(const QString& method, const QString& path);

} // namespace quendal::demo
