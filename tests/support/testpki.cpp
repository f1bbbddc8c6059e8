/*
 * Builds a small certificate authority with OpenSSL and issues leaf certificates from it. The
 * constructor makes the CA key and a self-signed certificate and writes only the certificate to
 * disk; the issuing methods need that to have succeeded, which isValid() tells. Server and client
 * certificates go through issue(), which makes a fresh key, has makeCert sign with the CA key and
 * writes both as PEM files. signRequest() instead certifies a key the caller already holds and
 * returns the PEM without touching the disk.
 */
#include "tests/support/testpki.h"

#include "tests/support/fakeserver.h"

#include <QDir>
#include <QFile>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quendal::test {

namespace {

// These let unique_ptr release OpenSSL objects with their own free functions, so early returns
// leak nothing.
struct PKeyFree { void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); } };
struct X509Free { void operator()(X509 *x) const { X509_free(x); } };
struct BioFree { void operator()(BIO *b) const { BIO_free(b); } };
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

QString opensslError()
{
    char buf[256] = {0};
    // ERR_get_error takes the oldest entry off this thread's queue, so a second call reports the
    // next error, not the same one.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return QString::fromLatin1(buf);
}

bool addExt(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for key, signed by issuerKey (self-signed when issuer is null).
X509Ptr makeCert(EVP_PKEY *key, const QString &commonName, X509 *issuer, EVP_PKEY *issuerKey,
                 const QList<QPair<int, const char *>> &extensions)
{
    X509Ptr cert(X509_new());
    if (!cert)
        return {};
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    BIGNUM *serial = BN_new();
    // 63 random bits keep the serial within 8 bytes and make a clash between certificates of the
    // same issuer very unlikely.
    BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Valid from an hour ago, so that a slightly slow clock on the checking side does not reject a
    // new certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    // The key must be in place before the extensions, because the subject key identifier "hash" is
    // computed from it.
    X509_set_pubkey(cert.get(), key);

    X509_NAME *name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Quendal Test"), -1, -1, 0);
    const QByteArray cn = commonName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells the extension code where to find the keys. A self-signed certificate is
    // its own issuer, so its subject key identifier has to come before the authority one in the
    // list, which copies it.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto &[nid, value] : extensions) {
        if (!addExt(cert.get(), &ctx, nid, value))
            return {};
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return {};
    return cert;
}

bool writeFile(const QString &path, const QByteArray &data, bool secret)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Permissions are narrowed before the first byte is written, so the key is never in the file
    // under wider ones.
    if (secret)
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return file.write(data) == data.size();
}

QByteArray certPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    // The pointer belongs to the BIO, which is freed on return, so the bytes are copied out.
    return QByteArray(data, int(len));
}

QByteArray keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is written unencrypted, and file permissions alone
    // protect it.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(len));
}

} // namespace

struct TestPki::Impl {
    QDir dir;
    PKeyPtr caKey;
    X509Ptr caCert;
    QString caFile;
    QString error;
    // Numbers the file names and is shared by both kinds, e.g. server-1 and then client-2, so
    // files of one instance do not overwrite each other.
    int issued = 0;
};

TestPki::TestPki(const QString &dir, const QString &caName) : d(std::make_unique<Impl>())
{
    d->dir = QDir(dir);
    d->caKey.reset(EVP_EC_gen("P-256"));
    if (!d->caKey) {
        d->error = opensslError();
        return;
    }
    d->caCert = makeCert(d->caKey.get(), caName, nullptr, nullptr,
                         {{NID_basic_constraints, "critical,CA:TRUE"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid:always"}});
    if (!d->caCert) {
        d->error = opensslError();
        return;
    }
    d->caFile = d->dir.filePath(QStringLiteral("ca.pem"));
    if (!writeFile(d->caFile, certPem(d->caCert.get()), false)) {
        d->error = QStringLiteral("CA-Datei nicht schreibbar: ") + d->caFile;
        // Dropping the certificate makes isValid() false: a CA whose file clients cannot load
        // counts as failed, and nothing is issued from it.
        d->caCert.reset();
    }
}

TestPki::~TestPki() = default;

bool TestPki::isValid() const { return bool(d->caCert); }
QString TestPki::errorString() const { return d->error; }
QString TestPki::caCertFile() const { return d->caFile; }

bool TestPki::issueServerCert(const QString &commonName, CertFiles *out, const QStringList &dnsNames)
{
    return issue(commonName, true, out, dnsNames);
}

bool TestPki::issueClientCert(const QString &commonName, CertFiles *out)
{
    return issue(commonName, false, out);
}

// Returns empty on any failure and leaves errorString() as it was. Of the request only the subject
// and the public key are taken over; extensions it asks for are ignored in favour of the fixed
// ones below.
QByteArray TestPki::signRequest(const QByteArray &csrPem, int days)
{
    if (!isValid())
        return {};
    BioPtr in(BIO_new_mem_buf(csrPem.constData(), int(csrPem.size())));
    X509_REQ *req = PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr);
    if (!req)
        return {};
    QByteArray pem;
    // Borrowed from the request, so it is not freed here and the request has to live until the
    // certificate is done.
    EVP_PKEY *key = X509_REQ_get0_pubkey(req);
    // The request is signed with its own key; checking that shows the sender holds the private
    // half.
    if (key && X509_REQ_verify(req, key) == 1) {
        X509Ptr cert(X509_new());
        X509_set_version(cert.get(), 2);
        BIGNUM *serial = BN_new();
        BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
        BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
        BN_free(serial);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        // Counted from now: 365 days are 31,536,000 seconds, and 0 gives a certificate that
        // expires at once.
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), long(days) * 24 * 3600);
        X509_set_pubkey(cert.get(), key);
        X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req));
        X509_set_issuer_name(cert.get(), X509_get_subject_name(d->caCert.get()));
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, d->caCert.get(), cert.get(), nullptr, nullptr, 0);
        // The chain stops at the first failure, so a certificate lacking one of its extensions is
        // never signed.
        const bool ok = addExt(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE")
            && addExt(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature")
            && addExt(cert.get(), &ctx, NID_ext_key_usage, "clientAuth")
            && X509_sign(cert.get(), d->caKey.get(), EVP_sha256()) > 0;
        if (ok)
            pem = certPem(cert.get());
    }
    X509_REQ_free(req);
    return pem;
}

bool TestPki::issue(const QString &commonName, bool server, CertFiles *out, const QStringList &dnsNames)
{
    if (!isValid())
        return false;
    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        d->error = opensslError();
        return false;
    }
    QList<QPair<int, const char *>> ext = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature"},
        {NID_ext_key_usage, server ? "serverAuth" : "clientAuth"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    // The list below keeps a bare pointer into this buffer, so it must be complete before
    // constData() is taken and must outlive makeCert. One further name "a.test" ends it with
    // "DNS:localhost,DNS:a.test".
    QByteArray san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const QString &name : dnsNames)
        san += ",DNS:" + name.toLatin1();
    // Client certificates carry no alternative names, so dnsNames has no effect on them.
    if (server)
        ext.append({NID_subject_alt_name, san.constData()});
    X509Ptr cert = makeCert(key.get(), commonName, d->caCert.get(), d->caKey.get(), ext);
    if (!cert) {
        d->error = opensslError();
        return false;
    }
    // The number is used up only once a certificate exists.
    const QString base = QStringLiteral("%1-%2").arg(server ? "server" : "client").arg(++d->issued);
    out->certFile = d->dir.filePath(base + QStringLiteral(".crt"));
    out->keyFile = d->dir.filePath(base + QStringLiteral(".key"));
    // The paths in out are already set at this point, so after a false return they may name files
    // that are absent or incomplete.
    if (!writeFile(out->certFile, certPem(cert.get()), false)
        || !writeFile(out->keyFile, keyPem(key.get()), true)) {
        d->error = QStringLiteral("Zertifikatsdateien nicht schreibbar in ") + d->dir.path();
        return false;
    }
    return true;
}

} // namespace quendal::test
