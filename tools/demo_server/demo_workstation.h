#pragma once

#include "tests/support/fakeserver.h"

#include <QJsonObject>

namespace quendal::demo {

// The workstation records and the remote-access service of the demo.
// "settings/system/<uuid>" (GET) answers the record kept for that
// workstation, else `station` with the uuid filled in; "settings/system"
// (POST) keeps a record by its `uuid`, "settings/system/<uuid>" (PATCH)
// merges what is sent into it. "remote-access/status" (GET),
// "remote-access/devices" (GET the list; POST signs the request with the
// demo's own CA and lists the device), "remote-access/devices/renew" and
// "remote-access/devices/<id>/revoke" (POST). The relay host handed out is
// on loopback, where nothing answers.
void addWorkstationRoutes(test::FakeServer& server, const QJsonObject& station);

} // namespace quendal::demo
