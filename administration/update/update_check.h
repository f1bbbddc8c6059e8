#pragma once
// The checking half of the client update: the signed release manifest on the
// update server, the older version file, the practice server's policy and
// the decision whether an update is offered. Everything blocks on the
// caller's thread.

#include "administration/update/update_records.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace quendal::update {

// The numbers of a version text (the part before the first "-"); empty when
// unreadable.
QList<int> version_tuple(const QString& v);
bool is_newer(const QString& remote, const QString& local);

// The manifest's build key: "linux-arm64" / "linux-x86_64" on Linux.
QString build_arch();
// Empty off macOS.
QString macos_version();

// The update log: KALVORIA_UPDATE_LOG, else ~/.quendal/logs/update.log.
QString log_path();
void log(const QString& msg);

// The two update bases in order (QUENDAL_UPDATE_URL, QUENDAL_UPDATE_URL_2,
// else the build's defaults), read once; trailing "/" removed, empty ones
// left out.
QStringList update_bases();
// Tests point the bases at their fake servers.
void set_update_bases_override(std::optional<QStringList> bases);
QString manifest_path(const QString& channel);

// The trusted Ed25519 keys (Base64 of 32 bytes): those compiled in and those
// of the key file QUENDAL_UPDATE_KEYS_FILE (whitespace- or ";"-separated,
// "#" starts a comment; used only when it is a regular file of this user or
// root that nobody else may write), read once; empty entries dropped.
// Tests replace them in-process.
QStringList public_keys();
// The keys of such a file; empty (and a line in the update log) when it
// is missing or not safe.
QStringList read_key_file(const QString& path);
void set_public_keys_override(std::optional<QStringList> keys);

bool verify_signature(const QByteArray& data, const QString& sig_text,
                      const std::optional<QStringList>& keys = std::nullopt);

// Raises UpdateError.
Release parse_manifest(const QByteArray& data, const QString& base, const QString& arch = build_arch());

// The newest release of the channel; nothing when no base answered. Raises
// UpdateError for a bad signature or a broken manifest.
std::optional<Release> fetch_release(const QString& channel = QStringLiteral("stable"),
                                     const QString& arch = build_arch(),
                                     const std::optional<QStringList>& keys = std::nullopt,
                                     const std::optional<QStringList>& bases = std::nullopt);
// Every failure goes to the update log; never throws.
std::optional<Release> fetch_release_quietly(const QString& channel = QStringLiteral("stable"));

ServerInfo fetch_server_info(const QString& base_url);

Decision decide(const QString& local, const std::optional<Release>& release, const ServerInfo& server,
                const std::optional<QString>& macos = std::nullopt);

Decision check(const QString& local, const QString& server_base_url,
               const std::optional<Release>& release = std::nullopt);

// The pauses between attempts (2 s). Tests record them instead of waiting;
// the default sleeps in short steps and ends early on a stop request.
using WaitHook = std::function<void(int ms)>;
void set_wait_hook(WaitHook hook);
void wait_ms(int ms);

} // namespace quendal::update
