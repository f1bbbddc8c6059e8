#pragma once

#include "archive/legacyimport/container_runner.h"

#include <QString>

// Restores an older installation's SQL dump into the database of the
// practice server's container: the container of the database image, its
// database name and root password from its environment, and the database
// client inside it fed the restore script as it is built from the dump.
namespace quendal::legacy {

inline constexpr const char* kDatabaseImage = "mysql:8.0";

struct DatabaseAccess {
    QString container;
    QString database;
    QByteArray password;
};

struct Restore {
    bool ok = false;
    QString error; // German, ready for the statistics' problem line
};

// Step by step, for tests: the one running container of the image, the
// credentials from its environment (the environment itself is never kept
// or logged).
Restore find_container(ContainerRunner& runner, QString& container);
Restore read_access(ContainerRunner& runner, DatabaseAccess& access);

Restore restore_dump(ContainerRunner& runner, const QString& dump_path);

} // namespace quendal::legacy
