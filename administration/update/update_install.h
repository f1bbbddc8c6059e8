#pragma once
// The installing half of the client update: whether the running bundle can
// replace itself, the verified download, unpacking and checking the new
// bundle, the detached swap helper and the tidy-up after the next login.

#include "administration/update/update_platform.h"
#include "administration/update/update_records.h"

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>
#include <utility>

namespace quendal::update {

// KALVORIA_UPDATE_CACHE, else "$XDG_CACHE_HOME/Kalvoria/Updates".
QString cache_dir();
// Creates the folder owner-only; false (with the reason) when it exists but
// is a link, not a folder, not ours or open to others.
bool prepare_private_dir(const QString& dir, QString* why = nullptr);

// The bundle ("….app") holding the running program, or nothing.
std::optional<QString> running_bundle();
// The signer of a bundle: codesign's team on the macOS set, the trusted key
// that signed its SHA256SUMS on the Linux set.
std::optional<QString> team_id(const QString& app);
// "Contents/Info.plist" as a map of its top-level dictionary; raises
// UpdateError("Info.plist nicht lesbar: …").
QVariantMap bundle_info(const QString& app);

std::pair<bool, QString> can_install_in_place(const std::optional<Release>& release);

using Progress = std::function<void(qint64 done, qint64 total)>;
// The path of the verified file; raises UpdateError.
QString download(const Package& pkg, const QString& dest_dir, const Progress& progress = {}, int retries = 3);

// The path of the verified new bundle; raises UpdateError.
QString stage_app(const QString& zip_path, const Release& release, const QString& current_app);

// Starts the swap helper: "direkt" (or "administrator" on the macOS set when
// the folder is not writable). Raises UpdateError.
QString launch_installer(const QString& new_app, const QString& current_app, const QString& old_version);

// Removes kept previous copies beside the running bundle and, unless told
// otherwise, this module's own files in the cache. Raises UpdateError when
// the cache folder is not a private folder of this user.
void cleanup_after_update(bool keep_cache = false);

// The helper script's text for the platform's tool set.
QByteArray helper_script(const Platform& p, const QString& cache);
// The osascript arguments that run `command` with administrator rights.
QStringList osascript_arguments(const QString& command);

} // namespace quendal::update
