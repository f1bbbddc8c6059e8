/*
 * Checks the SMTP and IMAP settings of one record and reports the failures together. perform()
 * does the work, run() passes its result on as a signal, and the queue runs such tests one after
 * another on workers. Each start() leaves a future in last_ that the next test waits for. last_
 * has no lock, so start() and running() belong on one thread.
 */
#include "communication/mailsettings/connection_test.h"

#include "communication/mailops/mail_send.h"
#include "communication/mailsettings/mail_probe.h"
#include "core/i18n/i18n.h"

#include <QStringList>

namespace quendal::mailsettings {

namespace {

QString text(const QJsonObject& o, const char* key)
{
    // A number such as 12345 becomes "12345"; a missing key or null gives an empty text.
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? QString::number(v.toInteger()) : v.toString();
}

} // namespace

ConnectionTestThread::ConnectionTestThread(const QJsonObject& settings, QObject* parent)
    : QThread(parent)
    , settings_(settings)
{
}

void ConnectionTestThread::run()
{
    const auto [ok, message] = perform(settings_);
    Q_EMIT test_complete(ok, message);
}

QPair<bool, QString> ConnectionTestThread::perform(const QJsonObject& s, int timeout_ms)
{
    // A failed SMTP check does not stop the IMAP check, so one run can report both causes, one per
    // line.
    QStringList failures;
    const QString smtp_server = text(s, "smtp_server").trimmed();
    if (!smtp_server.isEmpty()) {
        // Going through QVariant accepts both 465 and "465". Text that is no number gives 0, and 0
        // or 70000 falls back to 587.
        int port = s.value(QStringLiteral("smtp_port")).toVariant().toInt();
        if (port <= 0 || port > 65535)
            port = 587;
        QString error;
        if (!mail::test_smtp_connection(smtp_server, port, text(s, "smtp_user"), text(s, "smtp_password"),
                                        text(s, "smtp_encryption"), timeout_ms, &error))
            failures << QStringLiteral("SMTP: ") + error;
    }
    const QString imap_server = text(s, "imap_server").trimmed();
    if (!imap_server.isEmpty()) {
        ImapLogin login;
        login.host = imap_server;
        login.encryption = text(s, "imap_encryption");
        // The encryption must be read first, since the port is worked out from it.
        login.port = imap_test_port(s.value(QStringLiteral("imap_port")), login.encryption);
        login.user = text(s, "imap_user");
        login.password = text(s, "imap_password");
        // An empty text means the login worked.
        const QString error = test_imap(login, timeout_ms);
        if (!error.isEmpty())
            failures << QStringLiteral("IMAP: ") + error;
    }
    if (!failures.isEmpty())
        return {false, failures.join(QLatin1Char('\n'))};
    return {true, quendal::tr("Verbindung erfolgreich getestet!")};
}

} // namespace quendal::mailsettings

#include "core/worker_keeper.h"

#include <QPointer>

namespace quendal::mailsettings {

void ConnectionTestQueue::start(const QJsonObject& settings, QObject* receiver,
                                std::function<void(bool, const QString&)> done)
{
    // A promise cannot be copied; the shared_ptr keeps the lambda copyable.
    auto finished = std::make_shared<std::promise<void>>();
    // Taken before last_ is replaced; otherwise the worker would wait for its own promise and
    // never end.
    std::shared_future<void> before = last_;
    last_ = finished->get_future().share();
    QPointer<QObject> guard(receiver);
    WorkerKeeper::instance().start(
        [settings, guard, done = std::move(done), finished, before] {
            // The first test has no predecessor, and wait() on a future without state is
            // undefined.
            if (before.valid())
                before.wait();
            bool ok = false;
            QString message;
            {
                ConnectionTestThread test(settings);
                // The direct connection runs the slot inside run(), so ok and message are set
                // before the block ends, without an event loop.
                QObject::connect(&test, &ConnectionTestThread::test_complete, &test,
                                 [&](bool success, const QString& text) {
                                     ok = success;
                                     message = text;
                                 }, Qt::DirectConnection);
                test.run();
            }
            // Posted before the next test may start, so results arrive in order.
            WorkerKeeper::post_to_gui([guard, done, ok, message] {
                if (guard)
                    done(ok, message);
            });
            // Lets the next test go on.
            finished->set_value();
        },
        QStringLiteral("mail-connection-test"));
}

bool ConnectionTestQueue::running() const
{
    // A wait of zero seconds only polls. The result is posted before the promise is set, so this
    // can already be false while done is still pending.
    return last_.valid() && last_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

} // namespace quendal::mailsettings
