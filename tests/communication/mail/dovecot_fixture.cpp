/*
 * Runs a private Dovecot as a foreground child process and offers a small blocking IMAP client to
 * talk to it. start() repeats start_once(), which writes the certificate, password file and
 * configuration into the temporary folder, launches the server and returns once it greets on the
 * plain port. The ports, certificate paths and error text this leaves in the members feed
 * account() and the accessors, so those mean something only after start(). Session sends its
 * commands through run(), which pairs answers with commands by tag. The waits are Qt's waitFor
 * calls, so no event loop is needed.
 */
#include "tests/communication/mail/dovecot_fixture.h"

#include "tests/support/fakeserver.h"
#include "tests/support/testpki.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QPair>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <tuple>

namespace quendal::test {

namespace {

// Two ports free this moment. Dovecot binds them itself, so another program
// may take one meanwhile: start() then tries again with new ones.
QPair<quint16, quint16> free_ports()
{
    // Both listen at the same time, so the two ports differ; leaving the function closes them for
    // Dovecot to bind.
    QTcpServer a, b;
    a.listen(QHostAddress::LocalHost, 0);
    b.listen(QHostAddress::LocalHost, 0);
    return {a.serverPort(), b.serverPort()};
}

bool chown_dovecot(const QString& path)
{
    const passwd* pw = getpwnam("dovecot");
    return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0;
}

} // namespace

bool Dovecot::available()
{
    // Root is needed because start_once() hands the mail home to the user dovecot and the
    // configuration names dovecot and dovenull as the server's users.
    return QFile::exists("/usr/sbin/dovecot") && getpwnam("dovecot") && getpwnam("dovenull") && geteuid() == 0;
}

Dovecot::Dovecot(const Options& options) : opt_(options) {}

Dovecot::~Dovecot()
{
    // The server has to be gone before the members are destroyed, since dir_ then removes the
    // folder it writes to. The two waits bound this to about seven seconds.
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
}

bool Dovecot::start()
{
    // With TLS on, both ports must be given: an imap_port alone counts as no preference, and both
    // are then picked freely.
    const bool preferred = opt_.imap_port != 0 && (!opt_.ssl || opt_.imaps_port != 0);
    // The ports asked for are tried a few times first: a Dovecot of a run
    // that was just killed lets go of them within moments.
    for (int attempt = 0; attempt < 7; ++attempt) {
        if (start_once(preferred && attempt < 3))
            return true;
        // Only a port clash is worth another attempt. The words are looked for in the output and
        // log that start_once() puts into error_, so that text must stay in there. With preferred
        // ports, attempts 0 to 2 use them and 3 to 6 draw new free pairs.
        if (!error_.contains("Address already in use"))
            return false;
        if (preferred && attempt < 2)
            QThread::msleep(300);
    }
    return false;
}

bool Dovecot::start_once(bool preferred)
{
    // Assigning a text that is not empty and asking isEmpty() yields false, so the error is set
    // and returned in one statement; the same form recurs below.
    if (!dir_.isValid())
        return (error_ = "kein temporärer Ordner").isEmpty();
    const QString d = dir_.path();
    // Dovecot's own users must reach the mail homes below the private folder.
    QFile::setPermissions(d, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
    for (const char* sub : {"run", "state", "log", "home", "pki"})
        QDir(d).mkpath(sub);
    // Others may pass through the folder above, so the one holding the private key is closed to
    // them separately.
    QFile::setPermissions(d + "/pki", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString home = opt_.home_dir.isEmpty() ? d + "/home" : opt_.home_dir;
    if (!QDir().mkpath(home) || !chown_dovecot(home))
        return (error_ = "Postfachordner nicht nutzbar: " + home).isEmpty();
    // Made on the first attempt only: a retry with other ports keeps the same CA and certificate
    // files.
    if (!pki_) {
        pki_ = std::make_unique<TestPki>(d + "/pki", "Mail Test CA");
        CertFiles cert;
        if (!pki_->isValid() || !pki_->issueServerCert("imap", &cert))
            return (error_ = "Zertifikat: " + pki_->errorString()).isEmpty();
        ca_file_ = pki_->caCertFile();
        cert_file_ = cert.certFile;
        key_file_ = cert.keyFile;
    }
    QFile pw(d + "/passwd");
    pw.open(QIODevice::WriteOnly);
    pw.write(QByteArray(kUser) + ":{PLAIN}" + kPassword + "\n");
    pw.close();
    if (preferred) {
        imap_port_ = opt_.imap_port;
        imaps_port_ = opt_.imaps_port;
    } else {
        std::tie(imap_port_, imaps_port_) = free_ports();
    }
    const QString layout = opt_.fs_layout ? ":LAYOUT=fs" : "";
    // The first arg() fills %1 to %3 in one go, each later one the lowest number left, so the
    // calls must stay in the order %4, %5, %6, %7. Dovecot's own %u has no digit and passes
    // through untouched. Port 0 switches the imaps listener off when TLS is off, and
    // disable_plaintext_auth is the reverse of the option.
    QString conf = QString(R"(base_dir = %1/run
state_dir = %1/state
log_path = %1/log/dovecot.log
protocols = imap
listen = 127.0.0.1, 127.0.0.2
default_internal_user = dovecot
default_login_user = dovenull
first_valid_uid = 100
disable_plaintext_auth = %6
auth_mechanisms = plain login
ssl = %2
mail_location = maildir:~/Maildir%3
namespace inbox {
  inbox = yes
}
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u %1/passwd
}
userdb {
  driver = static
  args = uid=dovecot gid=dovecot home=%7/%u
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1, 127.0.0.2
    port = %4
  }
  inet_listener imaps {
    address = 127.0.0.1, 127.0.0.2
    port = %5
    ssl = yes
  }
}
service anvil {
  chroot =
}
)")
                       .arg(d, opt_.ssl ? "yes" : "no", layout)
                       .arg(imap_port_)
                       .arg(opt_.ssl ? imaps_port_ : 0)
                       .arg(opt_.plaintext_auth ? "no" : "yes")
                       .arg(home);
    if (opt_.debug_log)
        conf += "mail_debug = yes\n";
    if (!opt_.capability.isEmpty())
        conf += QString("imap_capability = %1\n").arg(opt_.capability);
    if (opt_.ssl)
        conf += QString("ssl_cert = <%1\nssl_key = <%2\n").arg(cert_file_, key_file_);
    QFile c(d + "/dovecot.conf");
    c.open(QIODevice::WriteOnly);
    c.write(conf.toUtf8());
    c.close();
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // Dovecot ends with the program that started it, also when that one
    // crashes, aborts or is killed at its time-out.
    process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    // -F keeps Dovecot in the foreground, so process_ is the server itself and its end shows in
    // the process state.
    process_.start("/usr/sbin/dovecot", {"-F", "-c", d + "/dovecot.conf"});
    if (!process_.waitForStarted(30000))
        return (error_ = "dovecot startet nicht").isEmpty();
    // A busy machine can take long to start the login processes: the bound
    // is generous, the wait ends at the first greeting.
    const QDeadlineTimer deadline(90000);
    while (!deadline.hasExpired()) {
        // Without an event loop the state is only brought up to date by a
        // wait: a Dovecot that ended (a port taken, a broken config) is
        // noticed at once, not at the deadline.
        if (process_.state() == QProcess::NotRunning || process_.waitForFinished(0)) {
            QFile log(d + "/log/dovecot.log");
            log.open(QIODevice::ReadOnly);
            error_ = "dovecot beendet: " + QString::fromUtf8(process_.readAll() + log.readAll());
            log.close();
            log.remove(); // a further attempt starts a log of its own
            return false;
        }
        // A connection alone may succeed before a login process is ready; only the "* OK" greeting
        // proves that the server answers.
        QTcpSocket probe;
        probe.connectToHost("127.0.0.1", imap_port_);
        if (probe.waitForConnected(1000) && probe.waitForReadyRead(20000) && probe.readAll().startsWith("* OK"))
            return true;
        QThread::msleep(100);
    }
    error_ = "dovecot antwortet nicht";
    return false;
}

QByteArray Dovecot::log() const
{
    QFile f(dir_.path() + "/log/dovecot.log");
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject Dovecot::account(const QString& encryption, const QString& host) const
{
    // An empty word counts as TLS. Any other word than these, "starttls" and "none" included, gets
    // the plain port.
    const bool tls = encryption == "tls" || encryption == "SSL/TLS" || encryption.isEmpty();
    return QJsonObject{{"id", 1},
                       {"name", "Praxis"},
                       {"email", "anna@praxis.example"},
                       {"imap_server", host},
                       {"imap_port", int(tls ? imaps_port_ : imap_port_)},
                       {"imap_user", kUser},
                       {"imap_password", kPassword},
                       {"imap_encryption", encryption}};
}

struct Dovecot::Session::Impl {
    QTcpSocket socket;
    QByteArray buf;
};

Dovecot::Session::Session(quint16 port) : d(std::make_unique<Impl>())
{
    // The greeting is read and dropped before LOGIN. Any failure leaves ok_ false, and the
    // destructor then sends no LOGOUT.
    d->socket.connectToHost("127.0.0.1", port);
    if (!d->socket.waitForConnected(30000) || !d->socket.waitForReadyRead(30000))
        return;
    d->socket.readAll();
    ok_ = run(QByteArray("LOGIN ") + kUser + " " + kPassword).contains(" OK ");
}

Dovecot::Session::~Session()
{
    if (ok_)
        run("LOGOUT");
}

QByteArray Dovecot::Session::run(const QByteArray& command, const QByteArray& literal)
{
    // A null literal means none, while an empty one that is not null is sent as {0+}. The plus
    // lets the bytes follow at once, without waiting for the server's go-ahead.
    const QByteArray tag = "S" + QByteArray::number(++tag_);
    QByteArray out = tag + " " + command;
    if (!literal.isNull())
        out += " {" + QByteArray::number(literal.size()) + "+}\r\n" + literal;
    d->socket.write(out + "\r\n");
    d->socket.waitForBytesWritten(30000);
    const QDeadlineTimer deadline(60000);
    for (;;) {
        // The tag counts only at the start of a line. In "* BYE\r\nS4 OK done\r\n" the line break
        // is found at 5, so the tagged line starts at 7. The blank after the tag keeps S1 from
        // matching S12, and bytes behind the tagged line stay in buf for the next call.
        const qsizetype at = d->buf.indexOf("\r\n" + tag + " ");
        const qsizetype first = d->buf.startsWith(tag + " ") ? 0 : (at < 0 ? -1 : at + 2);
        if (first >= 0) {
            const qsizetype end = d->buf.indexOf("\r\n", first);
            if (end >= 0) {
                const QByteArray answer = d->buf.left(end + 2);
                d->buf.remove(0, end + 2);
                return answer;
            }
        }
        // After the deadline or a lost connection the caller gets what has arrived so far,
        // possibly without a tagged line.
        if (deadline.hasExpired() || (!d->socket.waitForReadyRead(1000) && d->socket.state() != QTcpSocket::ConnectedState))
            return d->buf;
        d->buf += d->socket.readAll();
    }
}

bool Dovecot::Session::append(const QString& folder, const QByteArray& message, const QByteArray& flags)
{
    const QByteArray f = flags.isEmpty() ? QByteArray() : " (" + flags + ")";
    return run("APPEND \"" + folder.toUtf8() + "\"" + f, message).contains(" OK ");
}

bool Dovecot::Session::append_many(const QString& folder, const QList<QByteArray>& messages)
{
    // Each append waits for its own answer, so the messages arrive in list order and those before
    // a failure stay in the folder.
    for (const QByteArray& m : messages)
        if (!append(folder, m))
            return false;
    return true;
}

} // namespace quendal::test
