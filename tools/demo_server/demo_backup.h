#pragma once

#include "tests/support/fakeserver.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>

namespace quendal::demo {

// Where the backup and first-run routes find the demo's users, and the
// practice data a backup holds (`snapshot`) and a restore replaces
// (`restore`, false when the content is not usable).
struct BackupDemoHooks {
    std::function<QJsonArray()> users;
    std::function<void(const QJsonArray&)> set_users;
    std::function<QJsonObject()> snapshot;
    std::function<bool(const QJsonObject&)> restore;
};

// A demo backup: a header, the snapshot encrypted with the password (with
// its HMAC, so a wrong password is told from a right one) and filler up to
// the size of a practice backup. The same snapshot and password give the
// same bytes.
QByteArray demoBackupBytes(const QString& password, const QJsonObject& snapshot);
// The snapshot inside, or nothing (not a demo backup, wrong password).
std::optional<QJsonObject> demoBackupContent(const QByteArray& bytes, const QString& password);
// The practice as it was `days` ago: another practice phone number and
// another street of patient 1001.
QJsonObject demoOlderSnapshot(QJsonObject snapshot, int days);
// The backup the demo leaves in its data folder at start, and its password.
QString demoSeededBackupPath(const QString& data_dir);
QString demoSeededBackupPassword();
// Written owner-only through a temporary file.
bool writeDemoBackupFile(const QString& path, const QByteArray& bytes);

// The backup routes "admin/backup/create" (the file itself), "verify" and
// "restore" (multipart `file` and `password`: a backup of this demo with its
// password is valid; a restore replaces the practice data), "statistics",
// "history", "rotate" and "schedule", for
// administrators; "system/setup-required" (true while the practice has no
// user) and "register/" (the first administrator, without a token, only
// while there is none). At first run the restore needs no token either.
void addBackupRoutes(test::FakeServer& server, BackupDemoHooks hooks);

} // namespace quendal::demo
