#include "tests/communication/mailops/smtpd_fixture.h"

#include "tests/support/fakeserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <algorithm>

namespace quendal::test {

// Without a port the server binds one the system picks and names it: a port
// probed free here could be taken by another test before the server binds it.
Smtpd::Smtpd(const QString& mode, const CertFiles* cert, quint16 at) : port(at)
{
    QStringList args{QString::fromLocal8Bit(qgetenv("QUENDAL_SOURCE_DIR")) + "/tests/communication/mailops/smtp_server.py",
                     "--port", QString::number(port), "--mode", mode, "--out", out.path()};
    if (cert)
        args << "--cert" << cert->certFile << "--key" << cert->keyFile;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start("/usr/bin/python3", args); // the Debian package, not a user installation
    // Python and aiosmtpd start slowly on a busy machine: wait for the READY
    // line itself (or the process's end), with a generous bound.
    QDeadlineTimer deadline(std::chrono::seconds(90));
    QByteArray line;
    while (!line.contains('\n') && process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        if (process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            line += process.readAll();
    }
    const QList<QByteArray> words = line.trimmed().split(' ');
    ready = words.size() == 2 && words[0] == "READY";
    if (ready)
        port = quint16(words[1].toUInt());
    ready = ready && port != 0;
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
