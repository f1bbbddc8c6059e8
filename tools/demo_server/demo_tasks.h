#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>

#include <functional>

namespace quendal::demo {

// The status of a task by id ("Offen", "In Bearbeitung", "Erledigt"),
// empty once it is gone.
using TaskStatusOf = std::function<QString(qint64 id)>;

// The demo's task list: "tasks/all" (with `open=true` only open ones, with
// `mine=true` only the caller's: assigned to them, or made by them and
// assigned to nobody), POST "tasks" (made by the caller), PATCH and DELETE
// "tasks/<id>" (404 for an unknown id, DELETE answers 204). Seeded with the
// tasks behind the demo's voicemails (501, 502) and online requests (503,
// 504) and the practice's own, made by and assigned to its doctors and
// assistants. A task with a patient number gets the `patient` record, as
// the server adds it.
TaskStatusOf addTaskRoutes(test::FakeServer& server, std::function<QJsonObject(const QString& patnum)> patient_of);

} // namespace quendal::demo
