#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>

#include <functional>

namespace quendal::demo {

// Where the user administration finds the demo's users (the demo's own
// list, so every other route sees a user created or deleted here).
struct UserAdminDemoHooks {
    std::function<QJsonArray()> users;
    std::function<void(const QJsonArray&)> set_users;
};

// The user administration's routes, writes by administrators only:
// "roles/", "register" (POST: a new user who can log in at once),
// "userid/<id>" (DELETE; never one's own account or the last
// administrator), the task-reminder account "settings/config/task_reminder"
// (GET, POST, PATCH; its accounts are the mail accounts pages'); the permission editor's
// "settings/permissions/roles" (GET) and ".../roles/<role>" (PUT); the user
// groups "settings/usergroups/" (GET), "settings/usergroups" (POST),
// "settings/usergroups/<id>" (PATCH, DELETE answered 204).
void addUserAdminRoutes(test::FakeServer& server, UserAdminDemoHooks hooks);

} // namespace quendal::demo
