/*
 * Drives the server update page against scripted answers from a fake server. page() opens the page
 * and waits for its first server information; a test then clicks start, the page posts the request
 * and polls the status route until update_finished comes. The outcome is read from the widgets,
 * the log box, the messages kept by the fake host and the requests the server counted. Polling is
 * set to a short interval once for the whole run, and each test ends only when the workers are
 * idle.
 */
#include "administration/update_ui/update_dialog.h"
#include "administration/update_ui/update_manager_page.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/settings_host.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

// Lets a Reply travel through QVariant, as the columns of serverUpdate_data need. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// The fixed keys are inserted after the extra ones and win where names clash. Progress is 100 for
// "completed" and 40 for each other state, the value stopPolling looks for on the bar.
Reply status(const QString& state, const QStringList& log = {}, const QJsonObject& extra = {})
{
    QJsonObject o = extra;
    o.insert("state", state);
    o.insert("progress", state == "completed" ? 100 : 40);
    o.insert("message", "Migration läuft");
    o.insert("log", QJsonArray::fromStringList(log));
    return Reply::json(o);
}

QList<Reply> times(int n, const Reply& r)
{
    return QList<Reply>(n, r);
}

} // namespace

// The server and the token are shared by all tests; the routes, the answer and the list of
// questions are set anew before each row.
class TestUpdateManager : public QObject {
    Q_OBJECT

    QTemporaryDir home_;
    FakeServer server_;
    // Given to each message box, whatever its kind. Tests change it between clicks to decline or
    // accept.
    QMessageBox::StandardButton answer_ = QMessageBox::Yes;
    QStringList asked_;

    // Returns the host together with the page, and callers have to keep the host for as long as
    // they use the page pointer. closedWhilePolling destroys the host on purpose to close the
    // page.
    std::pair<std::unique_ptr<FakeSettingsHost>, UpdateManagerUI*> page(const QVariantMap& args = FakeSettingsHost::page_args())
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* p = new UpdateManagerUI(host.get(), args);
        QSignalSpy loaded(p, &UpdateManagerUI::server_info_loaded);
        // QVERIFY contains a plain return, which would not compile in a function with a result;
        // the lambda gives it a void one. On failure the test is marked, but the page is still
        // returned.
        [&] { QVERIFY(loaded.wait(5000)); }();
        return {std::move(host), p};
    }

    // An empty box gives a list with one empty string, so first() and last() can be used without a
    // check.
    static QStringList log_lines(UpdateManagerUI* p) { return p->log_box()->toPlainText().split('\n'); }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("HOME", home_.path().toUtf8());
        logging::set_stderr_enabled(false);
        // Keeps the token in memory, away from the machine's real secret store. It has to be in
        // place before set_access_token below.
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY(server_.start());
        config::update_config({{"base_url", server_.baseUrl()}});
        config::set_access_token(server_.issueToken("admin"));
        // No test clears this, so it holds for the whole class and keeps rows with eleven polls
        // quick.
        set_interval_override("update.server_poll", 10);
        msg::set_hook([this](const msg::Request& r) {
            asked_ << r.title;
            return answer_;
        });
    }

    void init()
    {
        server_.resetRoutes();
        server_.clearLog();
        // The page asks for the version as soon as it opens, so this route is needed by each test;
        // a test may replace it afterwards.
        server_.on("GET", "admin/server-version", Reply::json(QJsonObject{{"version", "3.0.0"}}));
        answer_ = QMessageBox::Yes;
        asked_.clear();
    }

    // Lets late requests finish before init clears the routes and the request log, so they are not
    // counted for the next row.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void serverInformation()
    {
        {
            // The inner scope closes the first page before the version route is changed and a
            // second page is opened.
            auto [host, p] = page();
            QCOMPARE(p->version_label()->text(), QStringLiteral("Server-Version: 3.0.0"));
            QCOMPARE(p->connection_label()->text(), QStringLiteral("Status: Verbunden"));
            QVERIFY(p->availability_label()->isHidden());
            QCOMPARE(p->tabs()->tabText(0), QStringLiteral("Server Update"));
            QCOMPARE(p->type_box()->count(), 3);

            // The order matters, as all three checks run on the same page. The first sets version
            // 3.0.1, the second has no current_version and turns it into "unbekannt", and the
            // failed third one leaves that as it is.
            const QList<std::tuple<Reply, QString, QString>> checks{
                {Reply::json(QJsonObject{{"current_version", "3.0.1"}, {"available_version", "3.1.0"}, {"update_available", true}}),
                 "Update verfügbar: 3.1.0", "#ffcc00"},
                {Reply::json(QJsonObject{{"update_available", false}}), "Server ist aktuell", "#34c759"},
                {Reply::error(500, "x"), "Prüfung fehlgeschlagen", "#ff3b30"}};
            for (const auto& [reply, text, color] : checks) {
                server_.on("GET", "admin/server-update/check", reply);
                QSignalSpy done(p, &UpdateManagerUI::check_done);
                p->check_button()->click();
                // Read before the event loop runs, so this is the text the click itself sets, not
                // the server's answer.
                QCOMPARE(p->availability_label()->text(), QStringLiteral("Prüfe..."));
                QVERIFY(done.wait(5000));
                QCOMPARE(p->availability_label()->text(), text);
                QVERIFY(p->availability_label()->styleSheet().contains(color));
            }
            // The last readable answer named the version; one without names "unbekannt".
            QCOMPARE(p->version_label()->text(), QStringLiteral("Server-Version: unbekannt"));
        }
        server_.on("GET", "admin/server-version", Reply::dropConnection());
        auto [host, p] = page(settings_host::args(settings_host::standard_look(true)));
        QCOMPARE(p->version_label()->text(), QStringLiteral("Server-Version: Nicht verfügbar"));
        QCOMPARE(p->connection_label()->text(), QStringLiteral("Status: Nicht erreichbar"));
        // The dialog's args chose the dark colours.
        QVERIFY(p->connection_label()->styleSheet().contains("#ff453a"));
    }

    // A server update from the start to its end, with scripted answers.
    void serverUpdate_data()
    {
        QTest::addColumn<Reply>("start");
        QTest::addColumn<QList<Reply>>("statuses"); // one per poll, the last repeats
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("logged");   // lines of the log box, in this order
        QTest::addColumn<QStringList>("unlogged"); // lines it must not hold
        // How often the server's status must be cleared: once after a success, not at all after a
        // refusal or a failure.
        QTest::addColumn<int>("clears");
        const QStringList none;
        QTest::newRow("refused without message") << Reply::json(QJsonObject{{"success", false}}) << QList<Reply>{} << false
                                                 << "Server hat das Update abgelehnt" << none
                                                 << QStringList{"Update-Prozess auf dem Server gestartet"} << 0;
        // The markup must reach the log and the message exactly as the server sent it.
        QTest::newRow("refused with message")
            << Reply::json(QJsonObject{{"success", false}, {"message", "<b>Backup läuft</b>"}}) << QList<Reply>{} << false
            << "<b>Backup läuft</b>" << QStringList{"✗ <b>Backup läuft</b>"} << none << 0;
        QTest::newRow("500") << Reply::error(500, "kaputt") << QList<Reply>{} << false << "Keine Antwort vom Server" << none
                             << none << 0;
        // An answer that came but cannot be read gets a different sentence from the 500 and the
        // dropped connection, which both count as no answer.
        QTest::newRow("proxy page") << Reply::raw("<html><body>Gateway</body></html>", "text/html") << QList<Reply>{}
                                    << false << "Unerwartete Antwort des Servers." << none << none << 0;
        QTest::newRow("no connection") << Reply::dropConnection() << QList<Reply>{} << false << "Keine Antwort vom Server"
                                       << none << none << 0;
        // The start is answered with an empty body and still counts as accepted. Ten failed polls
        // in a row are tolerated, and the eleventh poll brings the success.
        QTest::newRow("ten empty polls, then a readable one")
            << Reply::raw("", "application/json") << times(10, Reply::error(503, "x")) + QList<Reply>{status("completed", {}, {{"current_version", "3.1.0"}})}
            << true << "Server erfolgreich aktualisiert! Version: 3.1.0"
            << QStringList{"Update-Prozess auf dem Server gestartet", "Server nicht erreichbar (Versuch 1/10)",
                           "Server nicht erreichbar (Versuch 10/10)", "✓ Server erfolgreich aktualisiert! Version: 3.1.0"}
            << QStringList{"Server nicht erreichbar (Versuch 11/10)"} << 1;
        // One failed poll more than above. The eleventh ends the update and is no longer logged as
        // an attempt, so "10/10" is the last such line.
        QTest::newRow("eleven empty polls") << Reply::json(QJsonObject{{"success", true}}) << times(11, Reply::error(503, "x"))
                                            << false << "Server nach Update nicht mehr erreichbar"
                                            << QStringList{"Server nicht erreichbar (Versuch 10/10)"}
                                            << QStringList{"Server nicht erreichbar (Versuch 11/10)"} << 0;
        // Only the part beyond the lines already shown is added: three lines first, then d and e.
        // The list of one line is shorter than the five shown, so "neu" does not appear. No
        // current_version is sent, hence the message ends right after "Version: ".
        QTest::newRow("log grows 3 to 5, then shrinks")
            << Reply::json(QJsonObject{{"success", true}})
            << QList<Reply>{status("running", {"a", "b", "c"}), status("running", {"a", "b", "c", "d", "e"}),
                            status("running", {"neu"}), status("completed", {"neu"})}
            << true << "Server erfolgreich aktualisiert! Version: "
            << QStringList{"Update-Prozess auf dem Server gestartet", "a", "b", "c", "d", "e",
                           "✓ Server erfolgreich aktualisiert! Version: "}
            << QStringList{"neu"} << 1;
        QTest::newRow("failed") << Reply::json(QJsonObject{{"success", true}})
                                << QList<Reply>{status("running"), status("failed", {}, {{"error", "Platte voll"}})} << false
                                << "Update fehlgeschlagen: Platte voll" << none << none << 0;
        QTest::newRow("failed without error") << Reply::json(QJsonObject{{"success", true}})
                                              << QList<Reply>{status("failed")} << false
                                              << "Update fehlgeschlagen: Unbekannter Fehler" << none << none << 0;
    }
    void serverUpdate()
    {
        QFETCH(Reply, start);
        QFETCH(QList<Reply>, statuses);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QFETCH(QStringList, logged);
        QFETCH(QStringList, unlogged);
        QFETCH(int, clears);
        server_.on("POST", "admin/server-update", start);
        // Rows that fail at the start have no status route, as no poll is expected there.
        if (!statuses.isEmpty())
            server_.on("GET", "admin/server-update/status").sequence(statuses);
        server_.on("POST", "admin/server-update/clear", Reply::json(QJsonObject{}));
        auto [host, p] = page();
        // The third entry is the restart. It must appear as "Nur Neustart" in the log and as
        // "restart" in the request, which ties the label to the value sent.
        p->type_box()->setCurrentIndex(2);
        QSignalSpy finished(p, &UpdateManagerUI::update_finished);
        p->start_button()->click();
        QCOMPARE(asked_, QStringList{"Server Update"});
        QVERIFY(!p->start_button()->isEnabled());
        QVERIFY(!p->type_box()->isEnabled());
        QVERIFY(p->stop_button()->isEnabled());
        QCOMPARE(log_lines(p).first(), QStringLiteral("Update-Prozess gestartet (Typ: Nur Neustart)..."));
        QVERIFY(finished.wait(10000));
        // The signal's first argument is the success flag.
        QCOMPARE(finished.first().first().toBool(), success);

        const auto posts = server_.requestsTo("POST", "/admin/server-update");
        QCOMPARE(posts.size(), 1);
        QCOMPARE(posts.first().json.object(), (QJsonObject{{"update_type", "restart"}}));
        QVERIFY(p->start_button()->isEnabled());
        QVERIFY(p->type_box()->isEnabled());
        QVERIFY(!p->stop_button()->isEnabled());
        QVERIFY(!p->update_thread());
        QCOMPARE(p->status_label()->text(), success ? QStringLiteral("Update erfolgreich!") : QStringLiteral("Update fehlgeschlagen"));
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages.first().title, success ? QStringLiteral("Erfolg") : QStringLiteral("Fehler"));
        QCOMPARE(host->messages.first().text, message);
        const QStringList lines = log_lines(p);
        // The result closes the log, with an empty line before it.
        QCOMPARE(lines.last(), (success ? QStringLiteral("✓ ") : QStringLiteral("✗ ")) + message);
        QCOMPARE(lines.at(lines.size() - 2), QString());
        // Each search begins at the previous hit, so the expected lines must appear in this order;
        // other lines may stand between them.
        qsizetype at = 0;
        for (const QString& l : logged) {
            at = lines.indexOf(l, at);
            QVERIFY2(at >= 0, qPrintable(l + " in " + lines.join('|')));
        }
        for (const QString& l : unlogged)
            QVERIFY2(!lines.contains(l), qPrintable(l));
        if (success) {
            QCOMPARE(p->progress_bar()->value(), 100);
            // The server information is read again.
            QTRY_COMPARE(server_.requestsTo("GET", "/admin/server-version").size(), 2);
        }
        // The first check waits for the request to arrive. With 0 expected it passes at once, so
        // the count is repeated after the workers are idle, which also catches a request too many.
        QTRY_COMPARE(server_.requestsTo("POST", "/admin/server-update/clear").size(), clears);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(server_.requestsTo("POST", "/admin/server-update/clear").size(), clears);
        // Without an expected request the list is empty, and first() must not be called on it.
        if (clears)
            QCOMPARE(server_.requestsTo("POST", "/admin/server-update/clear").first().json.object(), QJsonObject{});
    }

    // "Abbrechen" ends the polling only, after a question; the server is not cleared.
    void stopPolling()
    {
        server_.on("POST", "admin/server-update", Reply::json(QJsonObject{{"success", true}}));
        server_.on("GET", "admin/server-update/status", status("running", {"Backup erstellt"}));
        auto [host, p] = page();
        QSignalSpy finished(p, &UpdateManagerUI::update_finished);
        p->start_button()->click();
        // Two polls with the same log are needed to show further down that "Backup erstellt" is
        // written only once.
        QTRY_VERIFY(server_.requestsTo("GET", "/admin/server-update/status").size() >= 2);
        QCOMPARE(p->progress_bar()->value(), 40);
        QCOMPARE(p->status_label()->text(), QStringLiteral("Migration läuft"));
        // A declined question must leave the polling running; the wait of 100 is ten times the
        // poll interval.
        answer_ = QMessageBox::No;
        p->stop_button()->click();
        QVERIFY(!finished.wait(100));
        answer_ = QMessageBox::Yes;
        p->stop_button()->click();
        // The start asks once and each click on stop asks again, the declined one included.
        QCOMPARE(asked_, (QStringList{"Server Update", "Abbrechen", "Abbrechen"}));
        QVERIFY(finished.wait(5000));
        const QStringList lines = log_lines(p);
        QVERIFY(lines.contains("Polling abgebrochen"));
        QCOMPARE(lines.last(), QStringLiteral("✗ Update wurde abgebrochen"));
        QCOMPARE(lines.count("Backup erstellt"), 1);
        QCOMPARE(host->messages.first().text, QStringLiteral("Update wurde abgebrochen"));
        QVERIFY(p->start_button()->isEnabled());
        QVERIFY(!p->stop_button()->isEnabled());
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // The server goes on with its update, so its status must stay readable and is not cleared.
        QCOMPARE(server_.requestsTo("POST", "/admin/server-update/clear").size(), 0);
    }

    // The dialog closes while a poll is out: the poll ends, no further one
    // starts, nothing is cleared.
    void closedWhilePolling()
    {
        server_.on("POST", "admin/server-update", Reply::json(QJsonObject{{"success", true}}));
        // The delay keeps the poll open while the page closes. "completed" is chosen because a
        // page that still handled it would clear the server's status, which the last check would
        // notice.
        server_.on("GET", "admin/server-update/status", status("completed").withDelay(300));
        auto [host, p] = page();
        p->start_button()->click();
        QTRY_COMPARE(server_.requestsTo("GET", "/admin/server-update/status").size(), 1);
        // Stands for closing the dialog. From here on p is not used any more; only the server's
        // counts are.
        host.reset();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Five poll intervals, enough for a further poll to show up if one had been left
        // scheduled.
        QTest::qWait(50);
        QCOMPARE(server_.requestsTo("GET", "/admin/server-update/status").size(), 1);
        QCOMPARE(server_.requestsTo("POST", "/admin/server-update/clear").size(), 0);
    }

    // The client tab opens the update dialog with the page as parent.
    void clientTab()
    {
        auto [host, p] = page();
        QWidget* parent = nullptr;
        // The dialog is opened within the click, so the parent is known when click() returns.
        // Nothing is run modally, because the hook answers at once.
        dialogs::set_modal_hook([&parent](QDialog* d) {
            if (qobject_cast<update::UpdateCheck*>(d))
                parent = d->parentWidget();
            return int(QDialog::Rejected);
        });
        p->client_button()->click();
        // Removed before the comparison, since the hook refers to a local variable and a failing
        // QCOMPARE would leave the slot early.
        dialogs::set_modal_hook({});
        QCOMPARE(parent, p);
    }
};

// Supplies a main with a QApplication for the widgets; the moc output follows because the test
// class lives in this source file.
QTEST_MAIN(TestUpdateManager)
#include "test_update_manager.moc"
