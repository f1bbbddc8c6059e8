/*
 * Makes Ed25519 keys, signs byte arrays and writes a signed file list into a bundle. Private keys
 * pass between the functions as PEM text, which read_private parses anew for each use. sign_bundle
 * collects the files, turns them into the list, has sign sign it and writes both results. An empty
 * result means failure from the key functions and from sign, but success from sign_bundle.
 */
#include "tools/sign_bundle/bundle_signer.h"

#include "administration/update/bundle_sums.h"

#include <QDir>
#include <QFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace quendal::update::signing {
namespace {

// The caller owns the key and must free it. Unreadable PEM gives null; the key type is not checked
// here.
EVP_PKEY* read_private(const QByteArray& pem)
{
    // The BIO reads the memory of pem without copying it, so pem must live until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return key;
}

} // namespace

KeyPair generate_key()
{
    KeyPair out;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        return out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own buffer, so the bytes are copied before the BIO is freed.
    out.private_pem = QByteArray(data, int(n));
    BIO_free(bio);
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &len) == 1)
        out.public_b64 = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(raw), int(len)).toBase64());
    EVP_PKEY_free(key);
    return out;
}

KeyPair key_from_private(const QByteArray& private_pem)
{
    KeyPair out;
    EVP_PKEY* key = read_private(private_pem);
    if (!key)
        return out;
    unsigned char raw[32];
    size_t len = sizeof raw;
    // The type is tested as well as the length, since an X25519 key also has 32 raw public bytes.
    // Other types leave both fields empty.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(key, raw, &len) == 1) {
        out.private_pem = private_pem;
        out.public_b64 = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(raw), int(len)).toBase64());
    }
    EVP_PKEY_free(key);
    return out;
}

QString sign(const QByteArray& data, const QByteArray& private_pem)
{
    EVP_PKEY* key = read_private(private_pem);
    if (!key)
        return {};
    QString out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 hashes internally, so the digest stays null and the data is signed in one call. len
    // goes in as the buffer size and comes out as the signature length: 64 bytes, 88 characters in
    // Base64.
    if (ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1
        && EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()))
            == 1)
        out = QString::fromLatin1(QByteArray(reinterpret_cast<char*>(sig), int(len)).toBase64());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return out;
}

QString sign_bundle(const QString& bundle, const QByteArray& private_pem)
{
    QString why;
    const auto files = bundle_files(bundle, &why);
    if (!files)
        return why;
    const QByteArray list = sums_text(bundle, *files);
    // Signing comes before any file is opened, so an unusable key leaves an existing list and
    // signature untouched.
    const QString sig = sign(list, private_pem);
    if (sig.isEmpty())
        return QStringLiteral("key not usable");
    QDir().mkpath(QDir(bundle).filePath(QStringLiteral("Contents")));
    QFile a(QDir(bundle).filePath(QLatin1String(kSumsFile)));
    QFile b(QDir(bundle).filePath(QLatin1String(kSumsSigFile)));
    // Writes the same bytes that were signed. The newline belongs to the signature file only and
    // is not part of the signed data.
    if (!a.open(QIODevice::WriteOnly | QIODevice::Truncate) || a.write(list) != list.size()
        || !b.open(QIODevice::WriteOnly | QIODevice::Truncate) || b.write(sig.toLatin1() + '\n') <= 0)
        return QStringLiteral("cannot write the list");
    return {};
}

} // namespace quendal::update::signing
