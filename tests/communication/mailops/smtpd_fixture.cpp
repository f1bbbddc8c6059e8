#include "tests/communication/mailops/smtpd_fixture.h"

#include "tests/support/fakeserver.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>

namespace quendal::test {

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

Smtpd::Smtpd(const QString& mode, const CertFiles* cert, quint16 at) : port(at ? at : free_port())
{
    QStringList args{QString::fromLocal8Bit(qgetenv("QUENDAL_SOURCE_DIR")) + "/tests/communication/mailops/smtp_server.py",
                     "--port", QString::number(port), "--mode", mode, "--out", out.path()};
    if (cert)
        args << "--cert" << cert->certFile << "--key" << cert->keyFile;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("/usr/bin/python3", args); // the Debian package, not a user installation
    ready = process.waitForReadyRead(10000) && process.readAll().contains("READY");
}

Smtpd::~Smtpd()
{
    process.kill();
    process.waitForFinished(3000);
}

QList<QJsonObject> Smtpd::received() const
{
    QList<QJsonObject> list;
    for (const QString& name : QDir(out.path()).entryList({"mail*.json"}, QDir::Files, QDir::Name)) {
        QFile f(out.filePath(name));
        f.open(QIODevice::ReadOnly);
        list << QJsonDocument::fromJson(f.readAll()).object();
    }
    return list;
}

} // namespace quendal::test
