#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>

#include <functional>

namespace quendal::demo {

// The demo's task list: "tasks/all", POST "tasks", PATCH and DELETE
// "tasks/<id>" (404 for an unknown id, DELETE answers 204). Seeded with the
// tasks behind the demo's voicemails (501, 502) and online requests (503,
// 504) and two of the practice's own. A task with a patient number gets
// the `patient` record, as the server adds it.
void addTaskRoutes(test::FakeServer& server, std::function<QJsonObject(const QString& patnum)> patient_of);

} // namespace quendal::demo
