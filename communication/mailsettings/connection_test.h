#pragma once

#include <QJsonObject>
#include <QString>
#include <QThread>

namespace quendal::mailsettings {

// The connection test of the IMAP/SMTP dialogs over a record of the dialog's
// SMTP and IMAP values (smtp_server, smtp_port, smtp_user, smtp_password,
// smtp_encryption, imap_*). Touches no widget: the result comes only through
// test_complete, once. The dialogs call run() on a worker of the worker
// keeper; it may as well be started as a thread of its own.
class ConnectionTestThread : public QThread {
    Q_OBJECT
public:
    explicit ConnectionTestThread(const QJsonObject& settings, QObject* parent = nullptr);

    void run() override;

    // The whole test: (true, "Verbindung erfolgreich getestet!") or (false,
    // the "SMTP: ..." / "IMAP: ..." lines). Each connection is bounded by
    // timeout_ms.
    static QPair<bool, QString> perform(const QJsonObject& settings, int timeout_ms = 10000);

Q_SIGNALS:
    void test_complete(bool success, const QString& message);

private:
    QJsonObject settings_;
};

} // namespace quendal::mailsettings

#include <QObject>
#include <functional>
#include <future>

namespace quendal::mailsettings {

// The running connection test of a settings page: a new test runs on the
// worker keeper and waits there for the one before it to end, never on the
// GUI thread. `done` runs on the GUI thread while `receiver` lives.
class ConnectionTestQueue {
public:
    void start(const QJsonObject& settings, QObject* receiver, std::function<void(bool, const QString&)> done);
    bool running() const;

private:
    std::shared_future<void> last_;
};

} // namespace quendal::mailsettings
