#pragma once

#include <QString>

namespace quendal {

// The user's home folder: HOME, else the account's home from the password
// database. Never a shared temporary folder.
QString home_dir();

// "~/.quendal": logs, settings, caches of this client.
QString config_dir();

// "~/quendal": remembered server addresses and device files.
QString data_dir();

// "~/.quendal/logs".
QString log_dir();

// Creates a folder with its parents, owner-only when it is new.
bool ensure_private_dir(const QString& path);

} // namespace quendal
