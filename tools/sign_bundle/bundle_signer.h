#pragma once
// Signing side of the update: Ed25519 keys, detached Base64 signatures and
// the signed file list of a bundle. Used by the publisher's tool, by the
// demo server and by tests (which make their keys at run time).

#include <QByteArray>
#include <QString>

namespace quendal::update::signing {

struct KeyPair {
    QByteArray private_pem; // PKCS#8
    QString public_b64;     // Base64 of the 32 raw bytes, as the client lists it
};

KeyPair generate_key();
// The pair of a stored private key; empty when it is not an Ed25519 key.
KeyPair key_from_private(const QByteArray& private_pem);
// Base64 of the 64-byte signature; empty when the key is unusable.
QString sign(const QByteArray& data, const QByteArray& private_pem);
// Writes Contents/SHA256SUMS and Contents/SHA256SUMS.sig; empty on
// success, else the reason.
QString sign_bundle(const QString& bundle, const QByteArray& private_pem);

} // namespace quendal::update::signing
