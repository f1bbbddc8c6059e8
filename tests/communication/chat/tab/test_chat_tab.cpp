/*
 * Drives the chat tab from outside: messages are fed in, ticks are often run by hand, and the
 * tests check bubbles, notifications, the dashboard feed, the unread counter and what was sent.
 * Many tests use an in-memory link that decodes the tab's output back to JSON; those that need a
 * real handshake or a refusing service connect to a loopback server. REST answers come from one
 * fake server whose routes stay set from test to test, and message boxes go through a hook that
 * records them and returns a preset answer. init() resets the recorded state before each test.
 */
#include "chat_fixtures.h"
#include "communication/chat/chat_tab.h"
#include "communication/chat/chat_templates.h"
#include "core/bdt/bdt_link.h"
#include "communication/chat/chat_view.h"
#include "communication/communication_register.h"
#include "communication/desktop_notifier.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_chat.h"

#include <QApplication>
#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTableWidget>
#include <QTcpSocket>
#include <QTimeZone>
#include <QTimer>
#include <QScopeGuard>
#include <QTest>
#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <ctime>

using namespace quendal;
using namespace quendal::chat;
using namespace chattest;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Bytes in memory: what the tab sends is kept, what it reads is fed in.
class MemorySocket : public ChatSocket {
public:
    // Held by both the test and the socket. The socket itself disappears into the connection, so
    // this is how a test goes on feeding bytes, reading what was sent or making sends fail.
    struct Shared {
        QByteArray incoming;
        QList<QJsonObject> sent;
        bool fail_send = false;
    };
    explicit MemorySocket(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    qint64 send(const QByteArray& data) override
    {
        // The flag is looked at on each call, so a test can break the link in the middle of its
        // run. Nothing is recorded for a failed send.
        if (s_->fail_send) {
            set_error(QStringLiteral("Verbindung beendet"));
            return -1;
        }
        // A new decoder for each call means that one call must carry whole frames; a frame split
        // over two calls would not be recorded.
        FrameDecoder d;
        d.feed(data);
        QByteArray body;
        while (d.next(&body) == FrameDecoder::Status::Message)
            s_->sent.append(*parse_body(body));
        return data.size();
    }
    IoStatus recv(QByteArray* out, qint64 max) override
    {
        // An empty buffer reads as "nothing yet", not as a closed connection, so a tick ends
        // quietly and the link stays up. At most `max` bytes go out at a time and the rest waits
        // for the next call.
        if (s_->incoming.isEmpty())
            return IoStatus::WouldBlock;
        *out = s_->incoming.left(max);
        s_->incoming.remove(0, out->size());
        return IoStatus::Ok;
    }
    // There is no descriptor to release and no thread affinity to change, so both calls have
    // nothing to do.
    void close() override {}
    void move_to_thread(QThread*) override {}

private:
    std::shared_ptr<Shared> s_;
};

// Without a `channel` argument the key is left out altogether, which the tab treats as a message
// for the open conversation. The check is for undefined, so an explicit null would be written into
// the message.
QJsonObject chat_message(const QString& user, const QString& text, const QJsonValue& channel = QJsonValue::Undefined)
{
    QJsonObject m{{"type", "message"}, {"username", user}, {"message", text},
                  {"client", "Labor"}, {"timestamp", "2026-12-15 09:00:00"}};
    if (!channel.isUndefined())
        m.insert("channel", channel);
    return m;
}

// The tests' expected names come from here: "arzt1" is shown as "Dr. Anna Berg", "group:7" as
// "Labor". "verw" and "mfa2" are missing on purpose of these lists, so their names have to come
// from elsewhere or fall back to the user name.
const QJsonObject kChannels{
    {"dms", QJsonArray{QJsonObject{{"username", "arzt1"}, {"display_name", "Dr. Anna Berg"}, {"online", true}}}},
    {"groups", QJsonArray{QJsonObject{{"id", 7}, {"name", "Labor"}, {"members", QJsonArray{"arzt1", "mfa1"}}}}},
    {"roles", QJsonArray{QJsonObject{{"role", "MFA"}, {"count", 4}}}}};

// The view's rows may include widgets that are no bubbles; the cast filters those out and keeps
// the order of the rest.
QList<ChatBubbleWidget*> bubbles(ChatMessageView* view)
{
    QList<ChatBubbleWidget*> out;
    for (QWidget* w : view->rows())
        if (auto* b = qobject_cast<ChatBubbleWidget*>(w))
            out.append(b);
    return out;
}

QStringList texts(QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out.append(list->item(i)->text());
    return out;
}

// A chat server on loopback that greets, then sends what the test queues
// and records what the client sends, until told to stop.
class LiveServer {
public:
    explicit LiveServer(QList<QJsonObject> greeting)
        : server_([this, greeting](Peer& p) {
              // The client's "connect" has to come first. If none arrives in time the script ends,
              // and the connection is closed without a greeting.
              if (!p.read_message())
                  return;
              for (const QJsonObject& m : greeting)
                  p.send_json(m);
              // One thread both sends and receives: the read at the end of each round waits up to
              // 20 ms for a client message, which also sets the pace at which the outbox and
              // `stop_` are looked at.
              while (!stop_ && p.socket()->state() == QAbstractSocket::ConnectedState) {
                  QList<QJsonObject> out;
                  {
                      QMutexLocker lock(&lock_);
                      // The queue is swapped out under the lock and sent after it is released, so
                      // push() never waits for a blocking send.
                      out.swap(outbox_);
                  }
                  for (const QJsonObject& m : out)
                      p.send_json(m);
                  p.read_message(20);
              }
          })
    {
    }
    ~LiveServer()
    {
        // The loop sees the flag after its current 20 ms read, so the wait normally ends soon. A
        // script that is still waiting for "connect" ends by its own time-out or when the client
        // leaves.
        stop_ = true;
        server_.wait_done(5000);
    }
    void push(const QJsonObject& m)
    {
        QMutexLocker lock(&lock_);
        outbox_.append(m);
    }
    quint16 port() const { return server_.port(); }
    // Client messages after the "connect".
    QList<QJsonObject> received() const { return server_.received().mid(1); }
    // Works on a copy taken at the time of the call, so a test that expects messages still under
    // way has to poll it, as the QTRY checks do.
    QList<QJsonObject> received_of(const QString& type) const
    {
        QList<QJsonObject> out;
        for (const QJsonObject& m : received())
            if (m.value("type").toString() == type)
                out.append(m);
        return out;
    }

private:
    std::atomic<bool> stop_{false};
    QMutex lock_;
    QList<QJsonObject> outbox_;
    // Declared last on purpose: its constructor starts the thread that runs the script, and the
    // script uses the three members above, which must exist by then. It is also destroyed before
    // them.
    ScriptedServer server_;
};

} // namespace

// One object serves all tests. `rest` and `data` last for the whole run, while `notes`, `boxes`,
// `answer` and `preferred_colour` are renewed in init(). An empty `preferred_colour` makes the tab
// send the workstation's colour, #336699.
class TestChatTab : public QObject {
    Q_OBJECT

    FakeServer rest;
    QTemporaryDir data;
    std::shared_ptr<RecordingNotifier> notes;
    QList<msg::Request> boxes;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    std::optional<QString> preferred_colour;

    // Describes user "mfa1" (Maria Fuchs) at the workstation "Empfang". The port is captured by
    // value because the endpoint is asked for after this function has returned. Port 0 is for tabs
    // that get their link handed in and never dial.
    ChatEnvironment env(quint16 port = 0)
    {
        ChatEnvironment e;
        e.users_all = [] { return QJsonValue(QJsonArray()); };
        e.groups_all = [] { return QJsonValue(QJsonArray()); };
        e.workstation_settings = [] { return QJsonObject{{"descr", "Empfang"}, {"bubble_color", "#336699"}}; };
        e.user = [] { return QJsonObject{{"username", "mfa1"}, {"prename", "Maria"}, {"name", "Fuchs"}}; };
        e.token = [] { return QStringLiteral("t-1"); };
        e.preferred_bubble_color = [this] { return preferred_colour; };
        e.endpoint = [port] {
            ChatEndpoint ep;
            ep.host = QStringLiteral("127.0.0.1");
            ep.port = port;
            return ep;
        };
        e.data_dir = data.path();
        return e;
    }

    // A tab on an in-memory link, logged in as mfa1 at "Empfang".
    std::unique_ptr<ChatTabUI> memory_tab(std::shared_ptr<MemorySocket::Shared>* link,
                                          const QJsonObject& channels = kChannels)
    {
        // The final `false` keeps the tab from connecting by itself; the tests against a server
        // pass true there.
        auto tab = std::make_unique<ChatTabUI>(env(), notes, nullptr, false);
        *link = std::make_shared<MemorySocket::Shared>();
        // Hands the tab a finished connection together with the channel lists a handshake would
        // have brought. What the tab sends on taking it over is cleared afterwards, so `sent`
        // starts empty and the tests can compare it exactly.
        tab->take_connection(std::make_shared<ChatConnection>(std::make_unique<MemorySocket>(*link)), true, "mfa1",
                             "Empfang", QJsonObject{{"channels", channels}});
        (*link)->sent.clear();
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY2(rest.start(), qPrintable(rest.errorString()));
        // The fake server has to be running before its address is known, and the address must be
        // configured before the first tab asks for anything.
        config::update_config({{"base_url", rest.baseUrl()}});
        rest.on("GET", "chatusers/", Reply::json(QJsonArray()));
        // Shortened so that connecting, failing and the delayed feed refresh fit into the tests'
        // time-outs.
        set_interval_override("chat.handshake_settle", 10);
        set_interval_override("chat.handshake_attempt", 5);
        set_interval_override("chat.read_timeout", 100);
        set_interval_override("chat.start_delay", 0);
        set_interval_override("chat.feed_delay", 20);
        // Takes the place of real message boxes, which would stop the run until someone clicked.
        // `answer` is read when the box is raised, so a test sets it before the action that asks.
        msg::set_hook([this](const msg::Request& r) {
            boxes.append(r);
            return answer;
        });
    }

    void init()
    {
        notes = std::make_shared<RecordingNotifier>();
        boxes.clear();
        answer = QMessageBox::Yes;
        preferred_colour.reset();
        // The unread counter lives in the global configuration, not in the tab, so it would carry
        // over from the test before. clearLog() forgets the recorded requests only; routes set by
        // earlier tests still answer.
        config::set_newchat(0);
        rest.clearLog();
    }

    // Workers can outlive the tab that started them; they get up to ten seconds to finish before
    // the fake server and the configuration go away.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    // ---- receiving ----

    void dispatch_data()
    {
        QTest::addColumn<QString>("open");
        QTest::addColumn<QJsonObject>("message");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("own");
        QTest::addColumn<QString>("body");       // null: no notification
        QTest::addColumn<QStringList>("buttons");
        QTest::addColumn<QString>("feed");       // channel of the feed entry; null: none

        // A default-constructed QString is null, and dispatch() reads null as "none expected". An
        // empty literal would not do, since it is not null.
        const QString none;
        // For a channel that is not open the notification names the sender and the channel, as the
        // text alone would not tell where it was said. No bubble appears, but the feed gets its
        // entry.
        QTest::newRow("direct message elsewhere")
            << "global" << chat_message("arzt1", "Labor fertig", "dm:mfa1") << false << false
            << "Dr. Anna Berg (Direktnachricht): Labor fertig" << QStringList{"Okay"} << "dm:mfa1";
        QTest::newRow("room elsewhere named")
            << "global" << chat_message("arzt1", "Probe da", "group:7") << false << false
            << "Dr. Anna Berg (Labor): Probe da" << QStringList{"Okay"} << "group:7";
        QTest::newRow("role elsewhere")
            << "global" << chat_message("verw", "Post ist da", "role:MFA") << false << false
            << "verw (MFA): Post ist da" << QStringList{"Okay"} << "role:MFA";
        QTest::newRow("global while in a room")
            << "group:7" << chat_message("arzt1", "Pause", "global") << false << false
            << "Dr. Anna Berg (Global): Pause" << QStringList{"Okay"} << "global";
        // Being in the open channel does not silence a message: it is shown and also notified and
        // counted. Only the sender and channel prefix is left out of the notification.
        QTest::newRow("open channel") << "global" << chat_message("arzt1", "Guten Morgen", "global") << true << false
                                      << "Guten Morgen" << QStringList{"Okay"} << "global";
        QTest::newRow("question gets Ja and Nein")
            << "global" << chat_message("arzt1", "Kommst du?", "global") << true << false << "Kommst du?"
            << QStringList{"Ja", "Nein"} << "global";
        // The feed files a message without a channel under the channel open at that moment, here
        // "dm:arzt1".
        QTest::newRow("without channel is the open one")
            << "dm:arzt1" << chat_message("arzt1", "Bin gleich da") << true << false << "Bin gleich da"
            << QStringList{"Okay"} << "dm:arzt1";
        QTest::newRow("own message") << "global" << chat_message("mfa1", "Erledigt", "global") << true << true << none
                                     << QStringList{} << "global";
        // An own message sent from elsewhere enters the feed under its channel, but it raises
        // neither a notification nor the counter.
        QTest::newRow("own echo elsewhere")
            << "global" << chat_message("mfa1", "Erledigt", "dm:arzt1") << false << false << none << QStringList{}
            << "dm:arzt1";
        // Text of blanks alone is treated like missing text: no bubble, no notification, no feed
        // entry.
        QTest::newRow("blank text") << "global" << chat_message("arzt1", "  \n ", "global") << false << false << none
                                    << QStringList{} << none;
        QJsonObject missing = chat_message("arzt1", "x", "global");
        missing.remove("message");
        QTest::newRow("missing text") << "global" << missing << false << false << none << QStringList{} << none;
    }

    void dispatch()
    {
        QFETCH(QString, open);
        QFETCH(QJsonObject, message);
        QFETCH(bool, shown);
        QFETCH(bool, own);
        QFETCH(QString, body);
        QFETCH(QStringList, buttons);
        QFETCH(QString, feed);

        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        // The channel is opened before the message is fed in, because whether it is shown and how
        // its notification reads depend on what is open when the tick handles it.
        tab->switch_channel(open);
        link->incoming = encode_message(message);
        tab->receive_tick();

        const QList<ChatBubbleWidget*> shown_bubbles = bubbles(tab->view());
        QCOMPARE(shown_bubbles.size(), shown ? 1 : 0);
        if (shown) {
            QCOMPARE(shown_bubbles[0]->is_own(), own);
            QCOMPARE(shown_bubbles[0]->text(), message.value("message").toString());
        }
        QCOMPARE(notes->posted.size(), body.isNull() ? 0 : 1);
        // The counter and the notifications go together: each message that notifies counts as one
        // unread, and the others leave the counter at 0.
        QCOMPARE(config::newchat(), body.isNull() ? 0 : 1);
        if (!body.isNull()) {
            QCOMPARE(notes->posted[0].body, body);
            QCOMPARE(notes->posted[0].buttons, buttons);
        }
        QCOMPARE(tab->dashboard_messages().size(), feed.isNull() ? 0 : 1);
        if (!feed.isNull()) {
            QCOMPARE(tab->dashboard_messages()[0].channel, feed);
            QCOMPARE(tab->dashboard_messages()[0].username, message.value("username").toString());
        }
    }

    // Service messages: channel lists replaced, membership changes ask again,
    // the rest changes nothing.
    void serviceMessages()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        // Of these six types two lead to a request, which gives the two sends expected below;
        // "error" without a "refused" part raises no bubble and no notification.
        for (const char* t : {"user_joined", "group_deleted", "system", "error", "auth_expired", "channel_switched"})
            link->incoming += encode_message({{"type", t}, {"message", "x"}});
        link->incoming += encode_message({{"type", "channels"}, {"channels", QJsonObject{{"dms", QJsonArray{"verw"}}}}});
        link->incoming += encode_message({{"type", "history"}, {"messages", QJsonArray()}});
        tab->receive_tick();
        QCOMPARE(link->sent.size(), 2);
        QCOMPARE(link->sent[0], (QJsonObject{{"type", "get_channels"}}));
        // A bare string is a valid entry and counts as offline until the list of online users
        // names it. The new lists carry no groups, so the earlier room is gone rather than kept.
        QCOMPARE(texts(tab->dm_list()), QStringList{"🔴 verw"});
        QCOMPARE(tab->available_channels().value("groups").toArray(), QJsonArray());
        QCOMPARE(tab->view()->message_count(), 0);
        QCOMPARE(notes->posted.size(), 0);
    }

    // Against the chat server: the handshake's history and channels reach the
    // tab, and a burst is read fifty messages a tick.
    void startAndBurst()
    {
        // History records name the sender under "user", where live messages use "username". The
        // tab has to resolve both through the same channel list.
        const QJsonObject history{{"type", "history"},
                                  {"messages", QJsonArray{QJsonObject{{"user", "arzt1"}, {"message", "Guten Morgen"},
                                                                      {"client", "Labor"},
                                                                      {"timestamp", "2026-12-15 08:00:00"}}}}};
        // The greeting arrives during the handshake, so the history and channels must be carried
        // from there into the tab; the test runs no tick for them.
        LiveServer server({{{"type", "system"}}, history, {{"type", "channels"}, {"channels", kChannels}}});
        ChatTabUI tab(env(server.port()), notes, nullptr, true);
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        QCOMPARE(tab.my_username(), QString("mfa1"));
        QCOMPARE(tab.client(), QString("Empfang"));
        QCOMPARE(texts(tab.dm_list()), QStringList{"🟢 Dr. Anna Berg"});
        QCOMPARE(bubbles(tab.view()).size(), 1);
        QCOMPARE(bubbles(tab.view())[0]->name_label()->text(), QString("Dr. Anna Berg"));
        QTRY_COMPARE(server.received_of("reload_users").size(), 1);

    }

    // Each tick takes every message waiting, fifty at most.
    void burstPerTick()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        // The messages go to a conversation that is not open, so each raises the unread counter
        // and the counter tells how many a tick has handled: 50 after the first, and 60 after the
        // second takes the remaining ten.
        for (int i = 0; i < 60; ++i)
            link->incoming += encode_message(chat_message("arzt1", QString("Nachricht %1").arg(i), "dm:mfa1"));
        tab->receive_tick();
        QCOMPARE(config::newchat(), ChatTabUI::TICK_BATCH);
        tab->receive_tick();
        QCOMPARE(config::newchat(), 60);
        QCOMPARE(tab->dashboard_messages().last().message, QString("Nachricht 59"));
        tab->receive_tick(); // nothing waiting: quiet
        QCOMPARE(config::newchat(), 60);
    }

    // ---- history ----

    void historyText_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("workstation");
        // The combined form is "time - workstation - user : text". The workstation is the middle
        // of three parts, and the text is what follows " : ". If the record names a client itself,
        // as in the next row, that one wins.
        QTest::newRow("combined form") << "09:15 - Empfang - mfa1 : Labor fertig" << "" << "Labor fertig" << "Empfang";
        QTest::newRow("combined, own client kept") << "09:15 - Empfang - mfa1 : Labor fertig" << "Labor"
                                                   << "Labor fertig" << "Labor";
        // Two parts before the separator leave no room for a workstation, so it stays empty; the
        // text is still cut out.
        QTest::newRow("too few parts") << "09:15 - mfa1 : Labor fertig" << "" << "Labor fertig" << "";
        // Only the first " : " separates, so the text keeps its own and comes out as "x : y". In
        // the row below the colon has no blank before it, so nothing is split.
        QTest::newRow("first separator only") << "a - b - c : x : y" << "" << "x : y" << "b";
        QTest::newRow("plain") << "Uhrzeit: 9:15" << "" << "Uhrzeit: 9:15" << "";
    }

    void historyText()
    {
        QFETCH(QString, message);
        QFETCH(QString, client);
        const HistoryText h = split_history_text(message, client);
        QTEST(h.text, "text");
        QTEST(h.workstation, "workstation");
    }

    // Names: from the channel list, else one look-up per unknown user; a
    // failed look-up leaves the user name.
    void historyRebuild()
    {
        // Knows mfa2 alone; any other name gets a 404, which is how the fallbacks for "verw" and
        // "gast" are reached.
        rest.onRegex("GET", "username/(.*)", [](const RecordedRequest& r) {
            if (r.captures.value(0) == "mfa2")
                return Reply::json(QJsonObject{{"username", "mfa2"}, {"prename", "Jonas"}, {"name", "Wolf"}});
            return Reply::error(404, "nicht gefunden");
        });
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->view()->resize(800, 600);
        // Fixes each brace list as one object, so that the array below is built from records and
        // not from nested lists.
        auto rec = [](const QJsonObject& o) { return QJsonValue(o); };
        // Eight records, one of them blank and dropped, leave seven bubbles; the live message that
        // follows makes the eight rows expected below.
        const QJsonArray records{
            rec({{"user", "mfa2"}, {"message", "Eins"}, {"timestamp", "2026-12-15 08:00:00"}}),
            rec({{"user", "arzt1"}, {"message", "Zwei"}, {"timestamp", "2026-12-15 08:01:00"}}),
            rec({{"user", "mfa2"}, {"message", "Drei"}, {"timestamp", "2026-12-15 08:02:00"}}),
            rec({{"user", "verw"}, {"message", "09:15 - Empfang - verw : Labor fertig"}, {"timestamp", "2026-12-15 08:03:00"}}),
            rec({{"message", "Wer bin ich"}, {"timestamp", "2026-12-15 08:04:00"}}),
            rec({{"user", "mfa2"}, {"message", "   "}}),
            rec({{"user", "gast"}, {"display_name", "Gast Praxis"}, {"message", "Hallo"}, {"timestamp", "2026-12-15 08:05:00"}}),
            rec({{"user", "mfa1"}, {"message", "Meins"}, {"timestamp", "2026-12-15 08:06:00"}}),
        };
        // A live message that arrives while names are looked up comes after the history.
        link->incoming = encode_message({{"type", "history"}, {"messages", records}})
            + encode_message(chat_message("arzt1", "Live", "global"));
        tab->receive_tick();
        QTRY_COMPARE(tab->view()->message_count(), 8);

        // Three records of mfa2 share one look-up, arzt1 is known from the channel list, and a
        // record without a user has nothing to ask for. "gast" is asked for although its record
        // brings a display name, which serves once the look-up has failed.
        QCOMPARE(rest.requestsTo("GET", "/username/mfa2").size(), 1);
        QCOMPARE(rest.requestsTo("GET", "/username/verw").size(), 1);
        QCOMPARE(rest.requestsTo("GET", "/username/gast").size(), 1);
        QCOMPARE(rest.requestsTo("GET", "/username/arzt1").size(), 0);
        QCOMPARE(rest.requestsTo("GET", "/username/Unbekannt").size(), 0);

        const QList<ChatBubbleWidget*> b = bubbles(tab->view());
        QCOMPARE(b.size(), 8);
        const QStringList names{"Jonas Wolf", "Dr. Anna Berg", "Jonas Wolf", "verw", "Unbekannt", "Gast Praxis"};
        for (int i = 0; i < names.size(); ++i)
            QCOMPARE(b[i]->name_label()->text(), names[i]);
        QCOMPARE(b[3]->text(), QString("Labor fertig"));
        // The record had no client of its own, so the workstation shown comes out of the combined
        // text "09:15 - Empfang - verw : Labor fertig".
        QVERIFY(b[3]->time_label()->text().startsWith("Empfang"));
        QVERIFY(b[6]->is_own());
        QCOMPARE(b[7]->text(), QString("Live"));
        // History is not news.
        QCOMPARE(tab->dashboard_messages().size(), 1);
        QCOMPARE(notes->posted.size(), 1);
    }

    // A history that waits for names is dropped when the user moves on.
    void historySupersededBySwitch()
    {
        // The reply is held back for 300 ms and the test waits 600, so the late answer has come in
        // by the time the rows are counted. One row then means that the old history was dropped,
        // not that it was still on its way.
        rest.onRegex("GET", "username/(.*)", [](const RecordedRequest&) {
            return Reply::json(QJsonObject{{"prename", "Langsam"}}).withDelay(300);
        });
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        link->incoming = encode_message({{"type", "history"},
                                         {"messages", QJsonArray{QJsonObject{{"user", "mfa9"}, {"message", "Alt"}}}}});
        tab->receive_tick();
        tab->switch_channel("dm:arzt1");
        link->incoming = encode_message(chat_message("arzt1", "Neu", "dm:arzt1"));
        tab->receive_tick();
        QTest::qWait(600);
        QCOMPARE(tab->view()->message_count(), 1);
        QCOMPARE(bubbles(tab->view())[0]->text(), QString("Neu"));
    }

    // The answer to an earlier switch arrives after the next one: a
    // colleague's direct messages must not appear under another header.
    void historyOfAnotherChannelIsDropped()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        const QJsonArray julia{QJsonObject{{"user", "arzt1"}, {"message", "Nur für Maria"}, {"timestamp", "2026-12-15 08:00:00"}}};
        tab->switch_channel("dm:arzt1");
        tab->switch_channel("group:7");
        // Both answers are read in one tick while "group:7" is open. The first names "dm:arzt1"
        // and is dropped by that name, not by its time of arrival.
        link->incoming = encode_message({{"type", "history"}, {"channel", "dm:arzt1"}, {"messages", julia}})
            + encode_message({{"type", "history"}, {"channel", "group:7"}, {"messages", QJsonArray()}});
        tab->receive_tick();
        QCOMPARE(tab->channel_header()->text(), QString("👥 Labor"));
        QCOMPARE(tab->view()->message_count(), 0);
        // The open channel's own history is shown.
        link->incoming = encode_message({{"type", "history"}, {"channel", "group:7"},
                                         {"messages", QJsonArray{QJsonObject{{"user", "arzt1"}, {"message", "Probe da"},
                                                                             {"timestamp", "2026-12-15 08:01:00"}}}}});
        tab->receive_tick();
        QTRY_COMPARE(tab->view()->message_count(), 1);
        QCOMPARE(bubbles(tab->view())[0]->text(), QString("Probe da"));

        // A first connection's history is the one of "global", whatever is open.
        auto later = std::make_unique<ChatTabUI>(env(), notes, nullptr, false);
        // The conversation is opened before any link exists. The history handed over with the
        // connection names no channel and belongs to "global", so a tab showing "dm:arzt1" must
        // not display it.
        later->switch_channel("dm:arzt1");
        auto link2 = std::make_shared<MemorySocket::Shared>();
        later->take_connection(std::make_shared<ChatConnection>(std::make_unique<MemorySocket>(link2)), true, "mfa1",
                               "Empfang", QJsonObject{{"channels", kChannels}, {"history", QJsonObject{{"messages", julia}}}});
        QCOMPARE(later->view()->message_count(), 0);
    }

    // ---- sending ----

    void sendWithoutConnection()
    {
        // The start is still running (nothing listens) or has failed.
        ChatTabUI tab(env(1), notes, nullptr, true);
        // Sending is refused with a warning as long as no link is up, and the text is left in the
        // input so that it can be sent later. No bubble is made either.
        tab.input()->setText("Hallo");
        tab.sendmessage();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Warning);
        QCOMPARE(boxes[0].title, QString("Keine Verbindung"));
        QCOMPARE(boxes[0].text, QString("Keine Verbindung zum Chat-Server. Bitte später erneut versuchen."));
        QCOMPARE(tab.input()->text(), QString("Hallo"));
        QCOMPARE(tab.view()->message_count(), 0);
        // Waits until the worker of the failed start has ended, so the second attempt meets a tab
        // that has given up connecting and not one that is still trying. Both cases must warn.
        QTRY_VERIFY_WITH_TIMEOUT(WorkerKeeper::instance().running() == 0, 10000);
        tab.sendmessage();
        QCOMPARE(boxes.size(), 2);
    }

    void sendOverTheServer()
    {
        LiveServer server({{{"type", "system"}}});
        ChatTabUI tab(env(server.port()), notes, nullptr, true);
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        tab.switch_channel("group:7");
        // The button follows the trimmed text: blanks alone leave it disabled, and calling
        // sendmessage() directly with them sends nothing either.
        QVERIFY(!tab.send_button()->isEnabled());
        tab.input()->setText("   ");
        QVERIFY(!tab.send_button()->isEnabled());
        tab.sendmessage(); // blank: nothing
        tab.input()->setText("Probe ist unterwegs");
        QVERIFY(tab.send_button()->isEnabled());
        QTest::keyClick(tab.input(), Qt::Key_Return);
        QCOMPARE(tab.input()->text(), QString());
        // A changed preferred colour is noticed at the next send: "update_color" goes out first,
        // so that the service knows the colour before the message that uses it.
        preferred_colour = "#7C3AED";
        tab.quick_send("Ja");

        QTRY_COMPARE(server.received().size(), 5);
        // Compares the whole sequence, so an extra or misplaced message fails too. The first text
        // still carries #336699 from the workstation's settings, the second the preferred #7C3AED.
        QCOMPARE(server.received(),
                 (QList<QJsonObject>{
                     {{"type", "reload_users"}},
                     {{"type", "switch_channel"}, {"channel", "group:7"}},
                     {{"type", "message"}, {"message", "Probe ist unterwegs"}, {"bubble_color", "#336699"}, {"channel", "group:7"}},
                     {{"type", "update_color"}, {"bubble_color", "#7C3AED"}},
                     {{"type", "message"}, {"message", "Ja"}, {"bubble_color", "#7C3AED"}, {"channel", "group:7"}}}));
        QCOMPARE(bubbles(tab.view()).size(), 2);
        QVERIFY(bubbles(tab.view())[1]->is_own());
        QCOMPARE(tab.messages().size(), 2);
        QCOMPARE(tab.messages()[0].value("username").toString(), QString("Maria Fuchs"));
        QCOMPARE(tab.messages()[0].value("client").toString(), QString("Empfang"));
        QCOMPARE(tab.dashboard_messages().last().channel, QString("group:7"));
        QVERIFY(boxes.isEmpty());
    }

    void sendFails()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        link->fail_send = true;
        tab->input()->setText("Bitte zurückrufen");
        tab->sendmessage();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Critical);
        QCOMPARE(boxes[0].title, QString("Fehler"));
        QCOMPARE(boxes[0].text, QString("Übertragung der Nachricht fehlgeschlagen."));
        // A failed send leaves two traces for the user: the text stays in the input and a bubble
        // is marked as undelivered. messages() holds only what was really sent, so it stays empty.
        QCOMPARE(tab->input()->text(), QString("Bitte zurückrufen"));
        QCOMPARE(bubbles(tab->view()).size(), 1);
        QVERIFY(bubbles(tab->view())[0]->undelivered());
        QVERIFY(tab->messages().isEmpty());
    }

    // Near the service's limit the input counts down; over it, the reason
    // is shown and nothing is sent, the text stays. Characters are code
    // points: an emoji counts once.
    void inputLimit()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        // isVisible() is false for a child of a window that is not shown, so without this the
        // checks on the length label would say nothing.
        tab->show();
        tab->input()->setText(QString(MAX_TEXT_CHARS - 500, 'a'));
        QVERIFY(!tab->length_label()->isVisible());
        tab->input()->setText(QString(MAX_TEXT_CHARS - 100, 'a'));
        QVERIFY(tab->length_label()->isVisible());
        QCOMPARE(tab->length_label()->text(), QString("Noch 100 Zeichen"));
        QVERIFY(tab->send_button()->isEnabled());

        // The emoji takes two UTF-16 units, so size() is one above the limit while the text has
        // exactly MAX_TEXT_CHARS code points. A count by size() would already refuse it here.
        const QString whole = QString("😀") + QString(MAX_TEXT_CHARS - 1, 'a');
        tab->input()->setText(whole);
        QCOMPARE(tab->length_label()->text(), QString("Noch 0 Zeichen"));
        QVERIFY(tab->send_button()->isEnabled());

        // Two more characters make it 4002 of 4000, hence "2 Zeichen zu lang". Return must then
        // say the reason and send nothing, although it does not pass through the disabled button.
        const QString over = whole + "bc";
        tab->input()->setText(over);
        QCOMPARE(tab->length_label()->text(),
                 QString("Die Nachricht ist 2 Zeichen zu lang: der Chat überträgt höchstens 4000 Zeichen."));
        QVERIFY(!tab->send_button()->isEnabled());
        QTest::keyClick(tab->input(), Qt::Key_Return);
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Nachricht zu lang"));
        QCOMPARE(boxes[0].text, tab->length_label()->text());
        QCOMPARE(tab->input()->text(), over);
        QVERIFY(link->sent.isEmpty());
        QCOMPARE(tab->view()->message_count(), 0);

        tab->input()->setText(whole);
        tab->sendmessage();
        QCOMPARE(link->sent.size(), 1);
        QCOMPARE(link->sent[0].value("message").toString(), whole);
    }

    // A message the service refuses is marked in its bubble and taken out
    // of what counts as sent; its button gives the text back to the input.
    void refusedMessageIsMarked()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->input()->setText("Erste Nachricht");
        tab->sendmessage();
        tab->input()->setText("Bitte zurückrufen");
        tab->sendmessage();
        QCOMPARE(tab->messages().size(), 2);
        // The service sends back the channel and the text of what it refused, and the tab finds
        // the bubble by these. With two messages in the same channel, only the one with the same
        // text may be marked.
        link->incoming = encode_message({{"type", "error"},
                                         {"message", "Kein Zugang zu diesem Kanal"},
                                         {"refused", QJsonObject{{"channel", "global"}, {"message", "Bitte zurückrufen"}}}});
        tab->receive_tick();
        const QList<ChatBubbleWidget*> b = bubbles(tab->view());
        QCOMPARE(b.size(), 2);
        QVERIFY(!b[0]->undelivered());
        QVERIFY(b[1]->undelivered());
        QCOMPARE(b[1]->findChild<QLabel*>("undelivered")->text(), QString("⚠ nicht zugestellt"));
        // The refused message is taken back from both lists, the sent messages and the dashboard
        // feed, each of which held two.
        QCOMPARE(tab->messages().size(), 1);
        QCOMPARE(tab->messages()[0].value("message").toString(), QString("Erste Nachricht"));
        QCOMPARE(tab->dashboard_messages().size(), 1);
        // The text is back in the input, and the service's reason is said.
        QCOMPARE(tab->input()->text(), QString("Bitte zurückrufen"));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Warning);
        QCOMPARE(boxes[0].title, QString("Nachricht nicht zugestellt"));
        QCOMPARE(boxes[0].text, QString("Kein Zugang zu diesem Kanal"));
        // The button puts the refused text back even over something typed since.
        tab->input()->setText("Etwas Neues");
        b[1]->take_back_button()->click();
        QCOMPARE(tab->input()->text(), QString("Bitte zurückrufen"));
    }

    // Text belongs to the conversation it was typed in: a refused direct
    // message (by the service after the user moved on, or here for a
    // colleague gone) waits in its own conversation, never in the input of
    // the one shown, and one Enter in Global sends nothing of it.
    void refusedTextStaysWithItsConversation_data()
    {
        QTest::addColumn<bool>("by_service");
        QTest::newRow("refused by the service, Global open meanwhile") << true;
        QTest::newRow("refused here, then Global") << false;
    }

    void refusedTextStaysWithItsConversation()
    {
        QFETCH(bool, by_service);
        const QString text = QStringLiteral("Nur für Dich: Befund 1002");
        std::shared_ptr<MemorySocket::Shared> link;
        // In the refused-here case the colleague is no longer listed.
        const QJsonObject channels{{"dms", QJsonArray{QJsonObject{{"username", "praxisteam"}}}}};
        auto tab = memory_tab(&link, by_service ? kChannels : channels);
        tab->switch_channel("dm:arzt1");
        tab->input()->setText(text);
        tab->sendmessage();
        if (by_service) {
            // The send went through at first, so the input is empty. The refusal arrives while
            // Global is open, and there it must neither replace "Mittagspause" nor add to it.
            QCOMPARE(tab->input()->text(), QString());
            tab->switch_channel("global");
            tab->input()->setText("Mittagspause");
            link->incoming = encode_message({{"type", "error"},
                                             {"message", "Empfänger nicht mehr in der Praxis"},
                                             {"refused", QJsonObject{{"channel", "dm:arzt1"}, {"message", text}}}});
            tab->receive_tick();
            QCOMPARE(tab->input()->text(), QString("Mittagspause"));
            tab->input()->clear();
        } else {
            // Refused before sending because the colleague is not in the lists: the text simply
            // stays, and leaving the conversation takes it out of sight.
            QCOMPARE(tab->input()->text(), text);
            tab->switch_channel("global");
        }
        QCOMPARE(tab->input()->text(), QString());
        QVERIFY(!tab->send_button()->isEnabled());
        // The channel switches were sent over the link as well, so they are cleared to let the
        // next check see only what Return sends.
        link->sent.clear();
        QTest::keyClick(tab->input(), Qt::Key_Return);
        QVERIFY(link->sent.isEmpty());
        // The kept text comes back with its own conversation, and going to Global once more shows
        // an empty input again, so it is stored per channel and not merely moved.
        tab->switch_channel("dm:arzt1");
        QCOMPARE(tab->input()->text(), text);
        tab->switch_channel("global");
        QCOMPARE(tab->input()->text(), QString());
    }

    // A quick reply sends its word alone and takes no keyboard focus: the
    // sentence typed next goes into the input (what stood there stays),
    // and the blanks in it press no button.
    void quickReplyThenTyping()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->show();
        // focusWidget() is null while no window of the application is active, so the focus checks
        // below need this wait.
        QVERIFY(QTest::qWaitForWindowActive(tab.get()));
        tab->input()->setFocus();
        QTest::keyClicks(tab->input(), "Hallo");
        QPushButton* okay = tab->quick_reply(0);
        QVERIFY(okay);
        QCOMPARE(okay->focusPolicy(), Qt::NoFocus);
        QTest::mouseClick(okay, Qt::LeftButton);
        QCOMPARE(link->sent.size(), 1);
        QCOMPARE(link->sent[0].value("message").toString(), QString("Okay"));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(tab->input()));
        // Types into whatever has the focus instead of into the input by name. Had the button
        // taken the focus, the blanks would press it and send "Okay" again, which the last check
        // would show.
        QTest::keyClicks(QApplication::focusWidget(), " bis gleich im Labor");
        QCOMPARE(tab->input()->text(), QString("Hallo bis gleich im Labor"));
        QCOMPARE(link->sent.size(), 1);
    }

    // The demo's chat service: what it refuses is answered and marked in
    // the sender's bubble; a text over its limit is refused and named.
    void serviceRefusals()
    {
        demo::DemoChatServer service(rest);
        service.set_answer_delay(600000);
        QVERIFY(service.listen("127.0.0.1", 0));
        // The service is built on the same fake server, so the token has to be issued there; the
        // fixed "t-1" of env() is replaced.
        const QString token = rest.issueToken("mfa1");
        ChatEnvironment e = env(service.port());
        e.token = [token] { return token; };
        ChatTabUI tab(e, notes, nullptr, true);
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        // A room the user is no member of.
        tab.switch_channel("group:999");
        tab.input()->setText("Hallo Labor");
        tab.sendmessage();
        // Runs a tick on each poll, so the refusal is read without relying on the tab's own timer.
        // The single bubble must be the refused one.
        const auto marked = [&] {
            tab.receive_tick();
            const QList<ChatBubbleWidget*> b = bubbles(tab.view());
            return b.size() == 1 && b[0]->undelivered();
        };
        QTRY_VERIFY_WITH_TIMEOUT(marked(), 5000);

        // The tab refuses such a text itself and would never send it, so a plain socket logs in
        // and speaks the protocol directly to reach the service's own limit.
        QTcpSocket raw;
        raw.connectToHost("127.0.0.1", service.port());
        QVERIFY(raw.waitForConnected(2000));
        const QString long_text(MAX_TEXT_CHARS + 140, 'x');
        raw.write(encode_message({{"type", "connect"}, {"username", "mfa1"}, {"token", token}}));
        raw.write(encode_message({{"type", "message"}, {"message", long_text}, {"channel", "global"}}));
        // Kept outside the polling function: a reply of over 4000 characters may arrive in pieces,
        // and the decoder has to hold the first ones until the next poll.
        FrameDecoder decoder;
        std::optional<QJsonObject> refusal;
        const auto answered = [&] {
            decoder.feed(raw.readAll());
            QByteArray body;
            while (decoder.next(&body) == FrameDecoder::Status::Message)
                if (const auto m = parse_body(body); m && m->value("type") == "error")
                    refusal = *m;
            return refusal.has_value();
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 5000);
        QCOMPARE(refusal->value("message").toString(), QString("Nachricht zu lang (höchstens 4000 Zeichen)"));
        QCOMPARE(refusal->value("refused").toObject(), (QJsonObject{{"channel", "global"}, {"message", long_text}}));
    }

    // The workstation in another zone than the practice's chat service: an
    // own line shows the service's time at once, the same as its history
    // shows after a channel switch, and as the lines of others show.
    void ownTimeIsTheServicesTime()
    {
        const QByteArray zone_before = qgetenv("TZ");
        qputenv("TZ", "America/New_York");
        // The C library reads TZ again at tzset(), so the call is needed after the change and once
        // more after it is undone. The guard does this even when a check returns early; a null
        // value means that the variable was not set before.
        tzset();
        const auto restore = qScopeGuard([&] {
            if (zone_before.isNull())
                qunsetenv("TZ");
            else
                qputenv("TZ", zone_before);
            tzset();
        });
        const QTimeZone practice("Europe/Berlin");
        QVERIFY(practice.isValid());
        demo::DemoChatServer service(rest);
        service.set_time_zone(practice);
        service.set_answer_delay(600000);
        QVERIFY(service.listen("127.0.0.1", 0));
        const QString token = rest.issueToken("mfa1");
        ChatEnvironment e = env(service.port());
        e.token = [token] { return token; };
        ChatTabUI tab(e, notes, nullptr, true);
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);

        // Minutes apart from the service's now ("HH:mm" or a full stamp), across midnight.
        const auto minutes_off = [&](const QString& shown_text) {
            // Takes the part after the last dot separator, "20:58" from "Empfang  ·  20:58"; a
            // full stamp is longer than five characters, and its time starts at position 11.
            const QString hm = shown_text.section(QStringLiteral("  ·  "), -1);
            const QTime shown = QTime::fromString(hm.size() > 5 ? hm.mid(11, 5) : hm, "HH:mm");
            const QTime now = QDateTime::currentDateTime().toTimeZone(practice).time();
            if (!shown.isValid())
                return 24 * 60;
            const int d = std::abs(shown.secsTo(now)) / 60;
            // Wraps around midnight: 23:59 against 00:01 differs by 1438 minutes, and 1440 - 1438
            // = 2 is the real distance. A text that is no time returns 1440 and so fails the
            // checks.
            return std::min(d, 24 * 60 - d);
        };
        const QString text = "Wartezimmer ist leer.";
        tab.input()->setText(text);
        tab.sendmessage();
        QList<ChatBubbleWidget*> b = bubbles(tab.view());
        QVERIFY(!b.isEmpty());
        QCOMPARE(b.last()->text(), text);
        QVERIFY2(minutes_off(b.last()->time_label()->text()) <= 1, qPrintable(b.last()->time_label()->text()));
        QVERIFY(minutes_off(tab.messages().last().value("timestamp").toString()) <= 1);
        QVERIFY(minutes_off(tab.dashboard_messages().last().timestamp) <= 1);

        // Leaving and coming back makes the tab load the history, so the bubble found next was
        // built from the service's record and not from the local send.
        tab.switch_channel("role:MFA");
        tab.switch_channel("global");
        ChatBubbleWidget* own = nullptr;
        const auto from_history = [&] {
            tab.receive_tick();
            own = nullptr;
            for (ChatBubbleWidget* w : bubbles(tab.view()))
                if (w->text() == text)
                    own = w;
            return own != nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(from_history(), 5000);
        QVERIFY(own->is_own());
        QVERIFY2(minutes_off(own->time_label()->text()) <= 1, qPrintable(own->time_label()->text()));
    }

    // The service's clock as its live messages tell it: a message held back
    // on the way (stamped earlier) does not pull own lines back in time, one
    // from days ago is no reading at all.
    void ownTimeFollowsTheServicesClock()
    {
        // The workstation stands at 14:58:00 and the first live message says 20:58:10, a
        // difference of six hours. The clock lives on the stack, so the guard below, declared
        // after it, takes it out of use before it is destroyed.
        FixedClock workstation(QDateTime(QDate(2026, 12, 17), QTime(14, 58, 0)));
        set_clock(&workstation);
        const auto restore = qScopeGuard([] { set_clock(nullptr); });
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        const auto live = [&](const QString& stamp) {
            QJsonObject m = chat_message("arzt1", "Hallo", "global");
            m.insert("timestamp", stamp);
            link->incoming += encode_message(m);
        };
        live("2026-12-17 20:58:10");
        // Both stamps come after the newest one in the same tick. 18:00:00 would pull the clock
        // back by about three hours, and the one from three days before is no usable reading.
        live("2026-12-17 18:00:00");
        live("2026-12-14 09:00:00");
        tab->receive_tick();
        tab->input()->setText("Bin da.");
        tab->sendmessage();
        // 14:58:00 plus the six hours gives 20:58:00; the ten seconds of the live stamp are not
        // carried over.
        QCOMPARE(tab->messages().last().value("timestamp").toString(), QString("2026-12-17 20:58:00"));
        QCOMPARE(bubbles(tab->view()).last()->time_label()->text(), QString("Empfang  ·  20:58"));
    }

    // Without a link nobody's presence is known; only the open
    // conversation's row is marked.
    void channelListState()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        QCOMPARE(texts(tab->dm_list()), QStringList{"🟢 Dr. Anna Berg"});
        // A real click both emits the signal and makes the row current, so the test does the two
        // by hand. Switching to "global" then has to clear the current row, not just the
        // selection.
        Q_EMIT tab->dm_list()->itemClicked(tab->dm_list()->item(0));
        tab->dm_list()->setCurrentRow(0);
        QCOMPARE(tab->current_channel(), QString("dm:arzt1"));
        tab->switch_channel("global");
        QVERIFY(tab->dm_list()->selectedItems().isEmpty());
        QVERIFY(!tab->dm_list()->currentItem());
        tab->switch_channel("dm:arzt1");
        QCOMPARE(tab->dm_list()->currentRow(), 0);

        link->fail_send = true;
        // Any failed send ends the connection for the tab, not only that of a chat message. The
        // dot turns from green to white, as nobody's presence is known, while the open
        // conversation's row stays marked.
        tab->request_channels(); // the send fails: the link is gone
        QVERIFY(!tab->connection_active());
        QCOMPARE(texts(tab->dm_list()), QStringList{"⚪ Dr. Anna Berg"});
        QCOMPARE(tab->dm_list()->currentRow(), 0);
    }

    void choiceOptions_data()
    {
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<QString>("sent");
        // The ticked options replace "{::}", joined by ", " in the order of the list and not in
        // that of ticking. With none ticked the marker disappears and leaves the two blanks around
        // it.
        QTest::newRow("two in list order") << QStringList{"EKG", "Blut"} << "Bitte Blut, EKG vorbereiten";
        QTest::newRow("none") << QStringList{} << "Bitte  vorbereiten";
    }

    void choiceOptions()
    {
        QFETCH(QStringList, ticked);
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        for (const char* o : {"Blut", "Urin", "EKG"}) {
            auto* item = new QListWidgetItem(o, tab->options_list());
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(ticked.contains(o) ? Qt::Checked : Qt::Unchecked);
        }
        tab->options_list()->show();
        tab->input()->setText("Bitte {::} vorbereiten");
        tab->sendmessage();
        QCOMPARE(link->sent.size(), 1);
        QTEST(link->sent[0].value("message").toString(), "sent");
        QVERIFY(tab->options_list()->isHidden());
    }

    // ---- templates ----

    // A hand-over file in a temporary folder, as the practice software writes it.
    void hand_over(QTemporaryDir& dir, const QByteArray& patnum)
    {
        const auto line = [](const char* field, const QByteArray& content) {
            // The length counts the whole line: three digits, four for the field, the content and
            // the line end. For "1042" that is 3 + 4 + 4 + 2 = 13, so the line reads "01330001042"
            // and the line end.
            return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
        };
        QFile f(dir.filePath("patient.bdt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(line("8000", "6310") + line("3000", patnum) + line("3101", "Berg") + line("3102", "Anna"));
    }

    void setText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("patnum"); // null: no hand-over file
        QTest::addColumn<QString>("input");     // what the input holds afterwards
        QTest::addColumn<QString>("sent");      // null: nothing sent
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("asked");        // GET patientnum/...

        const QString none;
        // The group's options move to the list in sorted order, and "{::}" marks their place in
        // the input. Nothing is sent, because the choice is still to be made.
        QTest::newRow("choice group")
            << "Bitte {::Blut::Urin::EKG} vorbereiten" << QByteArray() << "Bitte {::} vorbereiten" << none
            << QStringList{"Blut", "EKG", "Urin"} << false;
        QTest::newRow("group only, not the bare text") << "{::Blut} Blut" << QByteArray() << "{::} Blut" << none
                                                       << QStringList{"Blut"} << false;
        // The number comes from the hand-over file and the name from the REST server. With the
        // placeholder filled and no choice open, the text is sent at once and the input stays
        // empty.
        QTest::newRow("patient") << "{pat} ist da" << QByteArray("1042") << "" << "Anna Berg (1042) ist da"
                                 << QStringList{} << true;
        QTest::newRow("no hand-over patient")
            << "{pat} ist da" << QByteArray() << "" << " ist da" << QStringList{} << false;
        // The content of field 3000 becomes part of a request path, so anything but digits counts
        // as no patient, and `asked` is false: no request may be made with it.
        QTest::newRow("field 3000 not digits")
            << "{pat} ist da" << QByteArray("10/../2") << "" << " ist da" << QStringList{} << false;
        // The patient is filled in, but the open group holds the text back, so it waits in the
        // input and nothing is sent.
        QTest::newRow("patient and group") << "{pat}: {::Blut::Urin}" << QByteArray("1042")
                                           << "Anna Berg (1042): {::}" << none << QStringList{"Blut", "Urin"} << true;
        QTest::newRow("user falls back to own name")
            << "Hallo {user}" << QByteArray() << "" << "Hallo mfa1" << QStringList{} << false;
        // A template without any placeholder is only put into the input, for the user to send.
        QTest::newRow("plain only fills") << "Guten Morgen" << QByteArray() << "Guten Morgen" << none
                                          << QStringList{} << false;
    }

    void setText()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, patnum);
        QFETCH(QString, input);
        QFETCH(QString, sent);
        QFETCH(QStringList, options);
        QFETCH(bool, asked);

        QTemporaryDir bdt_dir;
        bdt::set_config(bdt::Config{bdt_dir.path(), "patient.bdt",
                                    {{"3000", "Patientennummer"}, {"3101", "Name"}, {"3102", "Vorname"}}});
        if (!patnum.isNull())
            hand_over(bdt_dir, patnum);
        rest.on("GET", "patientnum/1042", Reply::json(QJsonObject{{"prename", "Anna"}, {"name", "Berg"}, {"patnum", 1042}}));

        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        // Set up before the template is applied, so that the signal is caught even when no look-up
        // is needed and it comes at once.
        QSignalSpy applied(tab.get(), &ChatTabUI::template_applied);
        tab->apply_template(text);
        QTRY_COMPARE(applied.count(), 1);
        bdt::set_config(std::nullopt);

        QCOMPARE(tab->input()->text(), input);
        QCOMPARE(link->sent.size(), sent.isNull() ? 0 : 1);
        if (!sent.isNull())
            QCOMPARE(link->sent[0].value("message").toString(), sent);
        QCOMPARE(texts(tab->options_list()), options);
        QCOMPARE(tab->options_list()->isHidden(), options.isEmpty());
        bool requested = false;
        // The log was cleared in init(), so a patient request found here was made by this test;
        // other requests of the tab are skipped by their path.
        for (const RecordedRequest& r : rest.requests())
            requested |= r.path.startsWith("/patientnum");
        QCOMPARE(requested, asked);
    }

    // A choice template filled from the column, ticked and sent.
    void choiceTemplateSent_data()
    {
        QTest::addColumn<QStringList>("ticked");
        QTest::addColumn<bool>("descending");
        QTest::addColumn<QString>("sent");
        QTest::newRow("ascending") << QStringList{"EKG", "Blut"} << false << "Bitte Blut, EKG vorbereiten";
        QTest::newRow("descending") << QStringList{"EKG", "Blut"} << true << "Bitte EKG, Blut vorbereiten";
        QTest::newRow("none") << QStringList{} << false << "Bitte  vorbereiten";
    }

    void choiceTemplateSent()
    {
        QFETCH(QStringList, ticked);
        QFETCH(bool, descending);
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->templates_list()->addItem("Bitte {::Blut::Urin::EKG} vorbereiten");
        tab->chat_set_text(tab->templates_list()->item(0));
        // The sort order is set before the options are ticked and decides the order in the
        // message: descending, "EKG" stands above "Blut" and the text reads "EKG, Blut".
        tab->options_sort()->setChecked(descending);
        for (int i = 0; i < tab->options_list()->count(); ++i) {
            QListWidgetItem* item = tab->options_list()->item(i);
            item->setCheckState(ticked.contains(item->text()) ? Qt::Checked : Qt::Unchecked);
        }
        QVERIFY(link->sent.isEmpty());
        tab->sendmessage();
        QCOMPARE(link->sent.size(), 1);
        QTEST(link->sent[0].value("message").toString(), "sent");
        QVERIFY(tab->options_list()->isHidden());
    }

    // A later click wins over a patient look-up still under way.
    void laterTemplateSupersedes()
    {
        QTemporaryDir bdt_dir;
        bdt::set_config(bdt::Config{bdt_dir.path(), "patient.bdt", {{"3000", "Patientennummer"}}});
        hand_over(bdt_dir, "1042");
        rest.on("GET", "patientnum/1042", Reply::json(QJsonObject{{"prename", "Anna"}, {"patnum", 1042}}).withDelay(300));
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        QSignalSpy applied(tab.get(), &ChatTabUI::template_applied);
        // The first template waits for a reply that takes 300 ms, and the second is applied
        // meanwhile. After 600 ms the signal has come once: the late patient reply neither sends
        // nor overwrites the input.
        tab->apply_template("{pat} ist da");
        tab->apply_template("Guten Morgen");
        QTest::qWait(600);
        bdt::set_config(std::nullopt);
        QCOMPARE(applied.count(), 1);
        QCOMPARE(tab->input()->text(), QString("Guten Morgen"));
        QVERIFY(link->sent.isEmpty());
    }

    // The column follows the server's list; other answers leave it alone.
    void templateMerge()
    {
        QListWidget list;
        list.addItems({"Alt", "Bleibt"});
        // "Alt" is no longer in the server's list and goes, "Bleibt" stays, null is skipped and
        // the second "Neu" adds no row.
        QVERIFY(templates::merge(&list, QJsonArray{"Bleibt", "Neu", QJsonValue(), "Neu"}));
        QCOMPARE(texts(&list), (QStringList{"Bleibt", "Neu"}));
        // An error object, a number and even the string "[]" are no arrays. merge() reports false
        // for them and leaves the rows alone, so a bad answer cannot empty the column.
        for (const QJsonValue& v : {QJsonValue(QJsonObject{{"detail", "x"}}), QJsonValue(0), QJsonValue("[]")})
            QVERIFY(!templates::merge(&list, v));
        QCOMPARE(texts(&list), (QStringList{"Bleibt", "Neu"}));

        rest.on("GET", "chatchoose/", Reply::json(QJsonArray{"Zimmer 2 frei", "Bitte {::Blut::Urin} vorbereiten"}));
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        QTRY_COMPARE(tab->templates_list()->count(), 2);
        QCOMPARE(texts(tab->templates_list()), (QStringList{"Bitte {::Blut::Urin} vorbereiten", "Zimmer 2 frei"}));
        tab->templates_sort()->setChecked(true);
        QCOMPARE(texts(tab->templates_list()), (QStringList{"Zimmer 2 frei", "Bitte {::Blut::Urin} vorbereiten"}));
        rest.on("GET", "chatchoose/", Reply::error(500, "kaputt"));
        QSignalSpy loaded(tab.get(), &ChatTabUI::templates_loaded);
        // The number of rows does not change when the request fails, so the test waits for the
        // signal; comparing the count alone would pass before the answer was in.
        tab->get_chooser();
        QTRY_COMPARE(loaded.count(), 1);
        QCOMPARE(tab->templates_list()->count(), 2);
    }

    void editor()
    {
        // The routes outlive the test: they hold their state themselves.
        auto stored = std::make_shared<QJsonArray>(QJsonArray{"Eins", "Zwei", "Drei"});
        // Chosen by the test for each save: 200 stores the list, 1 answers with a web page under
        // status 200, and any other value is returned as an HTTP error.
        auto save_status = std::make_shared<int>(200);
        rest.on("GET", "chatchoose/", [stored](const RecordedRequest&) { return Reply::json(*stored); });
        rest.on("POST", "chatchoose", [stored, save_status](const RecordedRequest& r) {
            if (*save_status == 1) // a proxy's page in place of the server
                return Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200);
            if (*save_status != 200)
                return Reply::error(*save_status, "nein");
            *stored = r.json.array();
            return Reply::json(QJsonObject{{"ok", true}});
        });

        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->create_optionView();
        QPointer<ChatChooser> chooser = tab->chooser();
        QVERIFY(chooser && chooser->isVisible() && !chooser->isModal());
        QTRY_VERIFY(chooser->loaded());
        QTableWidget* table = chooser->table();
        QCOMPARE(table->rowCount(), 3);

        table->selectRow(0);
        chooser->copy_row();
        QCOMPARE(table->rowCount(), 4);
        QCOMPARE(table->item(3, 0)->text(), QString("Eins"));
        QCOMPARE(table->item(1, 0)->text(), QString("Zwei"));
        QCOMPARE(table->item(2, 0)->text(), QString("Drei"));

        // With nothing selected, the copy just added at the end is the row that goes: the table
        // ends with "Drei" again. The question is asked each time, and "No" changes nothing.
        table->clearSelection();
        answer = QMessageBox::No;
        chooser->remove_row();
        QCOMPARE(table->rowCount(), 4);
        answer = QMessageBox::Yes;
        chooser->remove_row();
        QCOMPARE(table->rowCount(), 3);
        QCOMPARE(table->item(2, 0)->text(), QString("Drei"));

        table->item(1, 0)->setText("");
        *save_status = 500;
        chooser->save();
        QTRY_VERIFY(chooser->save_button()->isEnabled());
        QVERIFY(chooser->isVisible());
        // Two questions about removing a row and now the failed save. The editor stays open after
        // the failure, so the changes are not lost.
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes.last().title, QString("Fehler"));
        QCOMPARE(boxes.last().text, QString("Die Chat-Vorlagen konnten nicht gespeichert werden.\nnein"));
        *save_status = 1;
        // Status 200 is not enough: a reply that is not the server's JSON counts as a failed save,
        // and the stored list is still the old one.
        chooser->save();
        QTRY_COMPARE(boxes.size(), 4);
        QVERIFY(chooser->isVisible());
        QCOMPARE(boxes.last().text,
                 QString("Die Chat-Vorlagen konnten nicht gespeichert werden.\nUnerwartete Antwort des Servers."));
        QCOMPARE(*stored, (QJsonArray{"Eins", "Zwei", "Drei"}));

        *save_status = 200;
        QSignalSpy finished(chooser.data(), &ChatChooser::save_finished);
        chooser->save();
        QTRY_COMPARE(finished.count(), 1);
        // The emptied cell is saved as null and keeps its place between the others.
        QCOMPARE(*stored, (QJsonArray{"Eins", QJsonValue(), "Drei"}));
        // The window may only be hidden or already deleted by now; the QPointer turns null in the
        // second case.
        QTRY_VERIFY(!chooser || !chooser->isVisible());

        // Not reloaded by the editor; the reload button fetches the list.
        QCOMPARE(tab->templates_list()->count(), 3);
        rest.on("GET", "chatchoose/", Reply::json(QJsonArray{"Eins", "Drei", "Vier"}));
        QSignalSpy loaded(tab.get(), &ChatTabUI::templates_loaded);
        qobject_cast<QAbstractButton*>(tab->templates_reload_button())->click();
        QTRY_COMPARE(loaded.count(), 1);
        QCOMPARE(texts(tab->templates_list()), (QStringList{"Drei", "Eins", "Vier"}));
    }

    // A colleague saves the list while this editor is open: the editor's
    // changes go onto the list as stored, so the colleague's template stays;
    // a template changed in both asks.
    void editorKeepsTheColleaguesTemplates_data()
    {
        // The editor's own changes are the same in each row: "Zwei" becomes "Zwei!", "Drei" is
        // removed and "Vier" is added. What differs is the list a colleague has stored meanwhile
        // and the answer to the question about it.
        QTest::addColumn<QJsonArray>("theirs");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("asked");
        QTest::addColumn<QJsonArray>("stored");
        QTest::newRow("another template") << QJsonArray{"Eins", "Zwei", "Drei", "Neu (Kollege)"} << int(QMessageBox::NoButton) << 0
                                          << QJsonArray{"Eins", "Zwei!", "Neu (Kollege)", "Vier"};
        // Abbrechen leaves the stored list exactly as the colleague saved it; the removal of
        // "Drei" and the new "Vier" are not written either.
        QTest::newRow("the same, Abbrechen") << QJsonArray{"Eins", "Zwei (Kollege)", "Drei"} << int(QMessageBox::Cancel) << 1
                                             << QJsonArray{"Eins", "Zwei (Kollege)", "Drei"};
        // Speichern overwrites nothing of the colleague's: "Zwei (Kollege)" stays and "Zwei!" is
        // put behind it, while the other changes are applied as usual.
        QTest::newRow("the same, Speichern") << QJsonArray{"Eins", "Zwei (Kollege)", "Drei"} << int(QMessageBox::Save) << 1
                                             << QJsonArray{"Eins", "Zwei (Kollege)", "Zwei!", "Vier"};
    }
    void editorKeepsTheColleaguesTemplates()
    {
        QFETCH(QJsonArray, theirs);
        QFETCH(int, answer);
        QFETCH(int, asked);
        QFETCH(QJsonArray, stored);
        auto list = std::make_shared<QJsonArray>(QJsonArray{"Eins", "Zwei", "Drei"});
        rest.on("GET", "chatchoose/", [list](const RecordedRequest&) { return Reply::json(*list); });
        rest.on("POST", "chatchoose", [list](const RecordedRequest& r) {
            *list = r.json.array();
            return Reply::json(QJsonObject{{"ok", true}});
        });
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->create_optionView();
        QPointer<ChatChooser> chooser = tab->chooser();
        QTRY_VERIFY(chooser->loaded());
        QTableWidget* table = chooser->table();
        table->item(1, 0)->setText("Zwei!");
        table->selectRow(2);
        // The column variable `answer` hides the member that the message hook reads, hence
        // `this->`. Removing a row asks first, so Yes is needed here, and the recorded box is
        // cleared before the save is counted.
        this->answer = QMessageBox::Yes;
        chooser->remove_row(); // "Drei"
        chooser->add_row();
        table->setItem(table->rowCount() - 1, 0, new QTableWidgetItem("Vier"));
        *list = theirs; // the colleague's save
        boxes.clear();
        this->answer = QMessageBox::StandardButton(answer);
        QSignalSpy finished(chooser.data(), &ChatChooser::save_finished);
        chooser->save();
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(boxes.size(), asked);
        if (asked)
            QVERIFY2(boxes[0].text.startsWith("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert (Vorlage „Zwei“)"),
                     qPrintable(boxes[0].text));
        QCOMPARE(*list, stored);
    }

    // The save replaces the whole list: an unread list is said and cannot
    // be saved over the practice's templates.
    void editorWithoutTheList()
    {
        // The reply has status 200 but is no JSON, so the list counts as unread and not as empty.
        rest.on("GET", "chatchoose/", Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        tab->create_optionView();
        QPointer<ChatChooser> chooser = tab->chooser();
        QVERIFY(chooser);
        QTRY_COMPARE(chooser->failure_text(), QString("Unerwartete Antwort des Servers."));
        QVERIFY(!chooser->loaded());
        QVERIFY(!chooser->save_button()->isEnabled());
        QCOMPARE(chooser->table()->rowCount(), 0);
    }

    // ---- notifications ----

    // The answer goes to the conversation it answers, even after the user
    // opened another; the text being typed stays.
    void notificationAnswer()
    {
        LiveServer server({{{"type", "system"}}});
        ChatTabUI tab(env(server.port()), notes, nullptr, true);
        QTRY_VERIFY_WITH_TIMEOUT(tab.connection_active(), 10000);
        server.push(chat_message("arzt1", "Kommst du?", "global"));
        server.push(chat_message("arzt1", "Befund da", "dm:mfa1"));
        // The comma expression runs a tick on each poll before it looks at the count, so messages
        // are read as they arrive.
        QTRY_COMPARE_WITH_TIMEOUT((tab.receive_tick(), notes->posted.size()), 2, 5000);
        QCOMPARE(notes->posted[0].buttons, (QStringList{"Ja", "Nein"}));

        tab.switch_channel("role:MFA");
        tab.input()->setText("halb getippt");
        // The answers are given while "role:MFA" is open. Each must carry the channel of its own
        // notification, and the half-typed text must not be sent or cleared.
        QVERIFY(notes->click(0, "Ja"));
        QVERIFY(notes->click(1, "Okay"));
        QTRY_COMPARE(server.received_of("message").size(), 2);
        QCOMPARE(server.received_of("message")[0].value("channel").toString(), QString("global"));
        QCOMPARE(server.received_of("message")[0].value("message").toString(), QString("Ja"));
        QCOMPARE(server.received_of("message")[1].value("channel").toString(), QString("dm:mfa1"));
        QCOMPARE(tab.input()->text(), QString("halb getippt"));
        QCOMPARE(tab.view()->message_count(), 0); // not this channel's messages
        QCOMPARE(tab.dashboard_messages().last().channel, QString("dm:mfa1"));
    }

    void notifyFallback_data()
    {
        QTest::addColumn<bool>("fail_buttons");
        QTest::addColumn<bool>("fail_all");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QStringList>("posted_buttons");
        QTest::newRow("accepted") << false << false << 1 << QStringList{"Ja", "Nein"};
        // A refusal with buttons leads to a second attempt without them, so the text still gets
        // through. In the last row both are refused; nothing is posted, and the "-" is never
        // compared.
        QTest::newRow("again without buttons") << true << false << 2 << QStringList{};
        QTest::newRow("both refused") << false << true << 2 << QStringList{"-"};
    }

    void notifyFallback()
    {
        QFETCH(bool, fail_buttons);
        QFETCH(bool, fail_all);
        QFETCH(QStringList, posted_buttons);
        RecordingNotifier n;
        n.fail_with_buttons = fail_buttons;
        n.fail_all = fail_all;
        const bool ok = Notify_User(n, "t", "b", {"Ja", "Nein"}, [](const QString&) {});
        QCOMPARE(ok, !fail_all);
        QTEST(n.attempts, "attempts");
        if (fail_all)
            QCOMPARE(n.posted.size(), 0);
        else
            QCOMPARE(n.posted[0].buttons, posted_buttons);
    }

    // ---- channels ----

    void channelLists()
    {
        rest.on("GET", "chatusers/", Reply::json(QJsonArray{"mfa2", "verw"}));
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link, {});
        // The direct-message rows take the presence of bare names from this list, so it has to be
        // there before the channels are handled.
        QTRY_COMPARE(tab->online_list()->count(), 2);
        QCOMPARE(texts(tab->online_list()), (QStringList{"mfa2", "verw"}));
        const QJsonObject channels{
            {"dms", QJsonArray{QJsonObject{{"username", "zz"}, {"display_name", "zora"}, {"online", false}},
                               "mfa", // only an exact name counts as online
                               QJsonObject{{"username", "b"}, {"full_name", "Bernd"}, {"online", true}},
                               "verw",
                               QJsonObject{{"username", "a"}, {"display_name", "anna"}, {"online", true}},
                               QJsonObject{{"username", "c"}, {"online", false}}}},
            {"groups", QJsonArray{QJsonObject{{"id", 7}, {"name", "Labor"}, {"members", QJsonArray{"a", "b", "c"}}},
                                  QJsonObject{{"id", "x"}, {"members", 5}}}},
            {"roles", QJsonArray{QJsonObject{{"role", "MFA"}, {"count", 4}}}}};
        tab->handle_message({{"type", "channels"}, {"channels", channels}});
        // Online entries come first, then each half is sorted by shown name regardless of case.
        // The name is the display name, else the full name, else the user name. "verw" is online
        // through the REST list; "mfa" is not, although "mfa2" is listed.
        QCOMPARE(texts(tab->dm_list()),
                 (QStringList{"🟢 anna", "🟢 Bernd", "🟢 verw", "🔴 c", "🔴 mfa", "🔴 zora"}));
        // Members may be an array, which is counted, or already a number. A room without a name is
        // shown as "Unbekannt".
        QCOMPARE(texts(tab->room_list()), (QStringList{"Labor (3)", "Unbekannt (5)"}));
        QCOMPARE(texts(tab->role_list()), QStringList{"MFA (4)"});

        // Rows refer to the sorted lists: row 1 of the direct messages is "Bernd", whose channel
        // uses the user name "b" and not the name shown.
        const struct {
            QListWidget* list;
            int row;
            QString channel, header, placeholder;
        } clicks[] = {
            {tab->dm_list(), 1, "dm:b", "💬 Bernd", "Nachricht an Bernd..."},
            {tab->room_list(), 0, "group:7", "👥 Labor", "Nachricht an Labor..."},
            {tab->role_list(), 0, "role:MFA", "🎯 MFA", "Nachricht an alle MFA..."},
        };
        for (const auto& c : clicks) {
            link->sent.clear();
            Q_EMIT c.list->itemClicked(c.list->item(c.row));
            QCOMPARE(tab->current_channel(), c.channel);
            QCOMPARE(tab->channel_header()->text(), c.header);
            QCOMPARE(tab->input()->placeholderText(), c.placeholder);
            QCOMPARE(link->sent, (QList<QJsonObject>{{{"type", "switch_channel"}, {"channel", c.channel}}}));
        }
        tab->switch_channel("global");
        QCOMPARE(tab->input()->placeholderText(), QString("Nachricht an alle..."));
        QCOMPARE(tab->get_display_name("zz"), QString("zora"));
        QCOMPARE(tab->get_display_name("fremd"), QString("fremd"));

        // A failed read of the online users leaves the list as it was.
        rest.on("GET", "chatusers/", Reply::error(500, "kaputt"));
        // The log is cleared so that the wait is satisfied by this refresh alone; the short pause
        // after it lets the error reply be handled before the list is compared.
        rest.clearLog();
        tab->refresh_online_users();
        QVERIFY(rest.waitForRequests(1));
        QTest::qWait(100);
        QCOMPARE(texts(tab->online_list()), (QStringList{"mfa2", "verw"}));
        rest.on("GET", "chatusers/", Reply::json(QJsonArray()));
    }

    // Entries that are not the service's records are no rows; a name longer
    // than a row ends in "…" there, in the header and over its bubbles, and
    // is whole in the row's tooltip.
    void channelEntriesAndLongNames()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link, {});
        const QString longest = QString("Sehr Lange Name ").repeated(320).trimmed(); // 5,119 characters
        // Of the eight direct entries only "lang" and "verw" name a user: a number, null, an empty
        // string or an array does not, nor does an object whose user name is null or a number.
        // Rooms need an id and roles a name in the same way.
        const QJsonObject channels{
            {"dms", QJsonArray{5, QJsonValue(), QJsonObject{{"username", QJsonValue()}}, QJsonObject{{"username", 7}},
                               "", QJsonArray{"x"}, QJsonObject{{"username", "lang"}, {"display_name", longest}, {"online", true}},
                               "verw"}},
            {"groups", QJsonArray{5, QJsonValue(), QJsonObject{{"name", "ohne Id"}}, QJsonObject{{"id", QJsonValue()}},
                                  QJsonObject{{"id", 7}, {"name", longest}, {"members", QJsonArray{"a", "b"}}}}},
            {"roles", QJsonArray{5, QJsonObject{{"role", QJsonValue()}}, QJsonObject{{"role", "MFA"}, {"count", 4}}}}};
        tab->handle_message({{"type", "channels"}, {"channels", channels}});

        // 39 characters and the ellipsis make 40, the longest name a row shows.
        const QString shown = longest.left(39) + "…";
        QCOMPARE(texts(tab->dm_list()), (QStringList{"🟢 " + shown, "🔴 verw"}));
        QCOMPARE(tab->dm_list()->item(0)->toolTip(), longest);
        QCOMPARE(texts(tab->room_list()), QStringList{shown + " (2)"});
        QCOMPARE(texts(tab->role_list()), QStringList{"MFA (4)"});
        QCOMPARE(tab->available_channels().value("dms").toArray().size(), 2);

        Q_EMIT tab->dm_list()->itemClicked(tab->dm_list()->item(0));
        QCOMPARE(tab->current_channel(), QString("dm:lang"));
        QCOMPARE(tab->channel_header()->text(), "💬 " + shown);
        link->incoming = encode_message(chat_message("lang", "Bin im Labor."));
        tab->receive_tick();
        const QList<ChatBubbleWidget*> b = bubbles(tab->view());
        QCOMPARE(b.size(), 1);
        QCOMPARE(b[0]->name_label()->text(), shown);
        // A label that asked for the full 5,119 characters would force the window wider than the
        // screen; the tab's minimum has to stay below 1366 pixels.
        QVERIFY(tab->minimumSizeHint().width() < 1366);
    }

    // A colleague deactivated or removed by the administrator leaves the
    // lists with the next user list the client reads (here the one of a new
    // connection, whose service still names her), and a message to her is
    // refused here with the reason, the text kept for another addressee.
    void colleagueLeavesTheLists_data()
    {
        QTest::addColumn<QJsonArray>("later");
        const QJsonObject arzt{{"username", "arzt1"}, {"is_active", true}};
        // The two ways to leave: still listed with `is_active` false, or missing from the list.
        // Both must lead to the same result.
        QTest::newRow("deactivated") << QJsonArray{arzt, QJsonObject{{"username", "mfa2"}, {"is_active", false}}};
        QTest::newRow("removed") << QJsonArray{arzt};
    }

    void colleagueLeavesTheLists()
    {
        QFETCH(QJsonArray, later);
        rest.on("GET", "chatusers/", Reply::json(QJsonArray{"arzt1", "mfa2"}));
        const QJsonObject channels{
            {"dms", QJsonArray{QJsonObject{{"username", "arzt1"}, {"display_name", "Dr. Anna Berg"}, {"online", true}},
                               QJsonObject{{"username", "mfa2"}, {"display_name", "Julia Schneider"}, {"online", true}},
                               QJsonObject{{"username", "praxisteam"}, {"display_name", "Praxisteam"}, {"online", true}}}}};
        // "praxisteam" appears in neither user list and yet has to stay among the direct messages.
        // Missing from the user list alone is therefore no reason to drop a name; "mfa2" goes
        // because it was listed before.
        const QJsonArray before{QJsonObject{{"username", "arzt1"}, {"is_active", true}},
                                QJsonObject{{"username", "mfa2"}, {"is_active", true}}};
        std::shared_ptr<MemorySocket::Shared> link = std::make_shared<MemorySocket::Shared>();
        ChatTabUI tab(env(), notes, nullptr, false);
        tab.take_connection(std::make_shared<ChatConnection>(std::make_unique<MemorySocket>(link)), true, "mfa1", "Empfang",
                            {{"channels", channels}, {"users", before}});
        tab.refresh_online_users();
        QTRY_COMPARE(tab.online_list()->count(), 2);
        QCOMPARE(texts(tab.dm_list()), (QStringList{"🟢 Dr. Anna Berg", "🟢 Julia Schneider", "🟢 Praxisteam"}));
        tab.switch_channel("dm:mfa2");

        // `link` now points to a new buffer, while the first connection keeps its own through the
        // shared pointer. The channels are unchanged and still name mfa2, so only the user list
        // can remove her.
        link = std::make_shared<MemorySocket::Shared>();
        tab.take_connection(std::make_shared<ChatConnection>(std::make_unique<MemorySocket>(link)), true, "mfa1", "Empfang",
                            {{"channels", channels}, {"users", later}});
        QCOMPARE(texts(tab.dm_list()), (QStringList{"🟢 Dr. Anna Berg", "🟢 Praxisteam"}));
        QCOMPARE(texts(tab.online_list()), QStringList{"arzt1"});
        // The REST answer also still names mfa2. The tab has to filter it by what the new user
        // list said, or the refresh would bring her back.
        tab.refresh_online_users();
        QVERIFY(rest.waitForRequests(1));
        QTest::qWait(100);
        QCOMPARE(texts(tab.online_list()), QStringList{"arzt1"});

        link->sent.clear();
        tab.input()->setText("Bist du noch da?");
        tab.sendmessage();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Nachricht nicht gesendet"));
        QVERIFY2(boxes[0].text.startsWith("mfa2 kann keine Nachrichten empfangen"), qPrintable(boxes[0].text));
        QCOMPARE(tab.input()->text(), QString("Bist du noch da?"));
        QCOMPARE(tab.view()->message_count(), 0);
        // Other kinds of messages may go out, but none that carries the refused text.
        for (const QJsonObject& m : link->sent)
            QVERIFY(m.value("type") != "message");
        rest.on("GET", "chatusers/", Reply::json(QJsonArray()));
    }

    // ---- feed and counter ----

    void feedAndOwnLimits()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        QSignalSpy changed(tab.get(), &ChatTabUI::feed_changed);
        auto loads = std::make_shared<int>(0);
        Registry::instance().set_service<std::function<void()>>(keys::service::kDashboardLoadChat, [loads] { ++*loads; });
        // 31 messages fit into one tick of 50. The feed keeps the last 30, so "F1" drops out,
        // while the unread counter goes on to 31, since it counts messages and not feed entries.
        for (int i = 1; i <= 31; ++i)
            link->incoming += encode_message(chat_message("arzt1", QString("F%1").arg(i), "dm:mfa1"));
        tab->receive_tick();
        QCOMPARE(tab->dashboard_messages().size(), 30);
        QCOMPARE(tab->dashboard_messages().first().message, QString("F2"));
        QCOMPARE(tab->dashboard_messages().last().message, QString("F31"));
        QCOMPARE(config::newchat(), 31);
        // The refresh is delayed and bundled: 31 new entries lead to one signal and one call of
        // the dashboard's service.
        QTRY_COMPARE(changed.size(), 1); // one refresh for the whole burst
        QCOMPARE(*loads, 1);
        const QVariantMap last = tab->dashboard_feed().last().toMap();
        QCOMPARE(last.value("channel").toString(), QString("dm:mfa1"));
        QVERIFY(QDateTime::fromString(last.value("timestamp").toString(), "yyyy-MM-dd HH:mm:ss").isValid());

        // Own messages have a limit of their own: of 101 the last 100 are kept, so the list starts
        // with "O2". Sending does not touch the unread counter, which stays at 31.
        for (int i = 1; i <= 101; ++i) {
            tab->input()->setText(QString("O%1").arg(i));
            tab->sendmessage();
        }
        QCOMPARE(tab->messages().size(), 100);
        QCOMPARE(tab->messages().first().value("message").toString(), QString("O2"));
        QCOMPARE(tab->messages().last().value("is_own").toBool(), true);
        QCOMPARE(config::newchat(), 31);
        Registry::instance().set_service<std::function<void()>>(keys::service::kDashboardLoadChat, {});
    }

    // ---- rooms ----

    void rooms()
    {
        std::shared_ptr<MemorySocket::Shared> link;
        auto tab = memory_tab(&link);
        auto fill = [](const QString& name, const QStringList& tick, bool accept) {
            // The room dialog is modal and blocks create_room() until it closes, so the filling is
            // queued beforehand and runs inside the dialog's event loop. The values are copied, as
            // fill() has returned by then.
            QTimer::singleShot(0, [=] {
                auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                QVERIFY(d);
                if (!name.isNull())
                    d->findChild<QLineEdit*>("room_name")->setText(name);
                for (QCheckBox* b : d->findChildren<QCheckBox*>())
                    b->setChecked(tick.contains(b->property("username").toString()));
                accept ? d->accept() : d->reject();
            });
        };
        fill("  Team Radiologie ", {"arzt1"}, true);
        tab->create_room();
        fill("   ", {}, true);
        tab->create_room();
        fill("Abbruch", {}, false);
        tab->create_room();
        // Three dialogs, one message: the blank name and the cancelled dialog send nothing. The
        // name is trimmed, and the id is made from it in lower case with a hyphen for the blank.
        QCOMPARE(link->sent, (QList<QJsonObject>{{{"type", "create_group"}, {"group_id", "team-radiologie"},
                                                  {"name", "Team Radiologie"}, {"members", QJsonArray{"arzt1"}}}}));

        link->sent.clear();
        QString edit_title;
        bool was_ticked = false;
        // References are fine here because edit_room() returns only after the dialog has closed,
        // and with it this function.
        QTimer::singleShot(0, [&] {
            auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            edit_title = d->windowTitle();
            was_ticked = d->findChild<QCheckBox*>()->isChecked();
            d->findChild<QLineEdit*>("room_name")->setText("Labor Nord");
            d->accept();
        });
        tab->edit_room("7");
        QCOMPARE(edit_title, QString("Raum bearbeiten: Labor"));
        QVERIFY(was_ticked);
        // The id goes back as the number 7, as the service listed it, although edit_room() was
        // given a string. The members are those ticked in the dialog, here "arzt1" alone.
        QCOMPARE(link->sent, (QList<QJsonObject>{{{"type", "edit_group"}, {"group_id", 7}, {"name", "Labor Nord"},
                                                  {"members", QJsonArray{"arzt1"}}}}));

        link->sent.clear();
        answer = QMessageBox::No;
        tab->delete_room("7");
        QVERIFY(link->sent.isEmpty());
        answer = QMessageBox::Yes;
        tab->delete_room("7");
        QCOMPARE(boxes.last().title, QString("Raum löschen"));
        QCOMPARE(boxes.last().text, QString("Möchten Sie den Raum \"Labor\" wirklich löschen?"));
        QCOMPARE(link->sent, (QList<QJsonObject>{{{"type", "delete_group"}, {"group_id", 7}}}));
    }

    // ---- registration ----

    void registered()
    {
        config::set_serverip("127.0.0.1"); // nothing listens on its chat port
        set_notifier(notes);
        register_communication();
        auto& reg = Registry::instance();
        const auto feed = reg.service<std::function<QVariantList()>>(keys::service::kChatFeed);
        const auto current = reg.service<std::function<QString()>>(keys::service::kChatCurrentChannel);
        const auto open = reg.service<std::function<void(const QString&)>>(keys::service::kChatSwitchChannel);
        QVERIFY(feed && current && open);
        // The services are registered before any chat tab exists and have to answer even then: an
        // empty feed and "global" as the current channel.
        QCOMPARE((*feed)(), QVariantList());
        QCOMPARE((*current)(), QString("global"));

        QWidget host;
        QWidget* w = reg.create(Host::Tab, "chat", &host);
        auto* tab = qobject_cast<ChatTabUI*>(w);
        QVERIFY(tab);
        (*open)("role:MFA");
        QCOMPARE(tab->current_channel(), QString("role:MFA"));
        QCOMPARE((*current)(), QString("role:MFA"));
        tab->handle_message(chat_message("arzt1", "Hallo", "global"));
        QCOMPARE((*feed)().size(), 1);
        QCOMPARE(notes->posted.size(), 1);
        // After the tab is gone the feed service is still registered and must answer without it,
        // with an empty list as before.
        delete w;
        QCOMPARE((*feed)(), QVariantList());
        set_notifier(nullptr);
    }
};

// The class is defined in this source file and uses Q_OBJECT, so the code that moc makes for it
// has to be included below the class.
QTEST_MAIN(TestChatTab)
#include "test_chat_tab.moc"
