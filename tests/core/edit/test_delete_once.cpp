// A delete whose answer came late or never is told truthfully: the list read
// again settles it, and a second click while one runs sends nothing.

#include "core/clock.h"
#include "core/edit/delete_once.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QMutex>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <optional>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Two entries on the fake server; DELETE entries/2 acts as `mode` says.
struct Entries {
    // DropUndone cuts the connection with the entry still there, Drop only after removing it. To
    // the client both look alike until it reads the list.
    enum Mode { Answer, Drop, DropUndone, Late, Refuse };
    QMutex mutex;
    // The DELETE handler removes by position, index 1, so the entry with id 2 has to stay second.
    QJsonArray list{QJsonObject{{"id", 1}, {"text", "A"}}, QJsonObject{{"id", 2}, {"text", "B"}}};
    Mode mode = Answer;
    // When false, each read of the list is cut off, and a delete without answer cannot be settled.
    bool list_readable = true;

    void install(FakeServer& server)
    {
        server.on("DELETE", "entries/2", [this](const RecordedRequest&) {
            QMutexLocker lock(&mutex);
            // Returns before the removal: a refused delete leaves both entries.
            if (mode == Refuse)
                return Reply::error(409, "Eintrag ist gesperrt");
            if (mode != DropUndone)
                list.removeAt(1);
            if (mode == Drop || mode == DropUndone)
                return Reply::dropConnection();
            // Later than the 500 ms of init(), so outcomes() sees a time-out;
            // one_delete_per_window() allows more time and gets this answer.
            if (mode == Late)
                return Reply::json(QJsonObject{{"success", true}}).withDelay(2500);
            return Reply::empty();
        });
        server.on("GET", "entries", [this](const RecordedRequest&) {
            QMutexLocker lock(&mutex);
            if (!list_readable)
                return Reply::dropConnection();
            return Reply::json(QJsonObject{{"items", list}});
        });
    }
    int size()
    {
        QMutexLocker lock(&mutex);
        return list.size();
    }
};

// `remove` sends the request, `find` reads the list that settles a missing answer, and `id` says
// which entry to look for in it.
edit::Deletion entry_deletion()
{
    edit::Deletion d;
    d.remove = [] { return servcon::send_request("DELETE", QStringLiteral("entries/2")); };
    d.find = [] { return servcon::get_data("entries"); };
    d.id = QStringLiteral("2"); // the id as text still finds the listed number
    return d;
}

} // namespace

// Needed for the result column of outcomes_data(); it has to stand at global scope.
Q_DECLARE_METATYPE(quendal::edit::Deleted::Result)

class TestDeleteOnce : public QObject {
    Q_OBJECT

    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
    }

    void init()
    {
        // The address is set after the reset, which would otherwise discard it.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        set_interval_override("servcon.REQUEST_TIMEOUT", 500);
    }
    void cleanup()
    {
        // No worker may run on into the next test, where its request would meet other routes and a
        // cleared log.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        clear_interval_overrides();
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("list_readable");
        QTest::addColumn<edit::Deleted::Result>("result");
        // `settled` is true only where the list showed the entry gone; `says` is the failure text,
        // compared only if the delete did not succeed; `left` counts the entries remaining on the
        // server.
        QTest::addColumn<bool>("settled");
        QTest::addColumn<QString>("says");
        QTest::addColumn<int>("left");
        using R = edit::Deleted::Result;
        QTest::newRow("answered") << int(Entries::Answer) << true << R::Deleted << false << QString() << 1;
        QTest::newRow("dropped after deleting: gone") << int(Entries::Drop) << true << R::Deleted << true << QString() << 1;
        QTest::newRow("late answer: gone") << int(Entries::Late) << true << R::Deleted << true << QString() << 1;
        // Still listed means not deleted, which is a definite answer: Refused, not Unknown.
        QTest::newRow("dropped, still listed") << int(Entries::DropUndone) << true << R::Refused << false
                                               << edit::not_deleted_text() << 2;
        // One entry is left because the server did delete, but the client cannot know that and
        // must say so.
        QTest::newRow("dropped, list unreadable") << int(Entries::Drop) << false << R::Unknown << false
                                                  << edit::unknown_delete_text() << 1;
        // The text expected is the one the caller hands to delete_failure_text(), not the server's
        // own message.
        QTest::newRow("refused") << int(Entries::Refuse) << true << R::Refused << false
                                 << QStringLiteral("Gesperrt") << 2;
    }

    void outcomes()
    {
        QFETCH(int, mode);
        QFETCH(bool, list_readable);
        QFETCH(edit::Deleted::Result, result);
        QFETCH(bool, settled);
        QFETCH(QString, says);
        QFETCH(int, left);
        Entries entries;
        entries.mode = Entries::Mode(mode);
        entries.list_readable = list_readable;
        entries.install(server);

        // delete_now() returns the outcome itself, so neither a window nor a callback is needed
        // here.
        const edit::Deleted d = edit::delete_now(entry_deletion());
        QCOMPARE(d.result, result);
        QCOMPARE(d.settled, settled);
        // A delete settled by the list also counts as ok, although its own request got no answer.
        QCOMPARE(d.reply.ok, d.result == edit::Deleted::Result::Deleted);
        QCOMPARE(server.requestsTo("DELETE", "/entries/2").size(), 1); // sent once
        QCOMPARE(entries.size(), left);
        // Nothing without answer is called a plain failure.
        const QString text = edit::delete_failure_text(d, QStringLiteral("Gesperrt"));
        if (result != edit::Deleted::Result::Deleted)
            QCOMPARE(text, says);
    }

    void no_connection_says_so()
    {
        // Nothing is expected to listen on this port, so the DELETE never reaches a server. That
        // is a plain failure, not Unknown, even though the list cannot be read either.
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:1")}});
        const edit::Deleted d = edit::delete_now(entry_deletion());
        QCOMPARE(d.result, edit::Deleted::Result::Refused);
        QVERIFY(edit::delete_failure_text(d, QStringLiteral("Gesperrt")).startsWith(QStringLiteral("Fehler beim Löschen: ")));
    }

    // While a delete of a window runs, another sends nothing; the answer
    // comes to the window on the GUI thread, and the window may go first.
    void one_delete_per_window()
    {
        Entries entries;
        entries.mode = Entries::Late;
        entries.install(server);
        // Longer than the 2500 ms delay: the real answer arrives, and until then there is time to
        // check the running state.
        set_interval_override("servcon.REQUEST_TIMEOUT", 10000);
        QWidget window;
        auto* pressed = new QPushButton(&window);
        auto* other = new QPushButton(&window);
        std::optional<edit::Deleted> got;
        QVERIFY(edit::delete_async(
            &window, entry_deletion(),
            [&](const edit::Deleted& d) {
                QVERIFY(pressed->isEnabled()); // on again before the window hears
                got = d;
            },
            pressed));
        QVERIFY(edit::deleting(&window));
        QVERIFY(!pressed->isEnabled()); // off while it runs
        // Refused because the window is already deleting, even though another button was pressed;
        // its callback must never run.
        QVERIFY(!edit::delete_async(
            &window, entry_deletion(), [&](const edit::Deleted&) { QFAIL("second answer"); }, other));
        QVERIFY(other->isEnabled()); // a delete that never started leaves its button alone
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 20000);
        QCOMPARE(got->result, edit::Deleted::Result::Deleted);
        QVERIFY(!edit::deleting(&window));
        QVERIFY(pressed->isEnabled());
        QCOMPARE(server.requestsTo("DELETE", "/entries/2").size(), 1);

        // Second part: the window is destroyed while its delete is still under way.
        auto* gone = new QWidget;
        bool called = false;
        QVERIFY(edit::delete_async(gone, entry_deletion(), [&](const edit::Deleted&) { called = true; }));
        delete gone;
        // First the worker has to finish, then the events it queued are processed. Only after both
        // does an uncalled callback prove anything.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(20)));
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

// The tests create widgets and so need the QApplication that QTEST_MAIN sets up.
QTEST_MAIN(TestDeleteOnce)
#include "test_delete_once.moc"
