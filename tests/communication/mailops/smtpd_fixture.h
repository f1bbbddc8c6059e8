#pragma once
// A private aiosmtpd (python3-aiosmtpd, smtp_server.py) on a loopback port
// for the sending tests: modes "plain", "auth", "starttls" (required), "tls"
// (from the first byte); accepted messages land as JSON in a temporary folder.
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quendal::test {

struct CertFiles;

class Smtpd {
public:
    // port 0: a free one, picked by the system when the server binds.
    Smtpd(const QString& mode, const CertFiles* cert, quint16 port = 0);
    ~Smtpd();
    QList<QJsonObject> received() const;

    QTemporaryDir out;
    QProcess process;
    quint16 port = 0;
    bool ready = false;
};

} // namespace quendal::test
