#pragma once
// The Linux form of a signed bundle: "Contents/SHA256SUMS" (sha256sum
// format, paths relative to the bundle) and "Contents/SHA256SUMS.sig"
// (Base64 of the Ed25519 signature over the list's bytes).

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace quendal::update {

inline constexpr const char* kSumsFile = "Contents/SHA256SUMS";
inline constexpr const char* kSumsSigFile = "Contents/SHA256SUMS.sig";

// Every regular file of the bundle but the list and its signature, sorted,
// relative; nullopt (with the reason) when the bundle holds a link or a
// special file.
std::optional<QStringList> bundle_files(const QString& bundle, QString* why = nullptr);
// SHA-256 (hex) of a file, empty when it cannot be read.
QByteArray file_sha256(const QString& path);
// The list's text for these files.
QByteArray sums_text(const QString& bundle, const QStringList& files);

// The key (of `keys`) whose signature over the list verifies, or nothing.
std::optional<QString> sums_signer(const QString& bundle, const QStringList& keys);
// Full check: signed by one of `keys`, every file listed and matching, none
// unlisted. Empty on success, else the reason (for the message's tail).
QString verify_bundle(const QString& bundle, const QStringList& keys, QString* signer = nullptr);

} // namespace quendal::update
