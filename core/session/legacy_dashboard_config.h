#pragma once

#include <QJsonObject>
#include <QString>

namespace quendal {

// The dashboard settings that older clients kept in
// "~/.quendal_dashboard_config.json" before they moved into the user's
// preferences on the server. The dashboard owns the format; it lives in the
// core because the preferences take these values over at a user's first
// login against a server.
QString legacy_dashboard_config_file();

// The record stored for `key` under "users"; without one, the file's
// top-level "widgets" and "gradient_colors" records (a "widgets" record with
// "scans" but no "inbox" gets "inbox" with the value of "scans"). Empty when
// the file is missing, unreadable or not a JSON object. `path` empty: the
// file above.
QJsonObject load_user_config_from_file(const QString& key, const QString& path = {});

} // namespace quendal
