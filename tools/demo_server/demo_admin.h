#pragma once

#include "tests/support/fakeserver.h"

#include <QHash>
#include <QJsonArray>
#include <QList>

#include <functional>

namespace quendal::demo {

// The demo's colour tags live with the documents they are assigned to; the
// administration's routes reach them only under the demo's lock.
struct AdminDemoHooks {
    // Runs fn with the tag list and the assignments ("<item type>/<id>" -> tag ids).
    std::function<void(const std::function<void(QJsonArray&, QHash<QString, QList<int>>&)>&)> with_tags;
};

// The administration pages' routes: "patient-groups[/<id>]" (kept, the
// home-visit planning's "Seniorenheim Am Park" as id 1), the writes of
// "color-tags[/<id>]" (a deleted tag leaves its items), the access log
// "admin/access-log" (filters, paging, newest first), its export as CSV and
// its retention "admin/access-log/settings", and "admin/health-check".
// Administrators only, except patient groups and colour tags.
void addAdminRoutes(test::FakeServer& server, AdminDemoHooks hooks);

} // namespace quendal::demo
