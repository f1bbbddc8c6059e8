#pragma once

#include <QByteArray>

#include <optional>

namespace quendal::mail {

// The published Fernet token format (version 0x80, AES-128-CBC with PKCS#7
// padding, HMAC-SHA256 over everything before the MAC, URL-safe Base64).
// Tokens carry no time-to-live check here: the cache keeps no age.
class Fernet {
public:
    // key: 32 random bytes as URL-safe Base64 (44 characters).
    explicit Fernet(const QByteArray& key);
    bool valid() const { return valid_; }

    static QByteArray generate_key();

    QByteArray encrypt(const QByteArray& plain) const;
    // Same, with the time stamp and IV given (tests compare with other
    // implementations byte for byte).
    QByteArray encrypt(const QByteArray& plain, quint64 timestamp, const QByteArray& iv) const;
    // nullopt when the token is damaged, of another version or made with
    // another key. Decodes and decrypts in the token's own buffer when the
    // caller hands it over (std::move), so a large cache file costs one
    // buffer, not three.
    std::optional<QByteArray> decrypt(QByteArray token) const;

private:
    QByteArray signing_;
    QByteArray encryption_;
    bool valid_ = false;
};

} // namespace quendal::mail
