// The staff chat of two clients against the demo's chat service: the
// assembled client logged in as "arzt" and a second chat tab as "mfa" in
// the same process. Direct messages both ways, each line once in both
// windows; the other shown online; a restart of the chat service, after
// which both come back and what was written meanwhile arrives.

#include "tests/app/road/road_fixture.h"
#include "communication/chat/chat_tab.h"
#include "communication/chat/chat_view.h"
#include "communication/desktop_notifier.h"
#include "core/audio.h"
#include "core/process/crash.h"
#include "core/registry_keys.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QScopeGuard>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

#include <memory>

using namespace quendal;

namespace {

// Fires only when the test says so.
class ManualTimer : public chat::ReconnectTimer {
public:
    // The delay is ignored: the callback is only kept, so a reconnect happens when the test calls
    // fire(). A second start() replaces the callback before it.
    void start(int, std::function<void()> fire) override { fire_ = std::move(fire); }
    void stop() override { fire_ = nullptr; }
    bool waiting() const override { return bool(fire_); }
    // Runs the kept callback once and tells whether there was one. It is moved out and fire_
    // cleared before the call, because the callback may call start() again; clearing afterwards
    // would drop that new wait.
    bool fire()
    {
        const std::function<void()> f = std::move(fire_);
        fire_ = nullptr;
        if (f)
            f();
        return bool(f);
    }

private:
    std::function<void()> fire_;
};

// One chat bubble reduced to what the tests compare. The defaulted operator== lets whole
// conversations be compared as lists, so order, a missing line and a duplicate all count.
struct Line {
    QString text;
    bool own;
    bool operator==(const Line&) const = default;
};

// Reads the conversation from the view's rows in their order. Rows that are not bubbles fail the
// cast and are skipped.
QList<Line> lines(chat::ChatTabUI* tab)
{
    QList<Line> out;
    for (QWidget* w : tab->view()->rows())
        if (auto* b = qobject_cast<chat::ChatBubbleWidget*>(w))
            out.append({b->text(), b->is_own()});
    return out;
}

// The texts as displayed, so a colleague who is online is found as "🟢 Julia Schneider", with the
// status mark in front of the name.
QStringList dm_texts(chat::ChatTabUI* tab)
{
    QStringList out;
    for (int i = 0; i < tab->dm_list()->count(); ++i)
        out.append(tab->dm_list()->item(i)->text());
    return out;
}

// Finds the row by the username in Qt::UserRole, since its text is the display name plus status,
// and emits itemClicked in place of a mouse click. Without a matching row nothing happens, so the
// callers check the header, the channel or the lines afterwards.
void open_dm(chat::ChatTabUI* tab, const QString& username)
{
    for (int i = 0; i < tab->dm_list()->count(); ++i)
        if (QListWidgetItem* item = tab->dm_list()->item(i); item->data(Qt::UserRole).toString() == username)
            Q_EMIT tab->dm_list()->itemClicked(item);
}

// Sends through the input field and the button, as a user would, to whichever conversation the tab
// has open; callers open the right one first.
void say(chat::ChatTabUI* tab, const QString& text)
{
    tab->input()->setText(text);
    tab->send_button()->click();
}

} // namespace

// Qt Test runs the private slots in the order of declaration, all on one client started in
// initTestCase. The second tab in mfa stays alive between the tests, so a later one builds it only
// if it is still missing, for instance when it is run alone.
class TestRoadChat : public road::RoadFixture {
    Q_OBJECT

    std::shared_ptr<chat::RecordingNotifier> mfa_notes = std::make_shared<chat::RecordingNotifier>();
    std::unique_ptr<chat::ChatTabUI> mfa;

    // Brings the chat tab to the front and waits up to 5 s for it to exist, else returns null.
    // qWaitFor is used because the QTRY macros contain a plain return, which does not compile in a
    // function with a result.
    chat::ChatTabUI* arzt_tab()
    {
        show_tab(keys::tab::kChat);
        chat::ChatTabUI* tab = nullptr;
        if (!QTest::qWaitFor([&] { return (tab = qobject_cast<chat::ChatTabUI*>(window->tab_object(keys::tab::kChat))); },
                             5000))
            return nullptr;
        return tab;
    }

    // The second workstation: the chat of "mfa" at the lab.
    chat::ChatEnvironment mfa_env()
    {
        chat::ChatEnvironment env = chat::default_chat_environment();
        // Issued once and captured by value below, so each call of env.token gives the same login.
        const QString token = demo.issueToken("mfa");
        env.user = [] { return QJsonObject{{"username", "mfa"}, {"prename", "Julia"}, {"name", "Schneider"}}; };
        env.token = [token] { return token; };
        env.workstation_settings = [] { return QJsonObject{{"descr", "Labor"}}; };
        env.preferred_bubble_color = [] { return std::optional<QString>(); };
        // A directory of its own keeps the files of the two chats in this process apart.
        env.data_dir = data.filePath("chat-mfa");
        return env;
    }

private Q_SLOTS:
    // What this run wrote to the client's log.
    QString logged() const
    {
        // Reads only from log_start on. If the log cannot be opened or positioned the result is
        // empty, so a wait for a text in it fails by its timeout. Qt Test does not run this slot
        // as a test, because it returns a value.
        QFile log(logging::log_file_path());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(log_start))
            return {};
        return QString::fromUtf8(log.readAll());
    }

    void initTestCase()
    {
        // A notifier that only records takes the place of the process-wide one. mfa gets a
        // different recorder, mfa_notes, so her notifications can be told from those of the
        // client.
        chat::set_notifier(std::make_shared<chat::RecordingNotifier>());
        set_interval_override("mainwindow.chat_badge", 100);
        start();
    }

    void cleanupTestCase()
    {
        // The second chat goes before the fixture stops; as a member it would otherwise live on
        // until the test object is destroyed.
        mfa.reset();
        stop();
    }

    void twoClientsAndARestart()
    {
        if (!chat_listening)
            QSKIP("the chat port 1235 is taken on this machine");
        const QString store = data.filePath("chat.json");
        // The same file is given to the new service object after the restart further down.
        chat->set_store(store);
        chat::ChatTabUI* arzt = arzt_tab();
        QVERIFY(arzt);
        QTRY_VERIFY_WITH_TIMEOUT(arzt->connection_active(), 10000);
        // Without a parent widget, the unique_ptr is the only owner of this tab.
        mfa = std::make_unique<chat::ChatTabUI>(mfa_env(), mfa_notes, nullptr, true);
        mfa->resize(1366, 768);
        mfa->show();
        QTRY_VERIFY_WITH_TIMEOUT(mfa->connection_active(), 10000);

        // Each sees the other online, under one name.
        QTRY_VERIFY_WITH_TIMEOUT(dm_texts(arzt).contains("🟢 Julia Schneider"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dm_texts(mfa.get()).contains("🟢 Thomas Berger"), 10000);
        // This list is searched by the username, while the direct message lists above show prename
        // and name.
        QTRY_VERIFY_WITH_TIMEOUT(!arzt->online_list()->findItems("mfa", Qt::MatchExactly).isEmpty(), 15000);

        const QString ask = "Bitte das Labor für Herrn Schmidt vorbereiten.";
        const QString done = "Ist vorbereitet.";
        const QString thanks = "Danke!";
        open_dm(arzt, "mfa");
        QCOMPARE(arzt->channel_header()->text(), QString("💬 Julia Schneider"));
        say(arzt, ask);
        // Compared without waiting: the sender's own line must be in the window as soon as the
        // button was clicked.
        QCOMPARE(lines(arzt), (QList<Line>{{ask, true}}));

        // mfa is told, and finds it in the conversation with arzt.
        QTRY_VERIFY_WITH_TIMEOUT(!mfa_notes->posted.isEmpty(), 10000);
        // mfa has not opened the conversation yet, so the notification is what tells her. Its body
        // is the sender's display name, the kind of message and the text.
        QCOMPARE(mfa_notes->posted.last().body, QString("Thomas Berger (Direktnachricht): ") + ask);
        // A direct channel is named after the other side: what is "dm:mfa" for arzt is "dm:arzt"
        // for mfa.
        QCOMPARE(mfa->dashboard_messages().last().channel, QString("dm:arzt"));
        open_dm(mfa.get(), "arzt");
        QTRY_COMPARE_WITH_TIMEOUT(lines(mfa.get()), (QList<Line>{{ask, false}}), 10000);

        say(mfa.get(), done);
        // An echo of arzt's line or a made-up answer would have come before.
        QTRY_COMPARE_WITH_TIMEOUT(lines(arzt), (QList<Line>{{ask, true}, {done, false}}), 10000);
        say(arzt, thanks);
        // Each comparison holds the whole conversation, so a line doubled in an earlier step makes
        // a later comparison fail even if it arrived late.
        QTRY_COMPARE_WITH_TIMEOUT(lines(mfa.get()), (QList<Line>{{ask, false}, {done, true}, {thanks, false}}), 10000);

        // The chat service restarts. arzt's client waits on a timer of the
        // test, so mfa writes while arzt is away.
        auto arzt_timer = std::make_shared<ManualTimer>();
        // Has to be in place before the service goes away, so that the lost connection is
        // scheduled on this timer and not on the client's own.
        arzt->set_reconnect_timer(arzt_timer);
        chat.reset();
        QTRY_VERIFY_WITH_TIMEOUT(!arzt->connection_active() && !mfa->connection_active(), 10000);
        QVERIFY(arzt->connection_banner()->isVisibleTo(arzt));
        // The banner still announces 1 s, although the manual timer ignores the delay.
        QCOMPARE(arzt->connection_banner()->text(),
                 QString("Die Verbindung zum Chat-Server ist unterbrochen. Neuer Versuch in 1 s …"));
        QVERIFY(arzt_timer->waiting());

        chat = std::make_unique<demo::DemoChatServer>(demo);
        chat->set_answer_delay(50);
        // The store is attached before listen(), so a client that reconnects at once already meets
        // a service with its stored messages.
        QVERIFY(chat->set_store(store));
        QVERIFY(chat->listen("127.0.0.1", 1235));
        // mfa kept her own reconnect timer and comes back by herself, hence the long limit of 30
        // s.
        QTRY_VERIFY_WITH_TIMEOUT(mfa->connection_active(), 30000);
        QVERIFY(mfa->connection_banner()->isHidden());
        // The open conversation must survive the reconnect, because say() below writes to whatever
        // channel is current.
        QCOMPARE(mfa->current_channel(), QString("dm:arzt"));
        const QString meanwhile = "Der neue Befund von Herrn Schmidt ist da.";
        say(mfa.get(), meanwhile);
        QTRY_COMPARE_WITH_TIMEOUT(lines(mfa.get()),
                                  (QList<Line>{{ask, false}, {done, true}, {thanks, false}, {meanwhile, true}}), 10000);

        // arzt must still be away here, otherwise the line would have reached him live and the
        // catching up would go untested.
        QVERIFY(!arzt->connection_active());
        QVERIFY(arzt_timer->fire());
        QTRY_VERIFY_WITH_TIMEOUT(arzt->connection_active(), 10000);
        QVERIFY(arzt->connection_banner()->isHidden());
        // Same four lines as in mfa's window, with the own flags swapped; the last one was written
        // while arzt was offline.
        QTRY_COMPARE_WITH_TIMEOUT(lines(arzt),
                                  (QList<Line>{{ask, true}, {done, false}, {thanks, true}, {meanwhile, false}}), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dm_texts(arzt).contains("🟢 Julia Schneider"), 10000);
    }

    // mfa writes to arzt while arzt looks at the dashboard: the signal goes
    // through the client's one sound path. Without a sound card the client
    // stays up and says so in its log; with a device the signal is heard.
    void signalWhileAnotherTabIsShown()
    {
        if (!chat_listening)
            QSKIP("the chat port 1235 is taken on this machine");
        chat::ChatTabUI* arzt = arzt_tab();
        QVERIFY(arzt);
        QTRY_VERIFY_WITH_TIMEOUT(arzt->connection_active(), 10000);
        if (!mfa) {
            mfa = std::make_unique<chat::ChatTabUI>(mfa_env(), mfa_notes, nullptr, true);
            mfa->show();
        }
        QTRY_VERIFY_WITH_TIMEOUT(mfa->connection_active(), 10000);
        open_dm(mfa.get(), "arzt");
        QTRY_COMPARE_WITH_TIMEOUT(mfa->current_channel(), QString("dm:arzt"), 10000);
        const QString home = qEnvironmentVariable("HOME");
        const QString played = data.filePath("played.raw");
        // The position is looked up by the tab's kind rather than assumed; -1 means there is no
        // chat tab.
        const int chat_index = [this] {
            for (int i = 0; i < window->tab_widget()->count(); ++i)
                if (window->kind_at(i) == keys::tab::kChat)
                    return i;
            return -1;
        }();

        // Must be written before the message arrives, because the signal is played on its arrival.
        QVERIFY(test::write_asoundrc_without_device(home));
        show_tab(keys::tab::kDashboard);
        // Nothing may be unread at the start, else the icon below could already be set by an older
        // message.
        QVERIFY(window->chat_checked());
        say(mfa.get(), "Kommst du kurz ins Labor?");
        QTRY_COMPARE_WITH_TIMEOUT(window->tab_icon_file(chat_index), QString("new.svg"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(logged().contains("Signalton konnte nicht abgespielt werden: "), 10000);
        // The failed attempt must be over before the sound configuration is changed for the second
        // half.
        QTRY_VERIFY_WITH_TIMEOUT(!audio::player::playing(), 10000);
        QVERIFY(window->isVisible());
        QVERIFY(arzt->connection_active());

        // The chat visited and left: the next message plays the signal again.
        show_tab(keys::tab::kChat);
        show_tab(keys::tab::kDashboard);
        // Removes an older recording, so that the size checked below comes from this signal alone.
        QFile::remove(played);
        QVERIFY(test::write_asoundrc(home, "/dev/zero", played));
        say(mfa.get(), "Danke, erledigt.");
        QTRY_COMPARE_WITH_TIMEOUT(window->tab_icon_file(chat_index), QString("new.svg"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(played).size() > 4000, 20000);
        QFile out(played);
        QVERIFY(out.open(QIODevice::ReadOnly));
        const QByteArray samples = out.readAll();
        // A device that opens but gets only zeros would pass the size check. Of 10000 bytes fewer
        // than 9000 may be zero.
        QVERIFY2(samples.count('\0') < samples.size() * 9 / 10, "the signal played as silence");
        QTRY_VERIFY_WITH_TIMEOUT(!audio::player::playing(), 10000);
        QVERIFY(logged_errors().isEmpty());
    }

    // The administrator deactivates mfa while arzt's conversation with her is
    // open: the service refuses arzt's next line with its reason, the text
    // stays in arzt's input, mfa never gets it, and her row leaves arzt's
    // list; a second try is refused by the client itself.
    void colleagueDeactivatedWhileTheChatIsOpen()
    {
        if (!chat_listening)
            QSKIP("the chat port 1235 is taken on this machine");
        chat::ChatTabUI* arzt = arzt_tab();
        QVERIFY(arzt);
        QTRY_VERIFY_WITH_TIMEOUT(arzt->connection_active(), 10000);
        if (!mfa) {
            mfa = std::make_unique<chat::ChatTabUI>(mfa_env(), mfa_notes, nullptr, true);
            mfa->show();
        }
        QTRY_VERIFY_WITH_TIMEOUT(mfa->connection_active(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(dm_texts(arzt).contains("🟢 Julia Schneider"), 10000);
        open_dm(arzt, "mfa");
        QCOMPARE(arzt->current_channel(), QString("dm:mfa"));

        // The full list is kept to build the changed answer from and to put the original back at
        // the end.
        const QJsonArray users = servcon::get_jsondata("users", "all").toArray();
        QJsonArray deactivated;
        for (const QJsonValue& v : users) {
            QJsonObject u = v.toObject();
            if (u.value("username") == "mfa")
                u.insert("is_active", false);
            deactivated.append(u);
        }
        demo.on("GET", "users/all", test::Reply::json(deactivated)).requireAuth();
        QList<msg::Request> boxes;
        // Records each message box and answers Ok at once, so no box waits for a click.
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        // QVERIFY and QCOMPARE leave the function on failure, so the user list and the message
        // hook are put back by a guard. It is declared after boxes and users and so runs before
        // they are destroyed; the hook holds a reference to boxes.
        const auto restore = qScopeGuard([&] {
            demo.on("GET", "users/all", test::Reply::json(users)).requireAuth();
            road::warn_on_messages();
        });

        const QString ask = "Bist du noch im Haus?";
        say(arzt, ask);
        QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 10000);
        QCOMPARE(boxes[0].title, QString("Nachricht nicht zugestellt"));
        QCOMPARE(boxes[0].text, QString("Julia Schneider kann keine Nachrichten empfangen: nicht mehr als Benutzer der "
                                        "Praxis eingetragen oder deaktiviert."));
        QCOMPARE(arzt->input()->text(), ask);
        chat::ChatBubbleWidget* sent = nullptr;
        // Looks for the bubble of the refused line; if several carry the text, the last one
        // counts. It stays in arzt's window but is marked as undelivered.
        for (QWidget* w : arzt->view()->rows())
            if (auto* b = qobject_cast<chat::ChatBubbleWidget*>(w); b && b->text() == ask)
                sent = b;
        QVERIFY2(sent, qPrintable(QString::number(arzt->view()->rows().size())));
        QVERIFY(sent->undelivered());
        QTRY_VERIFY_WITH_TIMEOUT(!dm_texts(arzt).contains("🟢 Julia Schneider"), 10000);
        QVERIFY(!lines(mfa.get()).contains(Line{ask, false}));

        // The refused text is still in the input, so a click alone sends it again. The second box
        // is expected without waiting, since the client refuses by itself, and its title says
        // "nicht gesendet" instead of "nicht zugestellt".
        arzt->send_button()->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].title, QString("Nachricht nicht gesendet"));
        QCOMPARE(arzt->input()->text(), ask);
    }
};

int main(int argc, char** argv)
{
    // Built before the test object and so destroyed after it: the widgets that the test owns need
    // a living application.
    QuendalApplication app(argc, argv);
    // Fixes the font resolution at 96 dpi, so sizes do not depend on the screen of the machine.
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadChat test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_chat.moc"
