// A write is sent once and its reply says which of three things became of
// it: done, refused (safe to send again) or unknown (it had left and no
// answer came: the server may hold it).

#include "core/clock.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"
#include "tests/support/held_port.h"

#include <QJsonObject>
#include <QTest>

using namespace quendal;
using namespace quendal::servcon;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::servcon::WriteOutcome)

namespace {

constexpr int kTimeoutMs = 400;
constexpr auto kTimeout = std::chrono::milliseconds(kTimeoutMs);

struct Write {
    QByteArray method;
    std::function<WriteOutcome()> call;
};

// Each write family of the layer once, against "w" (or "w/1").
const QMap<QString, Write>& writes()
{
    static const QMap<QString, Write> table = {
        {"post_data", {"POST", [] { return post_data("w", QJsonObject{{"a", 1}}).outcome(); }}},
        {"send_request POST", {"POST", [] { return send_request("POST", "w", QJsonObject{{"a", 1}}).outcome(); }}},
        {"send_request_once POST",
         {"POST", [] { return send_request_once("POST", "w", QJsonObject{{"a", 1}}).outcome(); }}},
        {"create_jsondata", {"POST", [] { return create_jsondata("1", "w", QJsonObject{}).outcome(); }}},
        {"patch_jsondata", {"PATCH", [] { return patch_jsondata("w", "1", QJsonObject{{"a", 1}}).outcome(); }}},
        {"put_jsondata", {"PUT", [] { return put_jsondata("w/1", QJsonObject{{"a", 1}}).outcome(); }}},
        {"delete_item", {"DELETE", [] { return delete_item("w", "1").outcome(); }}},
        {"_record_api", {"POST", [] { return _record_api("POST", "w", {}, QJsonObject{}, kTimeout).outcome(); }}},
        {"_impfpass_api", {"POST", [] { return _impfpass_api("POST", "w", QJsonObject{}, kTimeout).outcome(); }}},
        {"_fax_api", {"POST", [] { return _fax_api("POST", "w", QJsonObject{}, kTimeout).outcome(); }}},
        {"_api", {"POST", [] { return _api("POST", "w", {}, QJsonValue(QJsonObject{}), kTimeout).outcome(); }}},
        {"send_multipart",
         {"POST", [] {
              auto body = std::make_shared<http::MultipartBody>();
              body->add_field("a", "1");
              TransferOptions o;
              o.timeout = kTimeout;
              const Outcome out = send_multipart("POST", "w", body, o);
              return out.ok() ? WriteOutcome::Done : out.unknown() ? WriteOutcome::Unknown : WriteOutcome::Refused;
          }}},
    };
    return table;
}

} // namespace

class TestWriteOutcome : public QObject {
    Q_OBJECT

    FakeServer server;
    test::HeldPort closed;

    void everyWrite()
    {
        QTest::addColumn<QString>("call");
        for (auto it = writes().begin(); it != writes().end(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
        QVERIFY(closed.port() > 0);
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        set_unauthorized_handler({});
        for (const char* key : {"servcon.REQUEST_TIMEOUT", "servcon.FILE_TIMEOUT", "servcon.MAIL_TIMEOUT"})
            set_interval_override(key, kTimeoutMs);
    }

    void cleanup() { clear_interval_overrides(); }

    // The server reads the write, stores it and closes the connection without
    // a word. The connection had carried a read before, so libcurl would
    // resend a request on it once it turns out closed: a write must go out on
    // a fresh one and arrive exactly once.
    void dropped_after_storing_arrives_once_data() { everyWrite(); }
    void dropped_after_storing_arrives_once()
    {
        QFETCH(QString, call);
        const Write& w = writes()[call];
        std::atomic<int> stored{0};
        server.on("GET", "r", Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex(QString::fromLatin1(w.method), "w(/1)?", [&stored](const RecordedRequest&) {
            ++stored;
            return Reply::dropConnection();
        });
        for (int i = 0; i < 3; ++i) // the connection stands and is kept
            QVERIFY(get_data("r").ok);
        QCOMPARE(w.call(), WriteOutcome::Unknown);
        QCOMPARE(stored.load(), 1);
        QCOMPARE(server.requestsTo(QString::fromLatin1(w.method), call == "put_jsondata" || call.startsWith("patch")
                                       || call.startsWith("delete") || call == "create_jsondata"
                                       ? "/w/1" : "/w").size(), 1);
    }

    // The answer comes after the client's time-out: the server did it, the
    // client cannot know.
    void late_answer_is_unknown_data() { everyWrite(); }
    void late_answer_is_unknown()
    {
        QFETCH(QString, call);
        const Write& w = writes()[call];
        server.onRegex(QString::fromLatin1(w.method), "w(/1)?").reply(Reply::json(QJsonObject{{"id", 1}}).withDelay(kTimeoutMs * 5));
        QCOMPARE(w.call(), WriteOutcome::Unknown);
        QCOMPARE(server.requestCount(), 1);
    }

    // Nothing listens: nothing left, so it may be sent again.
    void refused_connection_is_refused_data() { everyWrite(); }
    void refused_connection_is_refused()
    {
        QFETCH(QString, call);
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        QCOMPARE(writes()[call].call(), WriteOutcome::Refused);
    }

    // The three outcomes and their texts, for one write.
    void outcomes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<WriteOutcome>("outcome");
        QTest::newRow("stored") << Reply::json(QJsonObject{{"id", 5}}, 201) << WriteOutcome::Done;
        QTest::newRow("server says no") << Reply::error(409, "belegt") << WriteOutcome::Refused;
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << WriteOutcome::Refused;
        QTest::newRow("empty 200 to a POST") << Reply::raw("", "application/json") << WriteOutcome::Refused;
        QTest::newRow("late") << Reply::json(QJsonObject{{"id", 5}}).withDelay(kTimeoutMs * 5) << WriteOutcome::Unknown;
        QTest::newRow("dropped") << Reply::dropConnection() << WriteOutcome::Unknown;
        QTest::newRow("cut short") << Reply::json(QJsonObject{{"id", 5}}).truncatedAt(3) << WriteOutcome::Unknown;
    }
    void outcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(WriteOutcome, outcome);
        server.on("POST", "w", reply);
        const ApiReply r = post_data("w", QJsonObject{{"a", 1}});
        QCOMPARE(r.outcome(), outcome);
        QCOMPARE(r.unknown(), outcome == WriteOutcome::Unknown);
        QCOMPARE(r.ok, outcome == WriteOutcome::Done);
        if (outcome == WriteOutcome::Unknown) {
            // Never "try again", never "not saved".
            QCOMPARE(r.error(), unknown_outcome_text());
            QVERIFY(!r.error().contains("erneut versuchen"));
        }
        const ApiAnswer a = _api("POST", "w", {}, QJsonValue(QJsonObject{{"a", 1}}), kTimeout);
        QCOMPARE(a.outcome(), outcome);
        if (outcome == WriteOutcome::Unknown)
            QCOMPARE(_error_text(a.status, a.body), unknown_outcome_text());
    }

    // A read that got no answer is simply not done: reads are never unknown.
    void reads_are_never_unknown()
    {
        server.on("GET", "r", Reply::json(QJsonObject{}).withDelay(kTimeoutMs * 5));
        const ApiReply r = get_data("r");
        QCOMPARE(r.outcome(), WriteOutcome::Refused);
        QVERIFY(r.timed_out);
        server.on("GET", "d", Reply::dropConnection());
        QCOMPARE(send_request("GET", "d").outcome(), WriteOutcome::Refused);
    }

    // Only a 401 answer is sent again after the road renewed the login: the
    // server did not apply it. A write without an answer is not repeated by
    // the road.
    void road_repeats_only_a_401()
    {
        set_unauthorized_handler([] {
            config::set_access_token("neu");
            return AuthResult::Renewed;
        });
        server.on("POST", "w").handle([](const RecordedRequest& req) {
            return req.bearerToken() == "neu" ? Reply::json(QJsonObject{{"id", 1}}) : Reply::error(401, "abgelaufen");
        });
        QVERIFY(post_data("w", QJsonObject{}).ok);
        QCOMPARE(server.requestsTo("POST", "/w").size(), 2);

        server.clearLog();
        server.on("POST", "w", Reply::dropConnection());
        QVERIFY(post_data("w", QJsonObject{}).unknown());
        QCOMPARE(server.requestsTo("POST", "/w").size(), 1);
    }

    // Every POST in the scope carries the key, the same one on the repeat
    // after a 401; nested scopes use the innermost; nothing outside.
    void idempotency_key()
    {
        server.on("POST", "w", Reply::json(QJsonObject{{"id", 1}}));
        server.on("PATCH", "w/1", Reply::json(QJsonObject{}));
        QVERIFY(post_data("w", QJsonObject{}).ok);
        QVERIFY(!server.lastRequest().hasHeader("Idempotency-Key"));
        const QString key = new_idempotency_key();
        QVERIFY(!key.isEmpty() && key != new_idempotency_key());
        {
            IdempotencyKey scope(key);
            QCOMPARE(current_idempotency_key(), key);
            QVERIFY(post_data("w", QJsonObject{}).ok);
            QCOMPARE(QString::fromLatin1(server.lastRequest().header("Idempotency-Key")), key);
            QVERIFY(_record_api("POST", "w", {}, QJsonObject{}, kTimeout).ok);
            QCOMPARE(QString::fromLatin1(server.lastRequest().header("Idempotency-Key")), key);
            {
                IdempotencyKey inner("innen");
                QVERIFY(send_request("POST", "w", QJsonObject{}).ok);
                QCOMPARE(server.lastRequest().header("Idempotency-Key"), QByteArray("innen"));
            }
            QVERIFY(patch_jsondata("w", "1", QJsonObject{{"a", 1}}).ok);
            QVERIFY(!server.lastRequest().hasHeader("Idempotency-Key"));
        }
        QVERIFY(current_idempotency_key().isEmpty());
        QVERIFY(post_data("w", QJsonObject{}).ok);
        QVERIFY(!server.lastRequest().hasHeader("Idempotency-Key"));
    }
};

QTEST_GUILESS_MAIN(TestWriteOutcome)
#include "test_write_outcome.moc"
