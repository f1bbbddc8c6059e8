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
    enum Mode { Answer, Drop, Late, Refuse, DropUnstored };
    QMutex mutex;
    QJsonArray list;
    QHash<QByteArray, QJsonObject> by_key;
    Mode mode = Answer;
    bool list_readable = true;

    void install(FakeServer& server)
    {
        server.on("POST", "entries", [this](const RecordedRequest& req) {
            QMutexLocker lock(&mutex);
            if (mode == Refuse)
                return Reply::error(422, "Text fehlt");
            QJsonObject made;
            const QByteArray key = req.header("Idempotency-Key");
            if (!key.isEmpty() && by_key.contains(key)) {
                made = by_key.value(key);
            } else if (mode != DropUnstored) {
                made = req.jsonObject();
                made.insert("id", list.size() + 1);
                made.insert("created_at", dates::to_server_text(dates::now_clock_time()));
                made.insert("created_by", "arzt");
                list.append(made);
                if (!key.isEmpty())
                    by_key.insert(key, made);
            }
            if (mode == Drop || mode == DropUnstored)
                return Reply::dropConnection();
            if (mode == Late)
                return Reply::json(made, 201).withDelay(2500);
            return Reply::json(made, 201);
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

edit::Creation entry_creation(const QString& text)
{
    const QJsonObject sent{{"text", text}, {"date", "2026-12-17T10:00"}};
    edit::Creation c;
    c.input = sent;
    c.write = [sent](const QString&) { return servcon::post_data("entries", sent); };
    c.find = [] { return servcon::get_data("entries"); };
    c.matches = [sent](const QJsonObject& listed) {
        return edit::same_values(listed, sent, {"text", "date"}) && listed.value("created_by") == "arzt"
            && edit::created_recently(listed, "created_at");
    };
    return c;
}

} // namespace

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
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        set_interval_override("servcon.REQUEST_TIMEOUT", 500);
    }
    void cleanup()
    {
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        clear_interval_overrides();
    }

    void outcomes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<edit::CreateResult>("result");
        QTest::addColumn<int>("stored");
        QTest::addColumn<QString>("text");
        QTest::newRow("answered") << int(Entries::Answer) << true << edit::CreateResult::Created << 1 << QString();
        QTest::newRow("server says no") << int(Entries::Refuse) << true << edit::CreateResult::Refused << 0
                                        << QString("Text fehlt");
        QTest::newRow("stored, dropped: found") << int(Entries::Drop) << true << edit::CreateResult::Created << 1
                                                << QString();
        QTest::newRow("stored, late: found") << int(Entries::Late) << true << edit::CreateResult::Created << 1
                                             << QString();
        QTest::newRow("dropped before storing") << int(Entries::DropUnstored) << true << edit::CreateResult::Refused
                                                << 0 << edit::not_created_text();
        QTest::newRow("list unreadable") << int(Entries::Drop) << false << edit::CreateResult::Unknown << 1
                                         << edit::unknown_create_text();
    }

    void outcomes()
    {
        QFETCH(int, mode);
        QFETCH(bool, readable);
        QFETCH(edit::CreateResult, result);
        QFETCH(int, stored);
        QFETCH(QString, text);
        Entries entries;
        entries.mode = Entries::Mode(mode);
        entries.list_readable = readable;
        entries.install(server);

        QWidget window;
        std::optional<edit::Created> got;
        QVERIFY(edit::create_async(&window, entry_creation("Kontrolle"), [&](const edit::Created& c) { got = c; }));
        QVERIFY(edit::creating(&window));
        // A second click while it runs sends nothing.
        QVERIFY(!edit::create_async(&window, entry_creation("Kontrolle"), [](const edit::Created&) {
            QFAIL("a second creation ran");
        }));
        QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        QVERIFY(!edit::creating(&window));
        QCOMPARE(got->result, result);
        QCOMPARE(got->settled, result == edit::CreateResult::Created && mode != int(Entries::Answer));
        // Created answers as a success even when found by the look.
        QCOMPARE(got->reply.ok, result == edit::CreateResult::Created);
        QCOMPARE(server.requestsTo("POST", "/entries").size(), 1);
        QCOMPARE(entries.size(), stored);
        if (result == edit::CreateResult::Created)
            QCOMPARE(got->record.value("text").toString(), QString("Kontrolle"));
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
        entries.list_readable = false;
        entries.install(server);
        QWidget window;
        std::optional<edit::Created> got;
        const auto create = [&](const QString& text) {
            got.reset();
            QVERIFY(edit::create_async(&window, entry_creation(text), [&](const edit::Created& c) { got = c; }));
            QTRY_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
        };
        create("Kontrolle");
        QCOMPARE(got->result, edit::CreateResult::Unknown);
        const QByteArray first = server.requestsTo("POST", "/entries").last().header("Idempotency-Key");
        entries.mode = Entries::Answer;
        create("Kontrolle");
        QCOMPARE(got->result, edit::CreateResult::Created);
        QCOMPARE(server.requestsTo("POST", "/entries").last().header("Idempotency-Key"), first);
        QCOMPARE(entries.size(), 1);
        create("Kontrolle");
        QVERIFY(server.requestsTo("POST", "/entries").last().header("Idempotency-Key") != first);
        QCOMPARE(entries.size(), 2);
    }

    void matching()
    {
        const QJsonObject sent{{"text", "A"}, {"start", "2026-12-17T10:00"}, {"n", 3}, {"none", QJsonValue::Null}};
        QVERIFY(edit::same_values({{"text", "A"}, {"start", "2026-12-17T10:00:00"}, {"n", "3"}}, sent,
                                  {"text", "start", "n", "none"}));
        QVERIFY(!edit::same_values({{"text", "B"}, {"start", "2026-12-17T10:00:00"}}, sent, {"text"}));
        QVERIFY(!edit::same_values({{"text", "A"}, {"start", "2026-12-17T11:00:00"}}, sent, {"start"}));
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
        const QDateTime utc = QDateTime::currentDateTimeUtc();
        QVERIFY(edit::created_recently({{"at", utc.toString(Qt::ISODate)}}, "at"));
        QVERIFY(!edit::created_recently({{"at", utc.addSecs(-3600).toString(Qt::ISODate)}}, "at"));
    }
};

QTEST_MAIN(TestCreateOnce)
#include "test_create_once.moc"
