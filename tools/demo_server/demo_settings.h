#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QJsonObject>

#include <functional>

namespace quendal::demo {

// Where the settings pages' records live in the demo: the practice record
// and the users stay with the demo's own state, so the letterhead and the
// user list see what a page saved.
struct SettingsDemoHooks {
    std::function<QJsonObject()> practice;
    std::function<void(const QJsonObject&)> set_practice;
    std::function<QJsonArray()> users;
    std::function<void(const QJsonArray&)> set_users;
};

// The pages' routes: "username/<name>" (GET) and "username/<id>" (PATCH,
// the own record or an administrator; a password is taken, never kept or
// answered), "settings/praxis/1" (GET, PATCH) and "settings/praxis" (POST),
// both administrators only, "system-settings/<key>" (GET, PUT by
// administrators) and the chat templates "chatchoose/" (GET) and
// "chatchoose" (POST, a list of texts or nulls).
void addSettingsPageRoutes(test::FakeServer& server, SettingsDemoHooks hooks);

} // namespace quendal::demo
