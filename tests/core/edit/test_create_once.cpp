// A creation whose answer came late or never is made once and told
// truthfully: the look at the list settles it, the key goes with a retry.

#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/time/datetime.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>
#include <QWidget>

#include <optional>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// A list of entries on the fake server: POST stores (once per
// Idempotency-Key) and answers as `mode` says; GET lists.
struct Entries {
    // Answer stores and replies at once. Drop stores, then cuts the connection. Late stores, then
    // replies after the client's time-out. Refuse and DropUnstored store nothing; the first says
    // so with a 422, the second just cuts the connection.
    enum Mode { Answer, Drop, Late, Refuse, DropUnstored };
    // Taken by both handlers, add_twin() and size() before they touch the list, since requests
    // arrive while the test is running.
    QMutex mutex;
    QJsonArray list;
    // The record first made under each key. A repeated key gets this record again instead of a
    // second entry.
    QHash<QByteArray, QJsonObject> by_key;
    Mode mode = Answer;
    int unreadable = 0; // so many reads of the list fail first (-1: all)

    // The handlers keep a pointer to this object, so it has to outlive the requests of its test;
    // init() drops the routes before the next one.
    void install(FakeServer& server)
    {
        server.on("POST", "entries", [this](const RecordedRequest& req) {
            QMutexLocker lock(&mutex);
            // Refused before anything is stored, so the list stays as it was and the client has a
            // clear answer.
            if (mode == Refuse)
                return Reply::error(422, "Text fehlt");
            QJsonObject made;
            const QByteArray key = req.header("Idempotency-Key");
            // A request without a key is never looked up: two of them make two entries. A known
            // key skips the storing, but `mode` still decides below how the answer goes out.
            if (!key.isEmpty() && by_key.contains(key)) {
                made = by_key.value(key);
            } else if (mode != DropUnstored) {
                made = req.jsonObject();
                // Ids count up from 1 and nothing is ever removed, so the newest entry's id equals
                // the list's size. outcomes() relies on that to tell the new entry from the twin.
                made.insert("id", list.size() + 1);
                // The time and user are filled in by the server, not sent by the client; the
                // `matches` of entry_creation() needs both to recognise the entry.
                made.insert("created_at", dates::to_server_text(dates::now_clock_time()));
                made.insert("created_by", "arzt");
                list.append(made);
                if (!key.isEmpty())
                    by_key.insert(key, made);
            }
            // Comes after the storing on purpose: with Drop the entry exists although the client
            // hears nothing, with DropUnstored it does not.
            if (mode == Drop || mode == DropUnstored)
                return Reply::dropConnection();
            // 2500 ms is well past the 500 ms time-out set in init(), so the client has given up
            // before this answer leaves.
            if (mode == Late)
                return Reply::json(made, 201).withDelay(2500);
            return Reply::json(made, 201);
        });
        server.on("GET", "entries", [this](const RecordedRequest&) {
            QMutexLocker lock(&mutex);
            if (unreadable != 0) {
                // Only a positive count runs down: 1 fails the first read and lets the second
                // through, while -1 stays as it is and fails them all.
                if (unreadable > 0)
                    --unreadable;
                return Reply::dropConnection();
            }
            return Reply::json(QJsonObject{{"items", list}});
        });
    }
    // An entry that reads like the one about to be sent, made minutes ago
    // by the same user ("Rezept ausgestellt" is written several times a day).
    void add_twin(const QString& text)
    {
        QMutexLocker lock(&mutex);
        // 120 seconds is still recent to edit::created_recently, and text, date and user are equal
        // too. The twin therefore passes `matches`, and only a list read before the POST can tell
        // it from the new entry.
        list.append(QJsonObject{{"id", list.size() + 1}, {"text", text}, {"date", "2026-12-17T10:00"},
                                {"created_at", dates::to_server_text(dates::now_clock_time().addSecs(-120))},
                                {"created_by", "arzt"}});
    }
    int size()
    {
        QMutexLocker lock(&mutex);
        return list.size();
    }
};

// The creation as a window would fill it in. `write` leaves its argument unused, yet the tests
// expect an Idempotency-Key on the POST.
edit::Creation entry_creation(const QString& text)
{
    const QJsonObject sent{{"text", text}, {"date", "2026-12-17T10:00"}};
    edit::Creation c;
    c.input = sent;
    c.write = [sent](const QString&) { return servcon::post_data("entries", sent); };
    c.find = [] { return servcon::get_data("entries"); };
    // All three must hold: the same values, the same user and a recent time. The values alone
    // would also fit an entry a colleague wrote or one from long ago.
    c.matches = [sent](const QJsonObject& listed) {
        return edit::same_values(listed, sent, {"text", "date"}) && listed.value("created_by") == "arzt"
            && edit::created_recently(listed, "created_at");
    };
    return c;
}

} // namespace

// QTest columns and QFETCH need the enum as a metatype, and the macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(quendal::edit::CreateResult)

class TestCreateOnce : public QObject {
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
        // Reset comes first; done after update_config it would wipe the server address again.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        // Short, so that the rows with a late answer time out quickly; cleanup() takes it back.
        set_interval_override("servcon.REQUEST_TIMEOUT", 500);
    }
    void cleanup()
    {
        // Workers must be finished before the next row swaps routes and configuration, or a
        // leftover request would be counted there.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        clear_interval_overrides();
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("unreadable");
        QTest::addColumn<bool>("twin"); // an identical older entry exists
        QTest::addColumn<edit::CreateResult>("result");
        // `stored` counts what the server holds at the end, the twin included; an empty `text`
        // means the error text is not compared.
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("text");
        const auto row = [](const char* name, Entries::Mode mode, int unreadable, bool twin, edit::CreateResult result,
                            int stored, const QString& text = QString()) {
            QTest::newRow(name) << int(mode) << unreadable << twin << result << stored << text;
        };
        using R = edit::CreateResult;
        row("answered", Entries::Answer, 0, false, R::Created, 1);
        row("server says no", Entries::Refuse, 0, false, R::Refused, 0, "Text fehlt");
        row("stored, dropped: found", Entries::Drop, 0, false, R::Created, 1);
        row("stored, late: found", Entries::Late, 0, false, R::Created, 1);
        // The list can be read and lacks the entry, so the user may be told that nothing was
        // created.
        row("dropped before storing", Entries::DropUnstored, 0, false, R::Refused, 0, edit::not_created_text());
        // The entry is on the server, but no read gets through to show it: the result has to stay
        // open, not become a failure.
        row("list unreadable", Entries::Drop, -1, false, R::Unknown, 1, edit::unknown_create_text());
        // The older twin is never taken for the new entry.
        row("twin, reset before the server", Entries::DropUnstored, 0, true, R::Refused, 1, edit::not_created_text());
        // The twin has id 1 and the new entry id 2; the look must come back with 2.
        row("twin, stored, dropped", Entries::Drop, 0, true, R::Created, 2);
        row("twin, stored, late", Entries::Late, 0, true, R::Created, 2);
        // Without the list of before, a match may be the twin.
        row("twin, first read failed", Entries::DropUnstored, 1, true, R::Unknown, 1, edit::unknown_create_text());
        // An empty list settles it even without the earlier read: where nothing matches, there is
        // no twin to mistake.
        row("first read failed, nothing there", Entries::DropUnstored, 1, false, R::Refused, 0,
            edit::not_created_text());
    }

    void outcomes()
    {
        QFETCH(int, mode);
        QFETCH(int, unreadable);
        QFETCH(bool, twin);
        QFETCH(edit::CreateResult, result);
        QFETCH(int, stored);
        QFETCH(QString, text);
        Entries entries;
        entries.mode = Entries::Mode(mode);
        entries.unreadable = unreadable;
        if (twin)
            entries.add_twin("Kontrolle");
        entries.install(server);

        QWidget window;
        std::optional<edit::Created> got;
        // True means only that the creation has started; the result comes through the callback
        // once the event loop runs.
        QVERIFY(edit::create_async(&window, entry_creation("Kontrolle"), [&](const edit::Created& c) { got = c; }));
        QVERIFY(edit::creating(&window));
        // A second click while it runs sends nothing.
        QVERIFY(!edit::create_async(&window, entry_creation("Kontrolle"), [](const edit::Created&) {
            // QFAIL leaves only the lambda, but the test is marked as failed all the same.
            QFAIL("a second creation ran");
        }));
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        QVERIFY(!edit::creating(&window));
        QCOMPARE(got->result, result);
        // `settled` marks a success learned from the list: true for Drop with Created, false when
        // the server answered itself or nothing was created.
        QCOMPARE(got->settled, result == edit::CreateResult::Created && mode != int(Entries::Answer));
        // Created answers as a success even when found by the look.
        QCOMPARE(got->reply.ok, result == edit::CreateResult::Created);
        // Neither the second click nor the look at the list may send another POST.
        QCOMPARE(server.requestsTo("POST", "/entries").size(), 1);
        QCOMPARE(entries.size(), stored);
        if (result == edit::CreateResult::Created) {
            QCOMPARE(got->record.value("text").toString(), QString("Kontrolle"));
            QCOMPARE(got->record.value("id").toInt(), stored); // the new one, not the twin
        }
        if (!text.isEmpty())
            QCOMPARE(got->reply.error(), text);
        QVERIFY(!server.lastRequest().header("Idempotency-Key").isEmpty()
                || !server.requestsTo("POST", "/entries").first().header("Idempotency-Key").isEmpty());
    }

    // After an unsettled creation the same input goes again with the same
    // key, so a server that knows the header stores it once; a new input
    // and a confirmed creation take a new key.
    void retry_keeps_the_key()
    {
        Entries entries;
        entries.mode = Entries::Drop;
        // Stored but neither answered nor readable: this leads to Unknown, the state in which the
        // key must be kept.
        entries.unreadable = -1;
        entries.install(server);
        QWidget window;
        std::optional<edit::Created> got;
        const auto create = [&](const QString& text) {
            // Without the reset the wait below would be satisfied by the previous call's result.
            got.reset();
            QVERIFY(edit::create_async(&window, entry_creation(text), [&](const edit::Created& c) { got = c; }));
            QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        };
        create("Kontrolle");
        QCOMPARE(got->result, edit::CreateResult::Unknown);
        const QByteArray first = server.requestsTo("POST", "/entries").last().header("Idempotency-Key");
        // The list stays unreadable, so from here on success can come only from the answer to the
        // POST.
        entries.mode = Entries::Answer;
        create("Kontrolle");
        QCOMPARE(got->result, edit::CreateResult::Created);
        QCOMPARE(server.requestsTo("POST", "/entries").last().header("Idempotency-Key"), first);
        // Still one entry: the server knew the key and handed back the record of the first try.
        QCOMPARE(entries.size(), 1);
        // The last creation was confirmed, so equal input now means a second entry, with a key of
        // its own.
        create("Kontrolle");
        QVERIFY(server.requestsTo("POST", "/entries").last().header("Idempotency-Key") != first);
        QCOMPARE(entries.size(), 2);
    }

    void matching()
    {
        // Differences in writing do not count: a time with or without seconds, 3 or "3", and a
        // null that the listed record leaves out.
        const QJsonObject sent{{"text", "A"}, {"start", "2026-12-17T10:00"}, {"n", 3}, {"none", QJsonValue::Null}};
        QVERIFY(edit::same_values({{"text", "A"}, {"start", "2026-12-17T10:00:00"}, {"n", "3"}}, sent,
                                  {"text", "start", "n", "none"}));
        QVERIFY(!edit::same_values({{"text", "B"}, {"start", "2026-12-17T10:00:00"}}, sent, {"text"}));
        QVERIFY(!edit::same_values({{"text", "A"}, {"start", "2026-12-17T11:00:00"}}, sent, {"start"}));
        // A value that was sent but is missing from the listed record is a mismatch, unlike a
        // missing null.
        QVERIFY(!edit::same_values({{"text", "A"}}, sent, {"n"}));
        // A server that stores an empty text for null (and the other way).
        QVERIFY(edit::same_values({{"none", ""}}, sent, {"none"}));
        QVERIFY(edit::same_values({{"text", QJsonValue::Null}}, {{"text", " "}}, {"text"}));
        QVERIFY(!edit::same_values({{"none", "x"}}, sent, {"none"}));
        const QString now = dates::to_server_text(dates::now_clock_time());
        const QString hour_ago = dates::to_server_text(dates::now_clock_time().addSecs(-3600));
        QVERIFY(edit::created_recently({{"at", now}}, "at"));
        QVERIFY(!edit::created_recently({{"at", hour_ago}}, "at"));
        QVERIFY(!edit::created_recently({}, "at"));
        // As UTC text the time ends in Z. Its age must be judged by the instant, not by the digits
        // read as local time: now passes, 3600 seconds ago does not.
        const QDateTime utc = QDateTime::currentDateTimeUtc();
        QVERIFY(edit::created_recently({{"at", utc.toString(Qt::ISODate)}}, "at"));
        QVERIFY(!edit::created_recently({{"at", utc.addSecs(-3600).toString(Qt::ISODate)}}, "at"));
    }
};

QTEST_MAIN(TestCreateOnce)
#include "test_create_once.moc"
