// quendal-demo-server: a demo practice server on a loopback address.
//
//   quendal-demo-server [--host 127.0.0.1] [--port 8000] [--data-dir DIR] [--password PW]
//
// Every demo user (admin, arzt, krueger, mfa, helfer) logs in with the demo
// password: --password, else the environment variable QUENDAL_DEMO_PASSWORD,
// else "demo". The workstation record points its scan and BDT folders below
// the data folder (default ~/quendal-demo).

#include "tools/demo_server/demo_chat.h"
#include "tools/demo_server/demodata.h"

#include <QCommandLineParser>
#include <QDir>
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
    parser.addOptions({hostOpt, portOpt, dirOpt, pwOpt, chatOpt});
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

    quendal::test::FakeServer server(quendal::test::FakeServer::Options{.host = host, .port = port});
    QString error;
    const quendal::demo::DemoOptions options{parser.value(dirOpt), password};
    if (!quendal::demo::seedDemoServer(server, options, &error)) {
        std::fprintf(stderr, "Demodaten fehlgeschlagen: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    if (!server.start()) {
        std::fprintf(stderr, "Server startet nicht: %s\n", server.errorString().toLocal8Bit().constData());
        return 1;
    }

    print(QStringLiteral("Demo-Praxisserver läuft auf %1").arg(server.baseUrl()));
    std::unique_ptr<quendal::demo::DemoChatServer> chat;
    if (const int chatPort = parser.value(chatOpt).toInt(); chatPort > 0 && chatPort <= 65535) {
        chat = std::make_unique<quendal::demo::DemoChatServer>(
            [&server](const QString &token) {
                quendal::test::RecordedRequest request;
                request.headers.append({QByteArrayLiteral("Authorization"), "Bearer " + token.toUtf8()});
                return server.authorizedUser(request);
            },
            quendal::demo::demoSeed().value(QStringLiteral("users")).toArray());
        if (chat->listen(host, quint16(chatPort)))
            print(QStringLiteral("Praxis-Chat auf %1:%2").arg(host).arg(chatPort));
        else
            print(QStringLiteral("Praxis-Chat nicht gestartet: Port %1 belegt").arg(chatPort));
    }
    print(QStringLiteral("Datenordner: %1").arg(QDir(options.dataDir).absolutePath()));
    print(QStringLiteral("Passwort aller Demo-Benutzer: %1").arg(password));
    QStringList users;
    for (const QJsonValue &u : quendal::demo::demoSeed().value(QStringLiteral("users")).toArray())
        users << QStringLiteral("%1 (%2)").arg(u[QStringLiteral("username")].toString(),
                                               u[QStringLiteral("role")].toString());
    print(QStringLiteral("Benutzer: %1").arg(users.join(QStringLiteral(", "))));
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
    return rc;
}
