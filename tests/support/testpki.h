#pragma once
// A throw-away certificate authority for TLS tests: EC P-256 keys,
// certificates written as PEM files into a private folder.

#include <QString>
#include <QStringList>

#include <memory>

namespace quendal::test {

struct CertFiles;

class TestPki {
public:
    // Creates the CA in dir (which must exist and be private).
    TestPki(const QString &dir, const QString &caName);
    ~TestPki();
    TestPki(const TestPki &) = delete;
    TestPki &operator=(const TestPki &) = delete;

    bool isValid() const;
    QString errorString() const;
    QString caCertFile() const;

    // A server certificate for 127.0.0.1, ::1 and localhost, plus any
    // further DNS names (test domains that CURLOPT_CONNECT_TO sends to
    // loopback).
    bool issueServerCert(const QString &commonName, CertFiles *out, const QStringList &dnsNames = {});
    bool issueClientCert(const QString &commonName, CertFiles *out);
    // Signs a PEM certificate request as a client certificate valid for
    // `days`, keeping the request's subject; empty when the request does not
    // verify. The relay's certificate authority in the device tests.
    QByteArray signRequest(const QByteArray &csrPem, int days = 365);

private:
    bool issue(const QString &commonName, bool server, CertFiles *out, const QStringList &dnsNames = {});
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace quendal::test
