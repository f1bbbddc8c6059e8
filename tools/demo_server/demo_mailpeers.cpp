#include "tools/demo_server/demo_mailpeers.h"

#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "tests/support/fake_ews.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace quendal::demo {

namespace {

void note(const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
}

// {"imap": n, "imaps": n, "smtp": n} of the last run.
QJsonObject readPorts(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
}

void writePorts(const QString& file, const QJsonObject& ports)
{
    QSaveFile f(file);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(QJsonDocument(ports).toJson(QJsonDocument::Compact));
        f.commit();
    }
}

// Whether Dovecot's mail processes (user "dovecot") can pass through every
// folder down to `dir`. The demo's own data folder gets the search bit for
// others (not the read bit) when it lacks it, as a temporary one does.
bool reachableByDovecot(const QString& dir)
{
    const passwd* pw = getpwnam("dovecot");
    if (!pw)
        return false;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    struct stat own {};
    const QByteArray self = QFile::encodeName(dir);
    if (::stat(self.constData(), &own) == 0 && own.st_uid == ::geteuid() && !(own.st_mode & S_IXOTH))
        ::chmod(self.constData(), (own.st_mode & 07777) | S_IXOTH);
    for (QString path = dir;; path = QFileInfo(path).path()) {
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        const bool passes = st.st_uid == uid ? (st.st_mode & S_IXUSR)
                            : st.st_gid == gid ? (st.st_mode & S_IXGRP)
                                               : (st.st_mode & S_IXOTH);
        if (!passes)
            return false;
        if (path == QLatin1String("/"))
            return true;
    }
}

// The mailbox below the data folder, so that its mails, flags and UIDs
// outlive a restart; empty when Dovecot could not use it there (the
// mailbox then lasts one run).
QString keptMailHome(const QString& dataDir)
{
    const QString data = QDir(dataDir).absolutePath();
    // Dovecot's configuration takes the path as a bare word.
    static const QRegularExpression unsafe(QStringLiteral("[\\s%\"'\\\\#]"));
    if (data.contains(unsafe) || !reachableByDovecot(data))
        return {};
    return data + QStringLiteral("/mail");
}

quint16 portOf(const QJsonObject& ports, const char* key)
{
    const int p = ports.value(QLatin1String(key)).toInt();
    return p > 0 && p < 65536 ? quint16(p) : 0;
}

void seedExchange(test::FakeEws& ews)
{
    using Item = test::FakeEws::Item;
    const QString inbox = ews.folderId(QStringLiteral("inbox"));
    const QString labs = ews.addFolder(QStringLiteral("Laborbefunde"), inbox);
    Item a;
    a.folderId = inbox;
    a.subject = QStringLiteral("Anfrage Hausbesuch Frau Becker");
    a.from = {QStringLiteral("Pflegedienst Sonnenschein"), QStringLiteral("kontakt@pflege-sonnenschein.example")};
    a.received = QStringLiteral("2026-12-15T07:40:00Z");
    a.body = QStringLiteral("Guten Morgen, Frau Becker bittet um einen Hausbesuch am Donnerstag.");
    ews.addItem(a);
    Item b;
    b.folderId = labs;
    b.subject = QStringLiteral("Befund Lipidstatus Herr Schmidt");
    b.from = {QStringLiteral("Labor Dr. Brenner"), QStringLiteral("befunde@labor-brenner.example")};
    b.received = QStringLiteral("2026-12-14T15:10:00Z");
    b.isRead = true;
    b.body = QStringLiteral("<html><body><p>LDL 162 mg/dl, über dem Zielwert.</p></body></html>");
    b.bodyType = QStringLiteral("HTML");
    ews.addItem(b);
}

} // namespace

struct DemoMailPeers::Impl {
    std::unique_ptr<test::Dovecot> dovecot;
    QProcess smtp;
    std::unique_ptr<test::FakeEws> ews;

    ~Impl()
    {
        if (smtp.state() != QProcess::NotRunning) {
            smtp.terminate();
            if (!smtp.waitForFinished(3000)) {
                smtp.kill();
                smtp.waitForFinished(2000);
            }
        }
    }

    // The SMTP peer's port, 0 when it does not run.
    quint16 startSmtp(quint16 preferred)
    {
        QFile script(QStringLiteral(":/demo/demo_smtp.py"));
        if (!script.open(QIODevice::ReadOnly) || !QFile::exists(QStringLiteral("/usr/bin/python3")))
            return 0;
        smtp.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The peer ends with the demo, also when the demo is killed.
        smtp.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        smtp.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-c"), QString::fromUtf8(script.readAll()), QStringLiteral("--port"),
                    QString::number(preferred), QStringLiteral("--cert"), dovecot->cert_file(), QStringLiteral("--key"),
                    dovecot->key_file(), QStringLiteral("--imap-port"), QString::number(dovecot->imap_port()),
                    QStringLiteral("--user"), QString::fromLatin1(test::Dovecot::kUser), QStringLiteral("--password"),
                    QString::fromLatin1(test::Dovecot::kPassword)});
        // Python starts slowly on a busy machine: wait for its READY line.
        QDeadlineTimer deadline(60000);
        QByteArray line;
        while (!line.contains('\n') && smtp.state() != QProcess::NotRunning && !deadline.hasExpired())
            if (smtp.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                line += smtp.readAllStandardOutput();
        const QList<QByteArray> words = line.trimmed().split(' ');
        return words.size() == 2 && words[0] == "READY" ? quint16(words[1].toUInt()) : 0;
    }
};

DemoMailPeers::DemoMailPeers() : d(std::make_unique<Impl>()) {}
DemoMailPeers::~DemoMailPeers() = default;

bool DemoMailPeers::start(const QString& dataDir, const QString& caFile)
{
    using test::Dovecot;
    namespace mail = test::mail;
    if (!Dovecot::available()) {
        note(QStringLiteral("Hinweis: kein Demo-Postfach (dovecot-imapd fehlt oder das Programm läuft nicht als root)."));
        return false;
    }
    QDir().mkpath(dataDir);
    const QString portsFile = QDir(dataDir).filePath(QStringLiteral("mail-ports.json"));
    const QJsonObject last = readPorts(portsFile);
    Dovecot::Options options{false, true, {}};
    options.imap_port = portOf(last, "imap");
    options.imaps_port = portOf(last, "imaps");
    options.home_dir = keptMailHome(dataDir);
    if (options.home_dir.isEmpty())
        note(QStringLiteral("Hinweis: Das Demo-Postfach kann nicht im Datenordner liegen (für Dovecot nicht erreichbar); "
                            "seine E-Mails gelten nur bis zum Ende der Demo."));
    // The sample mails go only into a new mailbox: a kept one has them already
    // (or the practice removed them).
    const bool newMailbox =
        options.home_dir.isEmpty() || !QFileInfo::exists(options.home_dir + QLatin1Char('/') + QLatin1String(Dovecot::kUser));
    d->dovecot = std::make_unique<Dovecot>(options);
    if (!d->dovecot->start()) {
        note(QStringLiteral("Hinweis: Demo-Postfach startet nicht: %1").arg(d->dovecot->error()));
        d->dovecot.reset();
        return false;
    }
    if (newMailbox) {
        Dovecot::Session s(d->dovecot->imap_port());
        const bool seeded =
            s.append(QStringLiteral("INBOX"),
                     mail::plain_message(QStringLiteral("Terminverschiebung Herr Weber"),
                                         QStringLiteral("Herr Weber bittet um einen neuen Termin nächste Woche.")))
            && s.append(QStringLiteral("INBOX"),
                        mail::plain_message(QStringLiteral("Rückfrage zur Überweisung"),
                                            QStringLiteral("Guten Tag, bitte senden Sie uns die Überweisung für "
                                                           "Frau Schneider noch einmal zu.")))
            && s.append(QStringLiteral("INBOX"), mail::message_with_pdf(mail::pdf_bytes()));
        if (!seeded)
            note(QStringLiteral("Hinweis: Demo-Postfach ohne Beispiel-E-Mails."));
    }
    // The Exchange mailbox over TLS with a CA of its own; the client trusts
    // both CAs through the one file.
    // A client's idle connection is let go soon, so the demo ends promptly.
    // Its port is kept across a restart: the client's Exchange account names it.
    auto ews = std::make_unique<test::FakeEws>(test::FakeEws::Options{true, {}, false, 5, portOf(last, "ews")});
    ews->addUser(QStringLiteral("empfang@demo-praxis.example"), QString::fromLatin1(Dovecot::kPassword),
                 QStringLiteral("Empfang Demo-Praxis"));
    if (ews->start()) {
        seedExchange(*ews);
        d->ews = std::move(ews);
    } else {
        note(QStringLiteral("Hinweis: Demo-Exchange-Postfach startet nicht: %1").arg(ews->errorString()));
    }
    QByteArray cas;
    for (const QString& file : {d->dovecot->ca_file(), d->ews ? d->ews->caCertFile() : QString()}) {
        QFile f(file);
        if (!file.isEmpty() && f.open(QIODevice::ReadOnly))
            cas += f.readAll() + '\n';
    }
    QSaveFile ca(caFile);
    if (!ca.open(QIODevice::WriteOnly) || ca.write(cas) != cas.size() || !ca.commit()) {
        note(QStringLiteral("Hinweis: CA-Zertifikat des Demo-Postfachs lässt sich nicht nach %1 schreiben.").arg(caFile));
        return false;
    }
    const quint16 smtpPort = d->startSmtp(portOf(last, "smtp"));
    if (smtpPort == 0)
        note(QStringLiteral("Hinweis: kein Demo-SMTP-Server (python3-aiosmtpd fehlt?); E-Mails lassen sich nicht senden."));
    writePorts(portsFile, QJsonObject{{QStringLiteral("imap"), d->dovecot->imap_port()},
                                      {QStringLiteral("imaps"), d->dovecot->imaps_port()},
                                      {QStringLiteral("smtp"), smtpPort},
                                      {QStringLiteral("ews"), d->ews ? d->ews->port() : 0}});

    // The demo's account records name these peers (read per request).
    qputenv("QUENDAL_DEMO_IMAP_PORT", QByteArray::number(d->dovecot->imaps_port()));
    qputenv("QUENDAL_DEMO_IMAP_USER", Dovecot::kUser);
    qputenv("QUENDAL_DEMO_IMAP_PASSWORD", Dovecot::kPassword);
    if (smtpPort != 0)
        qputenv("QUENDAL_DEMO_SMTP_PORT", QByteArray::number(smtpPort));
    note(QStringLiteral("Demo-Postfach (IMAP mit TLS) auf 127.0.0.1:%1").arg(d->dovecot->imaps_port()));
    if (smtpPort != 0)
        note(QStringLiteral("Demo-SMTP (STARTTLS) auf 127.0.0.1:%1, stellt ins Demo-Postfach zu").arg(smtpPort));
    if (d->ews) {
        qputenv("QUENDAL_DEMO_EWS_URL", d->ews->endpoint().toUtf8());
        qputenv("QUENDAL_DEMO_EWS_USER", "empfang@demo-praxis.example");
        note(QStringLiteral("Demo-Exchange (EWS) auf %1").arg(d->ews->endpoint()));
    }
    return true;
}

} // namespace quendal::demo
