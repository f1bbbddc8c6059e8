#pragma once

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QJsonArray>
#include <QString>

#include <functional>

namespace quendal::demo {

// Where the backup and first-run routes find the demo's users.
struct BackupDemoHooks {
    std::function<QJsonArray()> users;
    std::function<void(const QJsonArray&)> set_users;
};

// The bytes of the demo's encrypted backup made with this password (the
// same for every backup of that password, so a test can compare them).
QByteArray demoBackupBytes(const QString& password);

// The backup routes "admin/backup/create" (the file itself), "verify" and
// "restore" (multipart `file` and `password`: a backup of this demo with its
// password is valid), "statistics", "history", "rotate" and "schedule", for
// administrators; "system/setup-required" (true while the practice has no
// user) and "register/" (the first administrator, without a token, only
// while there is none). At first run the restore needs no token either.
void addBackupRoutes(test::FakeServer& server, BackupDemoHooks hooks);

} // namespace quendal::demo
