// The dashboard tab with a fake data worker, a fake mail thread and a
// monotonic clock in the test's hand: the scheduler, the widgets a user's
// permissions and role give, the rows and titles from delivered records,
// and the clicks into the main window and the chat.
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/shell/appearance.h"
#include "core/shell/mainwindow.h"
#include "core/messages.h"
#include "core/time/datetime.h"
#include "core/ui/dialogs.h"
#include "organisation/dashboard/dashboard_logic.h"
#include "organisation/dashboard/dashboard_tab.h"
#include "organisation/organisation_register.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

using namespace quendal;
using namespace quendal::dashboard;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The wall clock of the whole run. The expected texts lean on it: "Stand 09:00" in the info lines
// is this time, and the chat message stamped 08:55 falls on the same day.
const QDateTime kNow = dates::clock_time(QDate(2026, 3, 2), QTime(9, 0));

// Records its keys; finishes at once unless told to hang.
class FakeWorker : public DashboardDataWorker {
public:
    // The answer and the hang flag are taken when the worker is made, so changing the fixture's
    // members later does not reach a worker that already exists.
    FakeWorker(const QStringList& keys, QObject* parent, bool hang, QJsonObject data)
        : DashboardDataWorker(keys, parent), hang_(hang), data_(std::move(data))
    {
    }
    // running_ is set before the delivery, as for a real start. With hang_ the worker stays in
    // that state until the test calls finish(), which is how a fetch still under way is played.
    void start() override
    {
        running_ = true;
        if (!hang_)
            finish();
    }
    // Public so that a test can end a hanging worker by hand; start() takes the same way when
    // nothing hangs.
    void finish() { deliver(data_); }

private:
    bool hang_;
    QJsonObject data_;
};

// Answers inside start(), without a thread or a turn of the event loop. The mailbox test can
// therefore look at the widget straight after apply_data().
class FakeMail : public EmailFetchThread {
public:
    FakeMail(const QJsonArray& accounts, QObject* parent, QJsonArray answer)
        : EmailFetchThread(accounts, parent), answer_(std::move(answer))
    {
    }
    void start() override
    {
        running_ = true;
        deliver(answer_);
    }

private:
    QJsonArray answer_;
};

// A null list gives no rows, so a widget that was not built shows up as a failed comparison
// instead of a crash.
QStringList texts(QListWidget* list)
{
    QStringList out;
    for (int i = 0; list && i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// One open task of user 7, the id that login() gives; only the id and the number in the title
// differ from task to task.
QJsonObject task(int id)
{
    return {{"id", id}, {"title", QString("Aufgabe %1").arg(id)}, {"assigned_to", 7}, {"status", "Offen"}};
}

} // namespace

// Drives a real DashboardTabUI through replaceable parts. The factories and the monotonic clock
// are set once and read this object's members at each call, so a test steers the tab by changing
// hang, data, mail_answer or seconds. Values for the first worker have to be set before
// make_tab(), because building the tab already starts a refresh. The other way in is apply_data(),
// which hands the tab a record as if a worker had delivered it, and needs no route on the server.
class TestDashboardTab : public QObject {
    Q_OBJECT
    FakeServer server;
    FixedClock fixed{kNow};
    // Time for the scheduler, apart from the wall clock in fixed. It moves only when a test adds
    // to it. init() does not set it back, so tests may rely on differences but not on its value.
    double seconds = 1000;
    // One entry for each worker made, holding the keys it was asked for. The size is thus the
    // number of fetches begun, and a fetch that was held back leaves no trace here.
    QList<QStringList> started;
    // Guarded pointers: the workers get the parent passed to the factory and may be deleted with
    // it, and then the entry turns null instead of dangling.
    QList<QPointer<FakeWorker>> workers;
    bool hang = false;
    QJsonObject data;
    QJsonArray mail_answer;
    QVariantList feed;
    QStringList switched;

    // The route is set first and the cached permissions are dropped after it, so the next lookup
    // meets the new answer and not that of an earlier login. A test may call this again to replace
    // the user that init() logged in, but must do so before it builds the tab.
    void login(const QString& role, const QJsonObject& permissions = {})
    {
        server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", permissions}}));
        config::reset_permission_cache();
        config::set_user({{"id", 7}, {"username", "anna"}, {"prename", "Anna"}, {"name", "Berg"}, {"role", role}});
    }

    // Built, shown and past its first (forced) refresh.
    std::unique_ptr<DashboardTabUI> make_tab(bool show = true)
    {
        auto tab = std::make_unique<DashboardTabUI>();
        if (show)
            tab->show();
        // Gives the event loop a turn, so that what the tab queued while it was built has run
        // before the test counts workers or reads widgets.
        QTest::qWait(0);
        QCoreApplication::processEvents();
        return tab;
    }

    // Counts the workers that were asked for this key; contains() adds 1 or 0 for each of them.
    int fetched(const QString& key) const
    {
        int n = 0;
        for (const QStringList& k : started)
            n += k.contains(key);
        return n;
    }

private Q_SLOTS:
    // Order matters in part: the server has to be started before its base URL goes into the
    // configuration, and clock, factories and hooks have to stand before the first tab is built.
    void initTestCase()
    {
        set_clock(&fixed);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(QStringLiteral("token"));
        appearance::set_override(appearance::Theme::Light);
        // An hour is longer than the run, so the tab's own timer does not fire between two steps
        // and the refreshes counted are those the tests call for.
        set_interval_override("dashboard.REFRESH_INTERVAL", 3600 * 1000);
        for (const char* name : {"mainwindow.settings_delay", "mainwindow.early_chat", "mainwindow.chat_badge",
                                 "mainwindow.appearance", "mainwindow.clock", "mainwindow.patient_time"})
            set_interval_override(name, 3600 * 1000);
        // The one window delay made short instead of long: the link test waits for the dashboard
        // tab to appear in a real main window.
        set_interval_override("mainwindow.first_tab", 10);
        // Answers message boxes at once. A modal box would otherwise wait for a click that no one
        // makes.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        DashboardTabUI::set_monotonic_clock([this] { return seconds; });
        // The key list is noted when the worker is made, before it is started, and hang and data
        // are copied into it at that moment.
        DashboardTabUI::set_worker_factory([this](const QStringList& keys, QObject* parent) {
            started << keys;
            auto* w = new FakeWorker(keys, parent, hang, data);
            workers << w;
            return w;
        });
        DashboardTabUI::set_mail_factory(
            [this](const QJsonArray& accounts, QObject* parent) { return new FakeMail(accounts, parent, mail_answer); });
    }

    // The factories and the clock function capture this object, and the fixed clock is a member of
    // it, so they are taken out before it goes away.
    void cleanupTestCase()
    {
        DashboardTabUI::set_worker_factory({});
        DashboardTabUI::set_mail_factory({});
        DashboardTabUI::set_monotonic_clock({});
        set_clock(nullptr);
    }

    // Runs before each test and each data row. Clearing the registry also drops services whose
    // lambdas refer to local variables of the test before. login() comes last, since resetRoutes()
    // would remove the permission route it sets.
    void init()
    {
        server.resetRoutes();
        servcon::invalidate_cache();
        Registry::instance().clear();
        started.clear();
        workers.clear();
        hang = false;
        data = {};
        mail_answer = {};
        feed.clear();
        switched.clear();
        config::set_newchat(0);
        login("mfa");
    }

    // Checks that each key is due by its own period, counted from its last fetch, and that one
    // tick asks only for what is due.
    void ticksFetchEachWidgetOnItsPeriod()
    {
        QCOMPARE(refresh_seconds("tasks"), 20);
        QCOMPARE(refresh_seconds("appointments"), 60);
        auto tab = make_tab();
        QCOMPARE(started.size(), 1); // the forced refresh of the build
        // With the build at second 0 the ticks fall on 20 and 40. Tasks, every 20 seconds, are
        // fetched at 0, 20 and 40, which makes 3; appointments, every 60 seconds, only at 0.
        for (int tick = 0; tick < 2; ++tick) {
            seconds += 20;
            tab->refresh_all_widgets(false);
        }
        QCOMPARE(fetched("tasks"), 3);
        QCOMPARE(fetched("appointments"), 1);
        QVERIFY(!fetched("chat")); // from memory, never by the worker
    }

    // One worker at a time: while one runs, neither a forced refresh nor a tick makes a second
    // one.
    void forcedWhileRunningStartsNothing()
    {
        hang = true;
        auto tab = make_tab();
        QCOMPARE(started.size(), 1);
        QVERIFY(tab->worker_running());
        // Past the 20 seconds of the tasks, so the refreshes below are held back by the running
        // worker and not because nothing is due.
        seconds += 30;
        tab->refresh_all_widgets(true);
        tab->refresh_all_widgets(false);
        QCOMPARE(started.size(), 1);
        workers.first()->finish();
        // What was due stays due: the next tick fetches it.
        tab->refresh_all_widgets(false);
        QCOMPARE(started.size(), 2);
        QVERIFY(started.last().contains("tasks"));
    }

    // A tab that is not shown spares the server the periodic fetches, but still rereads the chat
    // feed, which costs no request.
    void hiddenRefreshesOnlyTheChat()
    {
        feed = {QVariantMap{{"username", "eva"}, {"message", "Erste"}, {"channel", "global"}}};
        QWidget chat_tab;
        // The service returns a local widget by reference. It has to be declared before the tab so
        // that it outlives it; init() clears the entry before the next test.
        Registry::instance().set_service<std::function<QWidget*()>>(keys::service::kChatTab, [&] { return &chat_tab; });
        Registry::instance().set_service<std::function<QVariantList()>>(keys::service::kChatFeed, [this] { return feed; });
        auto tab = make_tab(false);
        QCOMPARE(started.size(), 1); // the build's refresh is forced
        QVERIFY(texts(tab->list("chat")).join("|").contains("Erste"));
        feed << QVariantMap{{"username", "eva"}, {"message", "Zweite"}, {"channel", "global"}};
        // 100 seconds are beyond the periods of both tasks and appointments, so only the hidden
        // state explains why the number of workers stays at 1.
        seconds += 100;
        tab->refresh_all_widgets(false);
        QCOMPARE(started.size(), 1);
        // The new message was appended at the end of the feed but is expected in the first row:
        // the list shows the latest on top.
        QVERIFY(texts(tab->list("chat")).first().contains("Zweite"));
    }

    // One right, "eingang" under "daten", governs two widgets. Without it both frames are missing,
    // and their boxes in the settings are greyed and say why.
    void withoutInboxPermission()
    {
        login("mfa", {{"daten", QJsonObject{{"eingang", false}}}});
        auto tab = make_tab();
        QVERIFY(!tab->frame("inbox"));
        QVERIFY(!tab->frame("requests"));
        QVERIFY(tab->frame("tasks"));
        QStringList disabled;
        // Looks into the dialog instead of letting it wait for input. Rejected ends it like a
        // cancel, so the choice of widgets is not accepted. The box for tasks is asked too but
        // stays enabled, which leaves 2 texts.
        dialogs::set_modal_hook([&](QDialog* d) {
            for (const char* key : {"inbox", "requests", "tasks"}) {
                auto* box = d->findChild<QCheckBox*>(QString("check_") + key);
                if (box && !box->isEnabled())
                    disabled << box->text();
            }
            return int(QDialog::Rejected);
        });
        tab->show_widget_settings();
        // The hook refers to the local list, so it must not outlive this test.
        dialogs::set_modal_hook({});
        QCOMPARE(disabled.size(), 2);
        for (const QString& t : disabled)
            QVERIFY2(t.endsWith(" – keine Berechtigung"), qPrintable(t));
    }

    // The choice of widgets could not be kept on this computer: said at
    // once, not only in the log.
    void widgetChoiceNotWrittenIsSaid()
    {
        login("mfa");
        auto tab = make_tab();
        const QString file = QDir::home().filePath(".quendal_dashboard_config.json");
        // A file left from before would keep mkpath() from creating a folder of the same name.
        QFile::remove(file);
        QVERIFY(QDir().mkpath(file + "/block")); // a folder where the file should go
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        // Accepted makes the dialog store its choice, which then runs into the folder.
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Accepted); });
        tab->show_widget_settings();
        dialogs::set_modal_hook({});
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        // Taken away before the comparisons: a failed one leaves the function at once, and the
        // folder would stay in the home directory.
        QVERIFY(QDir(file).removeRecursively());
        QCOMPARE(shown.size(), 1);
        QVERIFY2(shown[0].startsWith("Die Auswahl der Widgets wurde auf diesem Rechner nicht gespeichert: "),
                 qPrintable(shown[0]));
    }

    void inboxRowsByRole_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("rows");
        QTest::newRow("medical assistant") << "mfa" << 3;
        QTest::newRow("doctor") << "Arzt" << 4;
    }

    // The doctor has one more row, to_check, in front. Counting from the end reaches the same rows
    // for both roles: rows - 3 is new files, index 0 of 3 or 1 of 4, and rows - 2 is faxes.
    void inboxRowsByRole()
    {
        QFETCH(QString, role);
        QFETCH(int, rows);
        login(role);
        auto tab = make_tab();
        QCOMPARE(tab->count_rows("inbox").size(), rows);
        tab->apply_data({{"inbox", QJsonObject{{"to_check", 2}, {"new_files", QJsonValue()}, {"faxes", 12}, {"forms", 0}}}});
        const QList<QPushButton*> r = tab->count_rows("inbox");
        const QPushButton* files = r.at(rows - 3);
        QVERIFY(files->text().startsWith("   –   neue Dokumente"));
        QCOMPARE(files->toolTip(), QString("Nicht abrufbar (Berechtigung oder älterer Server)"));
        QVERIFY(r.at(rows - 2)->styleSheet().contains("#e5484d"));
        // The title adds up the known counts of the rows shown and passes over the null: 2 + 12 +
        // 0 = 14 for the doctor, and 12 for the assistant, who has no row for the 2.
        QCOMPARE(tab->title_label("inbox")->text(), rows == 4 ? QString("Eingang (14)") : QString("Eingang (12)"));
    }

    // The list stops after six tasks and a seventh row names the rest, 9 - 6 = 3, while the title
    // keeps the full number.
    void nineTasksShowSixRows()
    {
        auto tab = make_tab();
        QJsonArray tasks;
        for (int i = 1; i <= 9; ++i)
            tasks.append(task(i));
        tab->apply_data({{"tasks", QJsonObject{{"tasks", tasks}, {"groups", QJsonArray{}}}}});
        const QStringList rows = texts(tab->list("tasks"));
        QCOMPARE(rows.size(), 7);
        QCOMPARE(rows.last(), QString("… und 3 weitere"));
        // The row for the rest stands for no task, so it is not enabled like the others.
        QVERIFY(!(tab->list("tasks")->item(6)->flags() & Qt::ItemIsEnabled));
        QCOMPARE(tab->title_label("tasks")->text(), QString("Meine Aufgaben (9)"));

        // Null means the read failed. It replaces the nine tasks by one notice and takes the
        // number out of the title, where an empty array would mean that there is nothing to do.
        tab->apply_data({{"tasks", QJsonObject{{"tasks", QJsonValue()}, {"groups", QJsonArray{}}}}});
        QCOMPARE(texts(tab->list("tasks")), QStringList{"Aufgaben nicht abrufbar"});
        QCOMPARE(tab->title_label("tasks")->text(), QString("Meine Aufgaben"));
    }

    // The record holds two troubles, failed faxes in the queue and an AI server that is not
    // available. The number in the title and its colour follow from the delivered record alone.
    void systemTitleCountsProblems()
    {
        login("admin");
        auto tab = make_tab();
        QVERIFY(tab->frame("system"));
        tab->apply_data({{"system", QJsonObject{
            {"_via_relay", false},
            {"fax", QJsonObject{{"provider", "sipgate"}, {"state", "running"}, {"queue", QJsonObject{{"failed", 2}}}}},
            {"ai", QJsonObject{{"ai_server", QJsonObject{{"available", false}}}}},
        }}});
        QLabel* title = tab->title_label("system");
        QCOMPARE(title->text(), QString("Systemstatus (2)"));
        QVERIFY(title->styleSheet().contains("#e5484d"));
        QVERIFY(tab->info_label("system")->text().startsWith("Stand 09:00 · Backup zählt nur Sicherungen über Kalvoria"));
    }

    void mailboxesShowAfterTheThread()
    {
        auto tab = make_tab();
        const QJsonArray three{QJsonObject{{"sender", "\"Labor Nord\" <labor@nord.test>"}, {"subject", "Befund"}},
                               QJsonObject{{"sender", "a@b.test"}, {"subject", "Zwei"}},
                               QJsonObject{{"sender", "c@d.test"}, {"subject", "Drei"}}};
        // Set before apply_data(), because that call creates the mail thread, which copies the
        // answer.
        mail_answer = {QJsonObject{{"name", "Praxis"}, {"type", "imap"}, {"unread_count", 10}, {"mails", three}}};
        // The accounts come in the worker's record; the mails themselves come from the mail thread
        // started with those accounts.
        tab->apply_data({{"mails", QJsonObject{{"accounts", QJsonArray{QJsonObject{{"email", "p@x.de"}, {"password", "geheim"}}}},
                                              {"internal_unread", QJsonArray{}}}}});
        QCOMPARE(tab->mail_entries().size(), 3);
        // The mailbox reports 10 unread but hands over only 3 mails. Title and closing line use
        // the reported number, the entries use the mails at hand.
        QCOMPARE(tab->title_label("mails")->text(), QString("Ungelesene Mails (10)"));
        QStringList labels;
        for (QLabel* l : tab->frame("mails")->findChildren<QLabel*>())
            labels << l->text();
        QVERIFY(labels.contains("… insgesamt 10 ungelesen"));
        // From a sender written as a quoted name with an address only the name is shown, followed
        // by the name of the mailbox.
        QVERIFY(labels.contains("Labor Nord • Praxis"));
        QVERIFY(tab->info_label("mails")->text().startsWith("Stand 09:00 · Postfächer alle 3 Minuten"));
    }

    // Reads that failed are no empty practice: the inbox title has no
    // "(0)", the messages no "Keine neuen Nachrichten", and the mails keep
    // what they showed with the request layer's text in the status line.
    void failedReadsShowNoEmptyPractice()
    {
        auto tab = make_tab();
        tab->apply_data({{"inbox", QJsonObject{{"new_files", QJsonValue()}, {"faxes", QJsonValue()}, {"forms", QJsonValue()}}},
                         {"messages", QJsonValue()}});
        QCOMPARE(tab->title_label("inbox")->text(), QString("Eingang"));
        // Each row, not only the title, has to show the dash in place of a number.
        for (QPushButton* b : tab->count_rows("inbox"))
            QVERIFY2(b->text().trimmed().startsWith(QStringLiteral("–")), qPrintable(b->text()));
        QCOMPARE(texts(tab->list("messages")), QStringList{"Nachrichten nicht abrufbar"});
        QCOMPARE(tab->title_label("messages")->text(), QString("Interne Nachrichten"));
        // A failed read names its own reason, not a missing right.
        tab->apply_data({{"requests", QJsonObject{{"unavailable", "Unerwartete Antwort des Servers."}}}});
        QCOMPARE(texts(tab->list("requests")), QStringList{"Nicht abrufbar: Unerwartete Antwort des Servers."});
        tab->apply_data({{"requests", QJsonValue()}});
        QCOMPARE(texts(tab->list("requests")), QStringList{"Nicht abrufbar (Berechtigung „Eingang“ oder älterer Server)"});
        // Without the visits the title has no count above "nicht abrufbar".
        tab->apply_data({{"homevisits", QJsonObject{{"visits", QJsonValue()}, {"needs_check", QJsonValue()},
                                                    {"reminders", QJsonValue()}}}});
        QCOMPARE(tab->title_label("homevisits")->text(), QString("Hausbesuche und Erinnerungen"));
        QVERIFY(texts(tab->list("homevisits")).contains("Hausbesuche nicht abrufbar"));

        // Puts one internal message on show first, so that the failure after it has something to
        // keep.
        const QJsonArray one{QJsonObject{{"id", 1}, {"sender", 2}, {"_sender_name", "Empfang"}, {"subject", "Rückruf"},
                                         {"senddate", "2026-03-02T08:00:00"}}};
        tab->apply_data({{"mails", QJsonObject{{"accounts", QJsonArray{}}, {"internal_unread", one}}}});
        QCOMPARE(tab->title_label("mails")->text(), QString("Ungelesene Mails (1)"));
        // The empty array comes together with an error, and the error wins: title and entry stay
        // at 1, and the reason goes into the status line.
        tab->apply_data({{"mails", QJsonObject{{"accounts", QJsonArray{}}, {"internal_unread", QJsonArray{}},
                                              {"error", "Unerwartete Antwort des Servers."}}}});
        QCOMPARE(tab->title_label("mails")->text(), QString("Ungelesene Mails (1)"));
        QCOMPARE(tab->mail_entries().size(), 1);
        QCOMPARE(tab->info_label("mails")->text(), QString("Unerwartete Antwort des Servers."));
        // After a read that found none, a failed one no longer says "none".
        const auto none_said = [&] {
            // Labels removed with deleteLater() are still found as children until their deferred
            // deletion runs, and would be counted as shown.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            int n = 0;
            for (QLabel* l : tab->findChildren<QLabel*>())
                n += l->text() == "Keine ungelesenen Mails" ? 1 : 0;
            return n;
        };
        tab->apply_data({{"mails", QJsonObject{{"accounts", QJsonArray{}}, {"internal_unread", QJsonArray{}}}}});
        QCOMPARE(none_said(), 1);
        tab->apply_data({{"mails", QJsonObject{{"accounts", QJsonArray{}}, {"internal_unread", QJsonArray{}},
                                              {"error", "Unerwartete Antwort des Servers."}}}});
        QCOMPARE(none_said(), 0);
        QCOMPARE(tab->info_label("mails")->text(), QString("Unerwartete Antwort des Servers."));
    }

    // Follows one direct message from the feed to the click. The row shows the display name both
    // for the sender and for the channel, while the switch gets the raw channel, "dm:eva".
    void directChannelRowSwitchesTheChat()
    {
        QWidget chat_tab;
        Registry& r = Registry::instance();
        r.set_service<std::function<QWidget*()>>(keys::service::kChatTab, [&] { return &chat_tab; });
        r.set_service<std::function<QVariantList()>>(keys::service::kChatFeed, [] {
            return QVariantList{QVariantMap{{"username", "eva"}, {"message", "Rückruf bitte"}, {"channel", "dm:eva"},
                                            {"timestamp", "2026-03-02 08:55:00"}}};
        });
        r.set_service<std::function<QString()>>(keys::service::kChatCurrentChannel, [] { return QString("global"); });
        r.set_service<std::function<QString(const QString&)>>(keys::service::kChatDisplayName,
                                                              [](const QString& u) { return u == "eva" ? QString("Eva Kern") : u; });
        r.set_service<std::function<void(const QString&)>>(keys::service::kChatSwitchChannel,
                                                           [this](const QString& c) { switched << c; });
        // Set before the tab is built, since the title is compared right after make_tab() without
        // another refresh.
        config::set_newchat(2);
        auto tab = make_tab();
        QCOMPARE(texts(tab->list("chat")), QStringList{"Eva Kern (08:55) · Direkt: Eva Kern: Rückruf bitte"});
        QCOMPARE(tab->title_label("chat")->text(), QString("Chat (2)"));
        tab->row_clicked("chat", tab->list("chat")->item(0));
        QCOMPARE(switched, QStringList{"dm:eva"});
    }

    // The link's text depends on the language but its target must not, so the tab reached is
    // compared by its kind and not by its title.
    void englishLinkSelectsTheTaskTab()
    {
        // Has to come before the window is built, as the button takes its text then.
        i18n::install(qApp, "en");
        register_organisation();
        auto window = std::make_unique<MainWindow>();
        // The window adds its first tab with a delay, here 10 ms, so the test polls for it.
        QTRY_VERIFY(window->tab_object(QString(keys::tab::kDashboard)));
        auto* tab = qobject_cast<DashboardTabUI*>(window->tab_object(QString(keys::tab::kDashboard)));
        QVERIFY(tab);
        QPushButton* link = nullptr;
        for (QPushButton* b : tab->frame("tasks")->findChildren<QPushButton*>())
            if (b->text() == "All tasks")
                link = b;
        // Back to German before the link is checked, so that a missing link does not leave later
        // texts in English.
        i18n::install(qApp, "de");
        QVERIFY(link);
        link->click();
        QCOMPARE(window->kind_at(window->tab_widget()->currentIndex()), QString(keys::tab::kAufgaben));
    }
};

// Supplies main() with an application object for the widgets. The moc file is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestDashboardTab)
#include "test_dashboard_tab.moc"
