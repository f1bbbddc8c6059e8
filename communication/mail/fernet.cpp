/*
 * Seals byte arrays into Fernet tokens and opens them again. The constructor splits one 32-byte
 * key into a signing and an encryption half; with a bad key the object stays invalid and both
 * directions refuse to work. encrypt() builds header, cipher text and MAC in one buffer and
 * encodes it last, and decrypt() goes the opposite way, checking the MAC before it decrypts
 * anything.
 */
#include "communication/mail/fernet.h"

#include "core/clock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace quendal::mail {

namespace {

constexpr auto kB64 = QByteArray::Base64UrlEncoding;
constexpr char kVersion = char(0x80);
// 25 bytes, so the cipher text starts at offset 25 and the IV at offset 9.
constexpr int kHeader = 1 + 8 + 16; // version, time stamp, IV
constexpr int kMac = 32;

QByteArray hmac_sha256(const QByteArray& key, const char* data, qsizetype size)
{
    QByteArray out(kMac, Qt::Uninitialized);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(data), size_t(size),
         reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

Fernet::Fernet(const QByteArray& key)
{
    // Strict decoding: a character outside the alphabet makes the key invalid instead of being
    // skipped, which would yield a different key.
    const auto decoded = QByteArray::fromBase64Encoding(key.trimmed(), kB64 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return;
    // The first 16 bytes sign and the last 16 encrypt. Swapping them would make existing tokens
    // unreadable.
    signing_ = decoded.decoded.left(16);
    encryption_ = decoded.decoded.mid(16);
    valid_ = true;
}

// Returns an empty array when the random generator fails; such a key leaves a Fernet invalid.
QByteArray Fernet::generate_key()
{
    QByteArray raw(32, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1)
        return {};
    return raw.toBase64(kB64);
}

QByteArray Fernet::encrypt(const QByteArray& plain) const
{
    QByteArray iv(16, Qt::Uninitialized);
    // A fresh random IV for each token, so equal plain texts give different tokens. Without one
    // nothing is encrypted.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), int(iv.size())) != 1)
        return {};
    return encrypt(plain, quint64(clock().now_msecs() / 1000), iv);
}

QByteArray Fernet::encrypt(const QByteArray& plain, quint64 timestamp, const QByteArray& iv) const
{
    if (!valid_ || iv.size() != 16)
        return {};
    QByteArray token;
    token.reserve(kHeader + plain.size() + 16 + kMac);
    token.append(kVersion);
    // Big-endian, highest byte first: time stamp 258 ends in the bytes 01 02 after six zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
        token.append(char((timestamp >> shift) & 0xff));
    token.append(iv);

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                              reinterpret_cast<const unsigned char*>(encryption_.constData()),
                              reinterpret_cast<const unsigned char*>(iv.constData()))
               != 1)
        return {};
    const qsizetype start = token.size();
    // Padding adds 1 to 16 bytes, so 16 spare bytes are enough: 5 bytes of plain text become 16,
    // and 16 become 32. The pointer below is taken after this resize, which may move the buffer.
    token.resize(start + plain.size() + 16);
    int n1 = 0, n2 = 0;
    auto* out = reinterpret_cast<unsigned char*>(token.data() + start);
    if (EVP_EncryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(plain.constData()),
                          int(plain.size()))
            != 1
        || EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1)
        return {};
    // Cuts the unused reserve before the MAC is made, as the MAC covers exactly the bytes from
    // version to cipher text.
    token.resize(start + n1 + n2);
    token.append(hmac_sha256(signing_, token.constData(), token.size()));
    return token.toBase64(kB64);
}

std::optional<QByteArray> Fernet::decrypt(QByteArray token) const
{
    if (!valid_)
        return std::nullopt;
    // The strict decoding below would refuse a token with a trailing newline.
    if (!token.isEmpty() && (QChar::isSpace(uchar(token.front())) || QChar::isSpace(uchar(token.back()))))
        token = token.trimmed();
    auto decoded = QByteArray::fromBase64Encoding(std::move(token), kB64 | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    QByteArray raw = std::move(decoded.decoded);
    // An empty plain text still has one block: 25 + 16 + 32 = 73 bytes, body 16. A positive body
    // also guarantees that raw.at(0) exists.
    const qsizetype body = raw.size() - kHeader - kMac;
    if (body <= 0 || body % 16 != 0 || raw.at(0) != kVersion)
        return std::nullopt;
    // Checked before decryption, so a wrong key or a changed byte ends here and not as a padding
    // error. CRYPTO_memcmp takes the same time wherever the first difference lies.
    const QByteArray mac = hmac_sha256(signing_, raw.constData(), raw.size() - kMac);
    if (CRYPTO_memcmp(mac.constData(), raw.constData() + raw.size() - kMac, kMac) != 0)
        return std::nullopt;

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    const QByteArray iv = raw.mid(9, 16);
    if (!ctx
        || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                              reinterpret_cast<const unsigned char*>(encryption_.constData()),
                              reinterpret_cast<const unsigned char*>(iv.constData()))
               != 1)
        return std::nullopt;
    // In place: CBC may write over the cipher text it has just read.
    auto* at = reinterpret_cast<unsigned char*>(raw.data() + kHeader);
    int n1 = 0, n2 = 0;
    if (EVP_DecryptUpdate(ctx.get(), at, &n1, at, int(body)) != 1 || EVP_DecryptFinal_ex(ctx.get(), at + n1, &n2) != 1)
        return std::nullopt;
    // Drops padding and MAC from the end first, while offsets still count from the header, then
    // the header itself.
    raw.truncate(kHeader + n1 + n2);
    raw.remove(0, kHeader);
    return raw;
}

} // namespace quendal::mail
