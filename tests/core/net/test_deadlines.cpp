// A request is bounded as a whole: an answer that trickles ends at its
// time-out with a reason that says the server answers too slowly, a byte
// transfer ends once it barely moves, and an answer that breaks off says so
// rather than that the server could not be reached.

#include "core/clock.h"
#include "core/net/api_request.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "tests/support/fakeserver.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QTest>

using namespace quendal;
using namespace quendal::servcon;
using quendal::test::FakeServer;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::http::Failure)

namespace {

constexpr int kTimeoutMs = 600;
constexpr auto kTimeout = std::chrono::milliseconds(kTimeoutMs);

// 400 bytes at 25 ms each: ten seconds for the whole answer, far past the
// time-out, while a byte comes every 25 ms (an idle time never runs out).
Reply trickle()
{
    return Reply::json(QJsonObject{{"eintrag", QString(380, 'x')}}).trickling(25);
}

QString too_slow() { return http::too_slow_text(kTimeout); }
const QString kCut = QStringLiteral("Die Verbindung brach vor dem Ende der Antwort ab.");

} // namespace

class TestDeadlines : public QObject {
    Q_OBJECT

    FakeServer server;

    http::Request request(const QString& path)
    {
        http::Request r;
        r.url = server.url(path);
        r.timeout = kTimeout;
        return r;
    }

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
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        for (const char* key : {"servcon.REQUEST_TIMEOUT", "servcon.FILE_TIMEOUT", "servcon.MAIL_TIMEOUT"})
            set_interval_override(key, kTimeoutMs);
    }

    void cleanup() { clear_interval_overrides(); }

    // The transport itself: what ends a request, and how it says so.
    void transport_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("streamed"); // into a sink, as a download
        QTest::addColumn<qint64>("minRate");  // -1: the default
        QTest::addColumn<http::Failure>("failure");
        QTest::addColumn<bool>("slow");
        QTest::addColumn<bool>("slowRate");

        QTest::newRow("trickle ends at the whole bound") << trickle() << false << qint64(-1) << http::Failure::Timeout
                                                        << true << false;
        QTest::newRow("trickle, chunked") << trickle().chunkedBody() << false << qint64(-1) << http::Failure::Timeout
                                          << true << false;
        QTest::newRow("silent server is no slow answer")
            << Reply::json(QJsonObject{}).withDelay(kTimeoutMs * 5) << false << qint64(-1) << http::Failure::Timeout
            << false << false;
        QTest::newRow("headers, then the body stalls")
            << Reply::json(QJsonObject{{"a", QString(100, 'x')}}).stallingAfter(10, kTimeoutMs * 5) << false
            << qint64(-1) << http::Failure::Timeout << true << false;
        QTest::newRow("download below its rate") << trickle() << true << qint64(-1) << http::Failure::Timeout << true
                                                 << true;
        // 40 bytes a second over 1.2 s: longer than the time-out, never below
        // a rate of 10 bytes a second, so a byte transfer goes on to its end.
        QTest::newRow("slow download above its rate")
            << Reply::raw(QByteArray(48, 'd')).trickling(25) << true << qint64(10) << http::Failure::None << false
            << false;
        // A document into memory announces its length: it is held to the
        // rate of a byte transfer, not to the whole bound of a record.
        QTest::newRow("large answer into memory is a byte transfer")
            << Reply::generated(2 * 1024 * 1024).trickling(1) << false << qint64(-1) << http::Failure::Timeout << true
            << true;
        QTest::newRow("cut body") << Reply::json(QJsonObject{{"a", QString(200, 'x')}}).truncatedAt(20) << false
                                  << qint64(-1) << http::Failure::Truncated << false << false;
        QTest::newRow("cut chunked body")
            << Reply::json(QJsonObject{{"a", QString(200, 'x')}}).chunkedBody().stallingAfter(20, 0) << false
            << qint64(-1) << http::Failure::Truncated << false << false;
        QTest::newRow("cut download") << Reply::raw(QByteArray(5000, 'd')).truncatedAt(100) << true << qint64(-1)
                                      << http::Failure::Truncated << false << false;
    }
    void transport()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, streamed);
        QFETCH(qint64, minRate);
        QFETCH(http::Failure, failure);
        QFETCH(bool, slow);
        QFETCH(bool, slowRate);
        server.on("GET", "t", reply);
        http::Request r = request("t");
        QByteArray sunk;
        if (streamed)
            r.sink = [&sunk](const char* data, qsizetype size) {
                sunk.append(data, size);
                return true;
            };
        if (minRate >= 0)
            r.min_rate = minRate;
        QElapsedTimer clock;
        clock.start();
        const http::Result res = http::perform(r);
        QCOMPARE(res.failure, failure);
        QCOMPARE(res.slow, slow);
        QCOMPARE(res.slow_rate, slowRate);
        if (failure == http::Failure::None) {
            QCOMPARE(sunk.size(), 48);
            return;
        }
        QVERIFY(!res.answered());
        // The trickle would take ten seconds; it ends near its time-out.
        QVERIFY2(clock.elapsed() < 7000, qPrintable(QString::number(clock.elapsed())));
        if (slow)
            QCOMPARE(http::failure_text(res), http::too_slow_text(kTimeout, slowRate));
        else if (failure == http::Failure::Truncated)
            QCOMPARE(http::failure_text(res), kCut);
        else
            QCOMPARE(http::failure_text(res), QStringLiteral("Die Gegenstelle hat nicht rechtzeitig geantwortet."));
    }

    // The time-out the caller passes bounds the whole request, redirects
    // included: two hops of half the answer each still end at one bound.
    void bound_covers_redirects()
    {
        server.on("GET", "a", Reply::redirect(server.url("b")).withDelay(kTimeoutMs / 2 + 100));
        server.on("GET", "b", Reply::json(QJsonObject{}).withDelay(kTimeoutMs / 2 + 100));
        const http::Result res = http::perform(request("a"));
        QCOMPARE(res.failure, http::Failure::Timeout);
        QCOMPARE(server.requestsTo("GET", "/b").size(), 1);
    }

    // What the layer's callers read: the reason for the user, and a write
    // that trickled or broke off after it had left stays unknown.
    void replies_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error"); // empty: the unknown write's text
        QTest::addColumn<bool>("timedOut");

        const Reply cut = Reply::json(QJsonObject{{"a", QString(200, 'x')}}).truncatedAt(20);
        for (const char* family : {"send_request", "_record_api", "_api"}) {
            const QString f = QString::fromLatin1(family);
            QTest::newRow(qPrintable(f + " read trickles")) << f << QByteArray("GET") << trickle() << too_slow() << true;
            QTest::newRow(qPrintable(f + " read cut")) << f << QByteArray("GET") << cut << kCut << false;
            QTest::newRow(qPrintable(f + " write trickles")) << f << QByteArray("POST") << trickle() << QString() << true;
            QTest::newRow(qPrintable(f + " write cut")) << f << QByteArray("POST") << cut << QString() << false;
        }
    }
    void replies()
    {
        QFETCH(QString, family);
        QFETCH(QByteArray, method);
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        QFETCH(bool, timedOut);
        server.on(QString::fromLatin1(method), "r", reply);
        const std::optional<QJsonValue> body = method == "GET" ? std::nullopt
                                                               : std::optional<QJsonValue>(QJsonObject{{"a", 1}});
        ApiReply r;
        if (family == "send_request") {
            r = send_request(method, "r", body);
        } else if (family == "_record_api") {
            r = _record_api(QString::fromLatin1(method), "r", {}, body.value_or(QJsonValue()), kTimeout);
        } else {
            const ApiAnswer a = _api(QString::fromLatin1(method), "r", {}, body, kTimeout);
            r.ok = a.ok();
            r.unanswered = a.unanswered;
            r.value = QJsonObject{{"error", _error_text(a)}};
        }
        QVERIFY(!r.ok);
        if (family != "_api")
            QCOMPARE(r.timed_out, timedOut);
        if (error.isEmpty()) {
            QCOMPARE(r.outcome(), WriteOutcome::Unknown);
            QCOMPARE(r.error(), unknown_outcome_text());
        } else {
            QCOMPARE(r.outcome(), WriteOutcome::Refused);
            QCOMPARE(r.error(), error);
        }
        QCOMPARE(server.requestsTo(QString::fromLatin1(method), "/r").size(), 1);
    }

    // A file into memory is a byte transfer: it is not held to the bound of
    // a record, only to a rate (the default one here: 2 KiB a second).
    void file_is_a_byte_transfer()
    {
        server.on("GET", "f", trickle());
        const FileReply f = get_bytes("f", FileKind::Any, kTimeout);
        QVERIFY(!f.ok);
        QCOMPARE(f.error, http::too_slow_text(kTimeout, true));
    }
};

QTEST_GUILESS_MAIN(TestDeadlines)
#include "test_deadlines.moc"
