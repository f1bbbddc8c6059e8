// Getting the chat back: the pauses between attempts, the line that says
// the link is down, and the open channel's history merged in once the
// service answers again.

#include "chat_fixtures.h"
#include "communication/chat/chat_reconnect.h"
#include "communication/chat/chat_tab.h"
#include "communication/chat/chat_view.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace quendal;
using namespace quendal::chat;
using namespace chattest;

namespace {

// Fires only when the test says so.
class ManualTimer : public ReconnectTimer {
public:
    // Only the last callback is kept, so a second start() replaces a pending one, while every
    // delay stays on record.
    void start(int ms, std::function<void()> fire) override
    {
        delays.append(ms);
        fire_ = std::move(fire);
    }
    void stop() override { fire_ = nullptr; }
    bool waiting() const override { return bool(fire_); }
    bool fire()
    {
        // The callback is moved out before it runs because it may itself call start(), and that
        // new callback must not be wiped afterwards. The explicit nullptr is needed since a
        // moved-from std::function has no guaranteed state.
        const std::function<void()> f = std::move(fire_);
        fire_ = nullptr;
        if (f)
            f();
        return bool(f);
    }
    // Nothing clears this list, so a test compares the whole series: {1000, 2000} means two failed
    // attempts, not one pause of 2 s.
    QList<int> delays;

private:
    std::function<void()> fire_;
};

// Texts of the bubbles in display order; day separators fail the cast and drop out, so the tests
// need not care about dates.
QStringList lines(ChatTabUI& tab)
{
    QStringList out;
    for (QWidget* w : tab.view()->rows())
        if (auto* b = qobject_cast<ChatBubbleWidget*>(w))
            out.append(b->text());
    return out;
}

// Local time cut to whole seconds, the form the history records carry; a negative argument lies in
// the past.
QString stamp(int seconds_from_now)
{
    return QDateTime::currentDateTime().addSecs(seconds_from_now).toString("yyyy-MM-dd HH:mm:ss");
}

QJsonObject record(const QString& user, const QString& text, const QString& when)
{
    return {{"user", user}, {"message", text}, {"timestamp", when}, {"client", "Labor"}};
}

} // namespace

// Drives a ChatTabUI against a ScriptedServer for the chat and a FakeServer for the REST calls. A
// ManualTimer takes the place of real waiting, so a retry happens only when a test calls fire().
class TestChatReconnect : public QObject {
    Q_OBJECT

    test::FakeServer rest;
    QTemporaryDir data;
    // Filled by the message hook and shared by all tests, so a test that provokes a box has to
    // clear the list again.
    QList<msg::Request> boxes;

    // Everything the tab asks of its surroundings, with fixed answers; the port alone decides
    // whether a service is reached.
    ChatEnvironment env(quint16 port)
    {
        ChatEnvironment e;
        e.users_all = [] { return QJsonValue(QJsonArray()); };
        e.groups_all = [] { return QJsonValue(QJsonArray()); };
        e.workstation_settings = [] { return QJsonObject{{"descr", "Empfang"}}; };
        e.user = [] { return QJsonObject{{"username", "mfa1"}, {"prename", "Maria"}, {"name", "Fuchs"}}; };
        e.token = [] { return QStringLiteral("t-1"); };
        // The port is captured by value because the tab calls this long after env() has returned.
        e.endpoint = [port] {
            ChatEndpoint ep;
            ep.host = QStringLiteral("127.0.0.1");
            ep.port = port;
            return ep;
        };
        e.data_dir = data.path();
        return e;
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY2(rest.start(), qPrintable(rest.errorString()));
        config::update_config({{"base_url", rest.baseUrl()}});
        rest.on("GET", "chatusers/", test::Reply::json(QJsonArray()));
        rest.on("GET", "chatchoose/", test::Reply::json(QJsonArray()));
        // Shortened before any tab exists, so that handshakes and reads in the tests below do not
        // wait their normal time.
        set_interval_override("chat.handshake_settle", 10);
        set_interval_override("chat.handshake_attempt", 5);
        set_interval_override("chat.read_timeout", 200);
        // Answers each box with Ok at once and keeps the request, so no test stops for a click and
        // the wording can be checked later.
        msg::set_hook([this](const msg::Request& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
    }

    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    void backoff_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("longest");
        QTest::addColumn<QList<int>>("pauses");
        // Each pause doubles the one before: 32000 would become 64000, which is cut to 60000 and
        // stays there.
        QTest::newRow("1 s doubling to 60 s")
            << 1000 << 60000 << QList<int>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
        QTest::newRow("the longest not a doubling") << 1500 << 5000 << QList<int>{1500, 3000, 5000, 5000};
        // A longest pause below the first one does not shorten it: with 2000 and 500 the result
        // stays at 2000.
        QTest::newRow("longest below first") << 2000 << 500 << QList<int>{2000, 2000};
    }

    // The pauses grow and stop at the longest; a connection that worked
    // starts them again from the first.
    void backoff()
    {
        QFETCH(int, first);
        QFETCH(int, longest);
        QFETCH(QList<int>, pauses);
        ReconnectBackoff b(first, longest);
        for (int expected : pauses) {
            // peek() must not move the series on, so next() directly after it has to give the same
            // number.
            QCOMPARE(b.peek(), expected);
            QCOMPARE(b.next(), expected);
        }
        b.reset();
        QCOMPARE(b.next(), first);
    }

    // A first start that fails says so in the tab and is tried again.
    void failedStartTriedAgain()
    {
        auto timer = std::make_shared<ManualTimer>();
        // Port 1 on the loopback address stands for a service that is not there; the test relies
        // on nothing listening on it.
        ChatTabUI tab(env(1), nullptr, nullptr, false);
        tab.set_reconnect_timer(timer);
        QVERIFY(tab.connection_banner()->isHidden());
        tab.start_connection();
        // The attempt fails in its own time, so the test polls until the tab has asked the timer
        // for its first pause.
        QTRY_COMPARE_WITH_TIMEOUT(timer->delays, QList<int>{1000}, 10000);
        // The tab itself is never shown, which would make isVisible() false for any child;
        // isVisibleTo() asks only about the banner.
        QVERIFY(tab.connection_banner()->isVisibleTo(&tab));
        QCOMPARE(tab.connection_banner()->text(), QString("Keine Verbindung zum Chat-Server. Neuer Versuch in 1 s …"));
        QVERIFY(timer->fire());
        QTRY_COMPARE_WITH_TIMEOUT(timer->delays, (QList<int>{1000, 2000}), 10000);
        QCOMPARE(tab.connection_banner()->text(), QString("Keine Verbindung zum Chat-Server. Neuer Versuch in 2 s …"));
    }

    void linkEnds_data()
    {
        QTest::addColumn<QByteArray>("last"); // what the service sends before it stops talking
        QTest::newRow("closed by the service") << QByteArray();
        // Text stands where the decimal length of the message belongs, so the reader cannot tell
        // where the message ends.
        QTest::newRow("a broken header") << QByteArray("zwölf     {}");
    }

    // However the link ends, the tab says so and waits for the next attempt.
    void linkEnds()
    {
        QFETCH(QByteArray, last);
        // Declared before the server because its script holds references to this and to the test
        // data; both must outlive it.
        std::atomic<bool> done{false};
        ScriptedServer server(
            [&](Peer& p) {
                if (!p.read_message())
                    return;
                p.send_json({{"type", "system"}});
                p.send_json({{"type", "history"}, {"messages", QJsonArray()}});
                p.send_json({{"type", "channels"}, {"channels", QJsonObject()}});
                // Keeps the link up for a moment after the handshake, so that it breaks only once
                // the tab counts as connected.
                p.sleep(300);
                if (last.isEmpty())
                    return;
                p.send(last);
                // The peer stays connected after the bad header, so here the tab has to end the
                // link on its own account.
                while (!done && p.socket()->state() == QAbstractSocket::ConnectedState)
                    p.read_message(50);
            },
            nullptr, 1);
        auto timer = std::make_shared<ManualTimer>();
        ChatTabUI tab(env(server.port()), nullptr, nullptr, false);
        tab.set_reconnect_timer(timer);
        tab.start_connection();
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        QVERIFY(tab.connection_banner()->isHidden());
        // The comma expression runs one receive_tick() per poll and then looks at the state; the
        // test drives the reading itself.
        QTRY_VERIFY_WITH_TIMEOUT((tab.receive_tick(), !tab.connection_active()), 5000);
        QCOMPARE(timer->delays, QList<int>{1000});
        QVERIFY(tab.connection_banner()->isVisibleTo(&tab));
        done = true;
    }

    // The service ends the link while a direct channel is open: the tab
    // shows it, waits 1 s, then 2 s after a refused attempt, and once back
    // asks for the open channel; its history adds what came meanwhile and
    // every line is there once.
    void lostAndBack()
    {
        const QJsonObject channels{{"dms", QJsonArray{QJsonObject{{"username", "arzt1"}, {"display_name", "Dr. Anna Berg"}, {"online", true}}}},
                                   {"groups", QJsonArray()}, {"roles", QJsonArray()}};
        // One stamp for every round, so that "Bitte Labor" comes back after the reconnect as
        // exactly the same record.
        const QString t1 = stamp(-60);
        // Numbers the connections: 1 is the first link, 2 is refused with auth_failed, 3 is the
        // one that lasts.
        std::atomic<int> round{0};
        std::atomic<bool> done{false};
        ScriptedServer server(
            [&](Peer& p) {
                const int n = ++round;
                if (!p.read_message())
                    return;
                if (n == 2) {
                    p.send_json({{"type", "auth_failed"}, {"message", "Sitzung abgelaufen"}});
                    return;
                }
                p.send_json({{"type", "system"}});
                p.send_json({{"type", "channels"}, {"channels", channels}});
                p.send_json({{"type", "history"}, {"messages", QJsonArray{record("arzt1", "Guten Morgen", t1)}}});
                while (!done && p.socket()->state() == QAbstractSocket::ConnectedState) {
                    const std::optional<QJsonObject> m = p.read_message(50);
                    if (!m)
                        continue;
                    const QString type = m->value("type").toString();
                    if (type == "switch_channel") {
                        QJsonArray dm{record("arzt1", "Bitte Labor", t1)};
                        // The third round's history holds three lines, two of them already on
                        // screen. Its "Mache ich" is stamped when the request arrives, so the time
                        // can differ from the one the tab gave its own line, and it still must not
                        // appear twice.
                        if (n == 3) {
                            dm.append(record("mfa1", "Mache ich", stamp(0)));
                            dm.append(record("arzt1", "Danke, während der Pause", stamp(1)));
                        }
                        p.send_json({{"type", "history"}, {"messages", dm}});
                    }
                    if (n == 1 && type == "message")
                        return; // the service goes away after the own line
                }
            },
            nullptr, 3);

        auto timer = std::make_shared<ManualTimer>();
        ChatTabUI tab(env(server.port()), nullptr, nullptr, false);
        tab.set_reconnect_timer(timer);
        tab.start_connection();
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        QCOMPARE(lines(tab), QStringList{"Guten Morgen"});
        tab.switch_channel("dm:arzt1");
        QTRY_COMPARE_WITH_TIMEOUT((tab.receive_tick(), lines(tab)), QStringList{"Bitte Labor"}, 5000);
        tab.input()->setText("Mache ich");
        tab.sendmessage();
        QVERIFY(boxes.isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT((tab.receive_tick(), !tab.connection_active()), 5000);
        QCOMPARE(timer->delays, QList<int>{1000});
        QVERIFY(tab.connection_banner()->isVisibleTo(&tab));
        QCOMPARE(tab.connection_banner()->text(),
                 QString("Die Verbindung zum Chat-Server ist unterbrochen. Neuer Versuch in 1 s …"));
        // Losing the link leaves the open channel's lines in place, the own one included.
        QCOMPARE(lines(tab), (QStringList{"Bitte Labor", "Mache ich"}));
        tab.input()->setText("Noch da?");
        tab.sendmessage();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Keine Verbindung"));
        boxes.clear();

        QVERIFY(timer->fire()); // refused
        QTRY_COMPARE_WITH_TIMEOUT(timer->delays, (QList<int>{1000, 2000}), 10000);
        QVERIFY(!tab.connection_active());
        QVERIFY(timer->fire());
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        QVERIFY(tab.connection_banner()->isHidden());
        // A connection that worked sets the series back, so the next loss would wait 1 s again and
        // not 4 s.
        QCOMPARE(tab.next_reconnect_delay(), 1000);
        QCOMPARE(tab.current_channel(), QString("dm:arzt1"));
        // The merge adds one line to the two shown; simply appending the history would give five.
        QTRY_COMPARE_WITH_TIMEOUT((tab.receive_tick(), lines(tab)),
                                  (QStringList{"Bitte Labor", "Mache ich", "Danke, während der Pause"}), 5000);
        // Set before wait_done(), since the third round's loop runs until it sees this flag or a
        // closed socket.
        done = true;
        QVERIFY(server.wait_done());
        QCOMPARE(round.load(), 3);
    }
};

QTEST_MAIN(TestChatReconnect)
#include "test_chat_reconnect.moc"
