// quendal-demo-server: a demo practice server on a loopback address.
//
//   quendal-demo-server [--host 127.0.0.1] [--port 8000] [--data-dir DIR] [--password PW]
//                       [--mail-ca FILE] [--update-key FILE] [--fresh] [--answer-html REGEX]
//                       [--late-answers REGEX [--late-seconds N]] [--drop-answers REGEX]
//                       [--trickle-answers REGEX]
//
// Every demo user (admin, arzt, krueger, mfa, helfer) logs in with the demo
// password: --password, else the environment variable QUENDAL_DEMO_PASSWORD,
// else "demo". The workstation record points its scan and BDT folders below
// the data folder (default ~/quendal-demo). With --mail-ca the practice's
// mail account is a private Dovecot on 127.0.0.1 with German mails (needs
// root and dovecot-imapd; the mailbox is kept in the data folder's "mail"),
// sent mails are delivered into it by an SMTP peer (python3-aiosmtpd), and
// an Exchange account is served over EWS; the CA
// certificates are written to FILE, which the client trusts through
// QUENDAL_MAIL_CA_FILE. --update-key names the private
// key that signs the offered client release (the build's
// demo-update/demo-update-key.pem, whose public half the demo client trusts).
// The data folder also holds last week's backup for the restore and, below
// "state", the practice as the last run left it (read at start, written
// before a change is answered and at the end; --fresh starts a new practice).
// --answer-html is for tests: requests whose "METHOD path" or path matches
// REGEX get a proxy's login page (200 text/html), and "POST
// demo-test/answer-html" {"pattern": "..."} changes REGEX while it runs.
// --late-answers and --drop-answers are for tests too: matching requests are
// handled (stored) and then answered only after N seconds (default 40), or
// their connection is dropped without an answer; with --trickle-answers
// their answer comes one byte every 100 ms, as over a poor link; "POST
// demo-test/late-answers" {"pattern", "mode": "late"|"drop"|"trickle",
// "seconds"} changes it while it runs. Only one of the three at a time.

#include "tools/demo_server/demo_backup.h"
#include "tools/demo_server/demo_chat.h"
#include "tools/demo_server/demo_store.h"
#include "tools/demo_server/demo_testseam.h"
#include "tools/demo_server/demo_writeseam.h"
#include "tools/demo_server/demodata.h"
#include "tools/demo_server/demo_mailpeers.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QTimer>

#include <memory>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

std::atomic<bool> g_quit{false};

void requestQuit(int)
{
    g_quit = true;
}

void print(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
}

} // namespace

int main(int argc, char **argv)
{
    // Rendering the demo PDFs needs fonts, not a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quendal-demo-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Demo-Praxisserver mit Beispieldaten (nur Loopback)."));
    parser.addHelpOption();
    const QCommandLineOption hostOpt(QStringLiteral("host"), QStringLiteral("Loopback-Adresse (Standard 127.0.0.1)."),
                                     QStringLiteral("adresse"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port (Standard 8000, 0 = frei wählen)."),
                                     QStringLiteral("port"), QStringLiteral("8000"));
    const QCommandLineOption dirOpt(QStringLiteral("data-dir"),
                                    QStringLiteral("Datenordner für Scan- und BDT-Ordner (Standard ~/quendal-demo)."),
                                    QStringLiteral("ordner"), quendal::demo::defaultDataDir());
    const QCommandLineOption pwOpt(QStringLiteral("password"),
                                   QStringLiteral("Passwort aller Demo-Benutzer (sonst QUENDAL_DEMO_PASSWORD, "
                                                  "sonst \"demo\")."),
                                   QStringLiteral("passwort"));
    const QCommandLineOption chatOpt(QStringLiteral("chat-port"),
                                     QStringLiteral("Port des Praxis-Chats (Standard 1235, 0 = kein Chat)."),
                                     QStringLiteral("port"), QStringLiteral("1235"));
    const QCommandLineOption mailOpt(QStringLiteral("mail-ca"),
                                     QStringLiteral("Startet das Demo-Postfach (Dovecot, nur als root) und legt "
                                                    "dessen CA-Zertifikat in dieser Datei ab."),
                                     QStringLiteral("datei"));
    const QCommandLineOption keyOpt(QStringLiteral("update-key"),
                                    QStringLiteral("Privater Schlüssel, mit dem das angebotene Client-Update signiert "
                                                   "wird (sonst QUENDAL_DEMO_UPDATE_KEY, sonst ein neuer)."),
                                    QStringLiteral("datei"));
    const QCommandLineOption freshOpt(QStringLiteral("fresh"),
                                      QStringLiteral("Eine Praxis ohne Benutzer: der Client startet die Ersteinrichtung "
                                                     "(der gespeicherte Stand im Datenordner wird ersetzt)."));
    const QCommandLineOption htmlOpt(QStringLiteral("answer-html"),
                                     QStringLiteral("Für Tests: Anfragen, deren \"METHODE Pfad\" oder Pfad auf den "
                                                    "Ausdruck passt, beantwortet eine Proxy-Anmeldeseite (200, HTML); "
                                                    "POST demo-test/answer-html ändert ihn zur Laufzeit."),
                                     QStringLiteral("regex"));
    const QCommandLineOption lateOpt(QStringLiteral("late-answers"),
                                     QStringLiteral("Für Tests: passende Anfragen werden ausgeführt und erst nach "
                                                    "--late-seconds beantwortet."),
                                     QStringLiteral("regex"));
    const QCommandLineOption lateSecondsOpt(QStringLiteral("late-seconds"),
                                            QStringLiteral("Sekunden bis zur späten Antwort (Standard 40)."),
                                            QStringLiteral("n"), QStringLiteral("40"));
    const QCommandLineOption dropOpt(QStringLiteral("drop-answers"),
                                     QStringLiteral("Für Tests: passende Anfragen werden ausgeführt, dann wird die "
                                                    "Verbindung ohne Antwort getrennt."),
                                     QStringLiteral("regex"));
    parser.addOptions({hostOpt, portOpt, dirOpt, pwOpt, chatOpt, mailOpt, keyOpt, freshOpt, htmlOpt});
    const QCommandLineOption trickleOpt(QStringLiteral("trickle-answers"),
                                        QStringLiteral("Für Tests: passende Anfragen werden ausgeführt, ihre Antwort "
                                                       "kommt Byte für Byte, eines alle 100 ms."),
                                        QStringLiteral("regex"));
    parser.addOptions({lateOpt, lateSecondsOpt, dropOpt, trickleOpt});
    parser.process(app);

    const QString host = parser.value(hostOpt);
    if (!quendal::test::isLoopbackHost(host)) {
        std::fprintf(stderr, "Nur Loopback-Adressen (127.0.0.x, ::1, localhost) sind erlaubt, nicht: %s\n",
                     host.toLocal8Bit().constData());
        return 2;
    }
    bool portOk = false;
    const int port = parser.value(portOpt).toInt(&portOk);
    if (!portOk || port < 0 || port > 65535) {
        std::fprintf(stderr, "Ungültiger Port: %s\n", parser.value(portOpt).toLocal8Bit().constData());
        return 2;
    }
    QString password = parser.value(pwOpt);
    if (password.isEmpty())
        password = qEnvironmentVariable("QUENDAL_DEMO_PASSWORD");
    if (password.isEmpty())
        password = quendal::demo::defaultDemoPassword();

    // Before the server answers: the demo script starts the client then.
    quendal::demo::DemoMailPeers mailPeers;
    if (parser.isSet(mailOpt))
        mailPeers.start(parser.value(dirOpt), parser.value(mailOpt));

    if (parser.isSet(keyOpt))
        qputenv("QUENDAL_DEMO_UPDATE_KEY", QFile::encodeName(parser.value(keyOpt)));

    quendal::test::FakeServer server(quendal::test::FakeServer::Options{.host = host, .port = port});
    QString error;
    quendal::demo::DemoOptions options{parser.value(dirOpt), password, parser.isSet(freshOpt)};
    options.keepState = true;
    if (!quendal::demo::seedDemoServer(server, options, &error)) {
        std::fprintf(stderr, "Demodaten fehlgeschlagen: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    if (parser.isSet(htmlOpt)) {
        if (!quendal::demo::setAnswerHtml(server, parser.value(htmlOpt), &error)) {
            std::fprintf(stderr, "Ungültiger Ausdruck für --answer-html: %s\n", error.toLocal8Bit().constData());
            return 2;
        }
        quendal::demo::addAnswerHtmlRoute(server);
    }
    const int lateModes = int(parser.isSet(lateOpt)) + int(parser.isSet(dropOpt)) + int(parser.isSet(trickleOpt));
    if (lateModes > 1) {
        std::fprintf(stderr, "Nur eine von --late-answers, --drop-answers und --trickle-answers ist möglich.\n");
        return 2;
    }
    if (lateModes == 1) {
        using quendal::demo::LateMode;
        const bool drop = parser.isSet(dropOpt);
        const bool trickle = parser.isSet(trickleOpt);
        const QCommandLineOption& chosen = drop ? dropOpt : trickle ? trickleOpt : lateOpt;
        if (!quendal::demo::setLateAnswers(server, parser.value(chosen),
                                           drop ? LateMode::Drop : trickle ? LateMode::Trickle : LateMode::Late,
                                           parser.value(lateSecondsOpt).toInt(), &error)) {
            std::fprintf(stderr, "Ungültige Angabe für --%s: %s\n", qPrintable(chosen.names().first()),
                         error.toLocal8Bit().constData());
            return 2;
        }
        quendal::demo::addLateAnswersRoute(server);
    }
    if (!server.start()) {
        std::fprintf(stderr, "Server startet nicht: %s\n", server.errorString().toLocal8Bit().constData());
        return 1;
    }

    print(QStringLiteral("Demo-Praxisserver läuft auf %1").arg(server.baseUrl()));
    std::unique_ptr<quendal::demo::DemoChatServer> chat;
    if (const int chatPort = parser.value(chatOpt).toInt(); chatPort > 0 && chatPort <= 65535) {
        chat = std::make_unique<quendal::demo::DemoChatServer>(server);
        // Histories and rooms survive a restart of the demo, as on a practice server.
        chat->set_store(QDir(options.dataDir).filePath(QStringLiteral("chat.json")));
        if (chat->listen(host, quint16(chatPort)))
            print(QStringLiteral("Praxis-Chat auf %1:%2").arg(host).arg(chatPort));
        else
            print(QStringLiteral("Praxis-Chat nicht gestartet: Port %1 belegt").arg(chatPort));
    }
    print(QStringLiteral("Datenordner: %1").arg(QDir(options.dataDir).absolutePath()));
    if (const auto store = quendal::demo::storeOf(server))
        print(store->hadState() ? QStringLiteral("Gespeicherter Stand der Praxis geladen (%1).").arg(store->folder())
                                : QStringLiteral("Änderungen werden in %1 gespeichert.").arg(store->folder()));
    if (options.fresh) {
        print(QStringLiteral("Praxis ohne Benutzer: der Client richtet den ersten Administrator ein."));
    } else {
        print(QStringLiteral("Passwort aller Demo-Benutzer: %1").arg(password));
        QStringList users;
        for (const QJsonValue &u : quendal::demo::demoSeed().value(QStringLiteral("users")).toArray())
            if (u[QStringLiteral("is_active")] != QJsonValue(false))
                users << QStringLiteral("%1 (%2)").arg(u[QStringLiteral("username")].toString(),
                                                       u[QStringLiteral("role")].toString());
        print(QStringLiteral("Benutzer: %1").arg(users.join(QStringLiteral(", "))));
        print(QStringLiteral("Backup der Vorwoche: %1 (Passwort %2)")
                  .arg(quendal::demo::demoSeededBackupPath(QDir(options.dataDir).absolutePath()),
                       quendal::demo::demoSeededBackupPassword()));
    }
    print(QStringLiteral("Beenden mit Strg+C."));
    std::fflush(stdout);

    std::signal(SIGINT, requestQuit);
    std::signal(SIGTERM, requestQuit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [] {
        if (g_quit)
            QCoreApplication::quit();
    });
    poll.start(100);
    const int rc = app.exec();
    server.stop();
    // What the last requests changed is on disk before the program ends.
    if (!quendal::demo::flushDemoState(server))
        std::fprintf(stderr, "Demo-Stand nicht gespeichert: %s\n",
                     QDir(options.dataDir).filePath(QStringLiteral("state")).toLocal8Bit().constData());
    quendal::demo::setStore(server, nullptr);
    return rc;
}
