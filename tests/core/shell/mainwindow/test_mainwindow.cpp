/*
 * Runs a main window against a local fake HTTP server, with counting widgets in place of tabs,
 * dialogs and sound output. A typical test sets the user's permission tree, registers the
 * factories it needs in the process-wide Registry, installs its seams and then constructs the
 * window, which takes tabs and menus from the permissions right away. Tab widgets come later, when
 * a tab is selected or when a short timer builds the first one. Calls from the window end up in
 * logs and counters, which the tests compare as whole lists so that an extra call fails too.
 * Registry, seams, caches and the chat counter outlive a single window, so they are reset before
 * each test.
 */
#include "core/bdt/bdt_link.h"
#include "core/shell/appearance.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/shell/mainwindow.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QToolButton>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

#include <memory>

#include <sys/stat.h>
#include <stdexcept>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// A tab of a later subsystem as the main window sees it: the invokable
// members of its contract, each counted.
class FakeTab : public QWidget {
    Q_OBJECT
public:
    explicit FakeTab(QWidget* parent = nullptr) : QWidget(parent) {}
    // Calls in order of arrival, with a bool argument appended as a digit:
    // refresh_all_widgets(true) is logged as "refresh_all_widgets:1". current_account() is const
    // and leaves no entry, so a list comparison says nothing about whether it was asked.
    QStringList calls;
    // With this flag or the next one set, the member logs its call first and throws afterwards.
    // The log therefore still proves that the call arrived, and the test can check that the window
    // goes on with the other tabs.
    bool throw_on_refresh = false;
    bool throw_on_shutdown = false;
    // Empty until a test fills it. sessionRenewedReloadsBuiltTabsOnly relies on that: with an
    // empty account the mail tab must not be refreshed, with one set it must.
    QJsonObject account;
    QJsonObject patient;

    // contract::call addresses these members by a signature string such as
    // "refresh_all_widgets(bool)". Renaming one or changing a parameter type therefore still
    // compiles, and the call is refused at run time instead.
    Q_INVOKABLE void sauber_beenden()
    {
        calls << QStringLiteral("sauber_beenden");
        if (throw_on_shutdown)
            throw std::runtime_error("stuck");
    }
    Q_INVOKABLE void refresh_all_widgets(bool force)
    {
        calls << QStringLiteral("refresh_all_widgets:%1").arg(force);
        if (throw_on_refresh)
            throw std::runtime_error("kaputt");
    }
    Q_INVOKABLE void load_data_async() { calls << QStringLiteral("load_data_async"); }
    Q_INVOKABLE void refresh_tasks() { calls << QStringLiteral("refresh_tasks"); }
    Q_INVOKABLE QJsonObject current_account() const { return account; }
    Q_INVOKABLE void refresh_emails(bool force) { calls << QStringLiteral("refresh_emails:%1").arg(force); }
    Q_INVOKABLE void load_chat() { calls << QStringLiteral("load_chat"); }
    // The record is kept as well as the call, because the tests also check which fields the window
    // put into it.
    Q_INVOKABLE void set_patient(const QJsonObject& record)
    {
        patient = record;
        calls << QStringLiteral("set_patient");
    }
    Q_INVOKABLE void createPatTable() { calls << QStringLiteral("createPatTable"); }
};

// The single patient window.
class FakePatientWindow : public QWidget {
    Q_OBJECT
public:
    QStringList opened;
    // Logs each number handed to a window that already exists. The number a window is created for
    // goes through the factory's arguments instead and does not show up here.
    Q_INVOKABLE void open_new(const QString& patnum) { opened << patnum; }
};

// Notes the file name instead of making a sound, so a test can count the signals and check which
// file was asked for.
class RecordingPlayer : public SoundPlayer {
public:
    // The list is not owned. It belongs to the test object and must outlive the player, which the
    // main window holds.
    explicit RecordingPlayer(QStringList* played) : played_(played) {}
    void play(const QString& file) override { played_->append(file); }

private:
    QStringList* played_;
};

// QtTest runs the private slots below on one single object, so these members carry over from test
// to test unless init() resets them. A slot named like a test with _data appended supplies its
// rows, and the test then runs once per row.
class TestMainWindow : public QObject {
    Q_OBJECT

    FakeServer server;
    // Holds the machine-id file whose path is registered in initTestCase(). It is a member because
    // the folder is deleted with this object and the path is used by the windows of all the tests.
    QTemporaryDir dir;
    QMap<QString, int> built;           // factory calls per kind
    // The pointers are not owned. Each tab is a child of the widget passed to its factory and dies
    // with its window, so an entry must not be used once that window is gone.
    QMap<QString, FakeTab*> tabs;       // the last built tab per kind
    QMap<QString, int> failures_left;   // factory throws this often first

    // A user whose permission tree the fake server answers.
    void login_with(const QJsonObject& permissions, const QString& role = QStringLiteral("mfa"))
    {
        // An empty tree withholds nothing: login_with({}) yields all nine tabs. A test therefore
        // names only the permissions it wants to take away, with the value false.
        server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", permissions}}));
        // The tree is cached for the whole process. Without this the next window could be built
        // with the permissions of the test before, although the route already answers with new
        // ones.
        config::reset_permission_cache();
        config::set_user(QJsonObject{{"id", "7"}, {"username", "anna"}, {"role", role}, {"title", "Dr."},
                                     {"prename", "Anna"}, {"name", "Berg"}});
    }

    // Registers a factory that counts the attempt before it may fail, so failed attempts are in
    // built as well. With failures_left at 1 the first call raises built to 1 and throws, the
    // second raises it to 2 and returns a tab.
    void register_tab(const QString& kind)
    {
        // kind is captured by value because the factory stays in the Registry after this function
        // has returned. The captured this is valid for as long as the entry, since
        // cleanupTestCase() clears the Registry.
        Registry::instance().add(Host::Tab, kind, [this, kind](QWidget* parent, const QVariantMap&) -> QWidget* {
            ++built[kind];
            // value() gives 0 for a kind that has no entry, so a factory fails only where a test
            // asked for it.
            if (failures_left.value(kind) > 0) {
                --failures_left[kind];
                throw std::runtime_error("tab kaputt");
            }
            auto* t = new FakeTab(parent);
            tabs[kind] = t;
            return t;
        });
    }

    // Call login_with() first: tabs and menus are settled when the window is constructed. A tab
    // factory may still be registered afterwards, as long as that tab has not been built yet.
    std::unique_ptr<MainWindow> make_window()
    {
        auto w = std::make_unique<MainWindow>();
        w->set_sound_player(std::make_unique<RecordingPlayer>(&played));
        return w;
    }

    // Titles in tab order, so comparing the list checks the position of each tab as well as its
    // presence.
    QStringList titles(const MainWindow& w)
    {
        QStringList out;
        for (int i = 0; i < w.tab_widget()->count(); ++i)
            out << w.tab_widget()->tabText(i);
        return out;
    }

    // Shared by the players of all windows and emptied in init(), so its size is the number of
    // signals within the current test.
    QStringList played;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(QStringLiteral("token-anna"));
        // The id is written with a line end, yet the tests serve "settings/system/ws1". The
        // newline must be gone before the id becomes part of the request path.
        QFile id(dir.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write("ws1\n");
        id.close();
        wsuuid::set_machine_id_files({dir.filePath("machine-id")});
        // The tests drive the deferred steps themselves.
        for (const char* name : {"mainwindow.settings_delay", "mainwindow.early_chat", "mainwindow.chat_badge",
                                 "mainwindow.appearance", "mainwindow.clock", "mainwindow.patient_time"})
            set_interval_override(name, 3600 * 1000);
        // This step is not called by hand. Tests wait for it with QTRY_VERIFY, so it has to fire
        // well within that macro's default limit of five seconds; at the hour given to the other
        // steps they would time out.
        set_interval_override("mainwindow.first_tab", 10);
        appearance::set_override(appearance::Theme::Light);
        // Answers message boxes with Ok. A modal box would otherwise wait for a click that never
        // comes and hold up the whole run.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
    }

    // QtTest calls this before each test function and before each data row, so rows cannot
    // influence one another either.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        // Resetting the routes is not enough: an answer cached from an earlier test could still be
        // returned for the same path, for example settings/system/ws1, which many tests serve with
        // different content.
        servcon::invalidate_cache();
        Registry::instance().clear();
        // Seams are process-wide, and most of those set here capture local variables of a test by
        // reference. Left in place they would be called after those variables have gone.
        set_main_window_seams({});
        built.clear();
        tabs.clear();
        failures_left.clear();
        played.clear();
        config::set_newchat(0);
        appearance::set_override(appearance::Theme::Light);
    }

    void tabTable_data()
    {
        QTest::addColumn<QJsonObject>("permissions");
        QTest::addColumn<QStringList>("titles");
        // -1 means that there is no chat tab. Otherwise the index counts only the tabs that are
        // present, so it moves when an earlier tab is withheld.
        QTest::addColumn<int>("chatIndex");
        const QStringList all{"Dashboard", "Patient", "Archiv", "Diktieren", "Chat", "E-Mail", "Kalender",
                              "Aufgaben", "Reise"};
        QTest::newRow("everything") << QJsonObject() << all << 4;
        // Permission keys and titles differ in places: "tropmed" is the key of the tab titled
        // "Reise". Calendar is the one key left out of this tree, and a key that is missing counts
        // as granted.
        QJsonObject only_calendar{{"tabs", QJsonObject{{"dashboard", false}, {"patient", false}, {"archiv", false},
                                                       {"diktieren", false}, {"chat", false}, {"email", false},
                                                       {"aufgaben", false}, {"tropmed", false}}}};
        QTest::newRow("only calendar") << only_calendar << QStringList{"Kalender"} << -1;
        // One data permission takes away three tabs at once: Patient, Archiv and Reise. Nine tabs
        // become six and the chat moves from index 4 to index 2, although nothing under "tabs" was
        // touched.
        QTest::newRow("no record access")
            << QJsonObject{{"daten", QJsonObject{{"akten", false}}}}
            << QStringList{"Dashboard", "Diktieren", "Chat", "E-Mail", "Kalender", "Aufgaben"} << 2;
        QTest::newRow("no dashboard, no chat")
            << QJsonObject{{"tabs", QJsonObject{{"dashboard", false}, {"chat", false}}}}
            << QStringList{"Patient", "Archiv", "Diktieren", "E-Mail", "Kalender", "Aufgaben", "Reise"} << -1;
    }

    void tabTable()
    {
        QFETCH(QJsonObject, permissions);
        QFETCH(QStringList, titles);
        QFETCH(int, chatIndex);
        login_with(permissions);
        auto w = make_window();
        QCOMPARE(this->titles(*w), titles);
        QCOMPARE(w->chat_index(), chatIndex);
        // Every tab starts as a placeholder, indices dense.
        QCOMPARE(w->placeholders().size(), titles.size());
        // QMap keys are unique and sorted. A size of n with first key 0 and last key n - 1
        // therefore leaves no room for a gap. Both key calls need a map that is not empty, and
        // each row has at least one tab.
        QCOMPARE(w->placeholders().firstKey(), 0);
        QCOMPARE(w->placeholders().lastKey(), titles.size() - 1);
    }

    void firstTabBuiltAfterStart()
    {
        login_with(QJsonObject{{"tabs", QJsonObject{{"dashboard", false}, {"patient", false}, {"archiv", false},
                                                    {"diktieren", false}, {"chat", false}, {"email", false},
                                                    {"aufgaben", false}, {"tropmed", false}}}});
        register_tab("kalender");
        auto w = make_window();
        // No event loop has run since the constructor, so the 10 ms timer cannot have fired yet.
        // This shows that construction itself builds no tab; the QTRY_VERIFY below runs the loop
        // and lets the timer through.
        QCOMPARE(built.value("kalender"), 0);
        QTRY_VERIFY(w->tab_object("kalender"));
        QCOMPARE(w->tab_widget()->widget(0), w->tab_object("kalender"));
        QVERIFY(w->placeholders().isEmpty());
        // Never rebuilt.
        w->lazy_build(0);
        // The entry for index 0 is gone from placeholders() by now, so a further lazy_build(0) has
        // to do nothing. A second factory call would throw away the state of a tab that is already
        // in use.
        QCOMPARE(built.value("kalender"), 1);
    }

    void builtTabKeepsIndexTitleAndIcon()
    {
        login_with({});
        register_tab("archiv");
        auto w = make_window();
        QTRY_VERIFY(!w->placeholders().contains(0)); // dashboard: no factory, the registry's stand-in
        QVERIFY(!w->tab_object("dashboard"));
        // Selecting a tab builds it within this call, which is why the checks below need no
        // waiting. The changed index must survive the exchange of the placeholder for the real
        // widget.
        w->tab_widget()->setCurrentIndex(2);
        QCOMPARE(w->tab_widget()->currentIndex(), 2);
        QCOMPARE(w->tab_widget()->widget(2), w->tab_object("archiv"));
        QCOMPARE(w->tab_widget()->tabText(2), QString("Archiv"));
        QCOMPARE(w->tab_icon_file(2), QString("scanner.svg"));
        // Still nine: the built tab took the place of its placeholder. If it had been inserted
        // beside it, the later tabs would have moved and each stored index after 2 would be wrong.
        QCOMPARE(w->tab_widget()->count(), 9);
    }

    // Every tab and toolbar icon draws its picture, greyed when disabled.
    void iconsDraw()
    {
        login_with({});
        auto w = make_window();
        // Looks for a single pixel that is not fully transparent. A QIcon can be non-null and
        // still draw nothing, for example when its file cannot be rendered, so isNull() alone is
        // not enough.
        const auto drawn = [](const QIcon& icon, QIcon::Mode mode) {
            const QImage img = icon.pixmap(QSize(20, 20), mode).toImage();
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x)
                    if (qAlpha(img.pixel(x, y)) > 0)
                        return true;
            return false;
        };
        // Without this check a window with no tabs would pass the loop below without testing
        // anything. The button counter further down serves the same purpose for the toolbar.
        QVERIFY(w->tab_widget()->count() > 0);
        for (int i = 0; i < w->tab_widget()->count(); ++i) {
            const QIcon icon = w->tab_widget()->tabIcon(i);
            QVERIFY2(!icon.isNull() && drawn(icon, QIcon::Normal), qPrintable(w->tab_icon_file(i)));
            // Compares rendered images, not icon objects: if the disabled picture equalled the
            // normal one, a disabled entry would look usable.
            QVERIFY(icon.pixmap(QSize(20, 20), QIcon::Disabled).toImage() != icon.pixmap(QSize(20, 20)).toImage());
        }
        int buttons = 0;
        // findChildren also returns tool buttons that Qt creates itself, such as the scroll
        // buttons of a tab bar. The object name prefix "toolbar." picks out the window's own ones.
        for (QToolButton* b : w->findChildren<QToolButton*>())
            if (b->objectName().startsWith(QLatin1String("toolbar."))) {
                ++buttons;
                QVERIFY2(drawn(b->icon(), QIcon::Normal), qPrintable(b->objectName()));
            }
        QVERIFY(buttons > 0);
    }

    void failingFactoryLeavesPlaceholderAndRetries()
    {
        login_with({});
        register_tab("archiv");
        failures_left["archiv"] = 1;
        auto w = make_window();
        // Remembered so that the check after the failure can prove that this very widget is still
        // in place, and not a new placeholder with the same title.
        QWidget* placeholder = w->tab_widget()->widget(2);
        w->tab_widget()->setCurrentIndex(2);
        QCOMPARE(built.value("archiv"), 1);
        QVERIFY(!w->tab_object("archiv"));
        QCOMPARE(w->tab_widget()->widget(2), placeholder);
        QCOMPARE(w->placeholders().value(2), QString("archiv"));
        // The builder is attached again: the next selection builds it.
        w->tab_widget()->setCurrentIndex(3);
        // The detour over index 3 is needed because setCurrentIndex() on the current index emits
        // no signal, so selecting 2 again directly would not start a second attempt.
        w->tab_widget()->setCurrentIndex(2);
        QCOMPARE(built.value("archiv"), 2);
        QVERIFY(w->tab_object("archiv"));
        QCOMPARE(w->tab_widget()->widget(2), w->tab_object("archiv"));

        // A factory that gives nothing counts as failing too.
        Registry::instance().add(Host::Tab, keys::tab::kTropmed, [](QWidget*, const QVariantMap&) { return nullptr; });
        // Index 8 is the last of the nine tabs. The failed build has to leave its entry in
        // placeholders(), because that entry is what marks the tab as still to be built.
        w->tab_widget()->setCurrentIndex(8);
        QCOMPARE(w->placeholders().value(8), QString("tropmed"));
        QVERIFY(!w->tab_object("tropmed"));
    }

    void unseenChatCycle()
    {
        login_with({});
        register_tab("chat");
        auto w = make_window();
        QTRY_VERIFY(!w->placeholders().contains(0));
        const int chat = w->chat_index();
        QCOMPARE(chat, 4);

        // Built early without taking the focus.
        register_tab("dashboard");
        w->early_chat_build();
        QVERIFY(w->tab_object("chat"));
        QCOMPARE(w->tab_widget()->currentIndex(), 0);

        // With a counter of 0 the check stays silent. This is the baseline for the signals counted
        // below.
        w->check_chat_badge();
        QVERIFY(played.isEmpty());
        config::set_newchat(2);
        w->check_chat_badge();
        QCOMPARE(played.size(), 1);
        QVERIFY(played.first().endsWith("sound/signal.mp3"));
        QVERIFY(!w->chat_checked());
        // The badge is the tab icon itself: new.svg replaces chat.svg until the chat is entered.
        // Code that sets the icons again, such as an appearance change, has to keep that
        // difference.
        QCOMPARE(w->tab_icon_file(chat), QString("new.svg"));
        // Once per run of unseen messages.
        config::add_newchat(1);
        w->check_chat_badge();
        QCOMPARE(played.size(), 1);

        // An appearance change keeps the badge and switches the folder.
        appearance::set_override(appearance::Theme::Dark);
        w->check_appearance();
        QCOMPARE(w->icon_folder(), QString("dark"));
        QCOMPARE(w->tab_icon_file(chat), QString("new.svg"));
        QCOMPARE(w->tab_icon_file(0), QString("dashboard.svg"));

        // Entering the chat clears the badge; leaving resets the counter.
        w->tab_widget()->setCurrentIndex(chat);
        QVERIFY(w->chat_checked());
        QCOMPARE(w->tab_icon_file(chat), QString("chat.svg"));
        // 2 set and 1 added make 3. Entering the chat leaves the number alone and only marks it as
        // checked; the 0 comes from leaving the tab, four lines further down.
        QCOMPARE(config::newchat(), 3);
        w->check_chat_badge(); // chat is current: no sound
        QCOMPARE(played.size(), 1);
        w->tab_widget()->setCurrentIndex(0);
        QCOMPARE(config::newchat(), 0);

        // The counter went back to 0, so this message starts a new run and may sound again. The
        // total therefore rises from 1 to 2.
        config::set_newchat(1);
        w->check_chat_badge();
        QCOMPARE(played.size(), 2);
    }

    void earlyChatTellsBuiltDashboard()
    {
        login_with({});
        register_tab("dashboard");
        register_tab("chat");
        auto w = make_window();
        // The dashboard must be built before the early chat build, since only a built tab can be
        // told to load the chat.
        QTRY_VERIFY(w->tab_object("dashboard"));
        w->early_chat_build();
        // The list holds exactly one entry, so the dashboard was told once and building it made no
        // other logged call.
        QCOMPARE(tabs["dashboard"]->calls, QStringList{"load_chat"});
        QCOMPARE(w->tab_widget()->widget(4), w->tab_object("chat"));
        w->early_chat_build(); // once only
        QCOMPARE(built.value("chat"), 1);
    }

    void workstationReadMutesExpiredSession()
    {
        login_with({});
        int road = 0;
        // Counts how often an expired session would lead to the login. The handler refers to the
        // local counter and init() does not reset it, so the test takes it off again at its end.
        servcon::set_unauthorized_handler([&road] {
            ++road;
            return servcon::AuthResult::LoginRequired;
        });
        server.on("GET", "settings/system/ws1", Reply::error(401, "expired"));
        int scans = 0;
        MainWindowSeams seams;
        seams.check_scan_folder = [&scans](const QString&, std::function<void(const QString&)>) { ++scans; };
        set_main_window_seams(seams);
        auto w = make_window();
        w->read_workstation_settings();
        QCOMPARE(road, 0);
        // Proves that the request really went out. Without this a window that never asked the
        // server would pass the check for 0 handler calls as well.
        QCOMPARE(server.requestsTo("GET", "/settings/system/ws1").size(), 1);
        // Muting must end together with the read. If it stayed on, a later 401 would no longer
        // lead the user to the login.
        QVERIFY(!servcon::unauthorized_muted());
        QVERIFY(w->system_settings().isEmpty());
        // A failed read starts no scan check at all. That differs from settings that were read but
        // name no scan folder, where workstationFolders expects one check with an empty path.
        QCOMPARE(scans, 0);
        // The road is live again for every other request.
        servcon::get_jsondata("settings/system", "ws1");
        QVERIFY(road > 0);
        servcon::set_unauthorized_handler({});
    }

    void workstationFolders_data()
    {
        QTest::addColumn<QString>("bdtfile");
        // "SCAN" and "SCAN/" are exchanged for the real folder in the test, because the temporary
        // directory exists only while a row runs. Other values are passed on as they are.
        QTest::addColumn<QString>("scanpath");
        QTest::addColumn<QString>("expectedFile");
        QTest::addColumn<bool>("scanWatched");
        QTest::newRow("plain") << "patient.bdt" << "SCAN" << "patient.bdt" << true;
        // A file name with a directory part would point outside the hand-over folder, so it is
        // dropped and the name stays empty. The scan folder of the same settings is still
        // accepted: one bad value does not discard the rest.
        QTest::newRow("path in bdtfile") << "../../etc/passwd" << "SCAN/" << "" << true;
        QTest::newRow("dot-dot") << ".." << "/" << "" << false;
        QTest::newRow("empty scan") << "x.gdt" << "" << "x.gdt" << false;
    }

    void workstationFolders()
    {
        QFETCH(QString, bdtfile);
        QFETCH(QString, scanpath);
        QFETCH(QString, expectedFile);
        QFETCH(bool, scanWatched);
        login_with({});
        QTemporaryDir folders;
        QDir(folders.path()).mkdir("scan");
        // The two forms differ only in the final slash. Both must end up as the same folder with
        // exactly one slash, which is checked below.
        const QString scan = scanpath == "SCAN" ? folders.filePath("scan")
            : scanpath == "SCAN/"               ? folders.filePath("scan") + "/"
                                                : scanpath;
        server.on("GET", "settings/system/ws1",
                  Reply::json(QJsonObject{{"bdtpath", folders.path()}, {"bdtfile", bdtfile}, {"scanpath", scan}}));
        QStringList checked;
        MainWindowSeams seams;
        // Reports back before it returns. The window must therefore be ready to take the report
        // while it is still reading its settings.
        seams.check_scan_folder = [&checked](const QString& folder, std::function<void(const QString&)> report) {
            checked << folder;
            report(QStringLiteral("3 Dateien hochgeladen"));
        };
        set_main_window_seams(seams);
        auto w = make_window();
        w->read_workstation_settings();
        QCOMPARE(w->bdt_folder(), folders.path());
        QCOMPARE(w->bdt_file(), expectedFile);
        QCOMPARE(w->scan_folder(), scanWatched ? folders.filePath("scan") + "/" : QString());
        // One check right away, also without a scan folder; its report
        // reaches the status bar with the time prefix.
        QCOMPARE(checked, QStringList{w->scan_folder()});
        QTRY_VERIFY(w->statusBar()->currentMessage().endsWith(" - 3 Dateien hochgeladen"));
    }

    void bdtFileReachesSeamAndPatientTab_data()
    {
        QTest::addColumn<bool>("proxy"); // a proxy's page answers the patient read
        QTest::newRow("server") << false;
        QTest::newRow("proxy page") << true;
    }
    void bdtFileReachesSeamAndPatientTab()
    {
        QFETCH(bool, proxy);
        login_with({});
        register_tab("patient");
        QTemporaryDir bdt;
        server.on("GET", "settings/system/ws1",
                  Reply::json(QJsonObject{{"bdtpath", bdt.path()}, {"bdtfile", "patient.bdt"}}));
        server.on("GET", "patientnum/4711", proxy ? Reply::raw("<html>Anmeldung</html>", "text/html")
                                                  : Reply::json(QJsonObject{{"name", "Muster"}, {"prename", "Max"}}));
        QStringList read;
        MainWindowSeams seams;
        seams.read_bdt = [&read](const QString& file) {
            read << file;
            // The record maps a field number to a list of label and content. The window takes the
            // content at index 1 of field "3000" as the patient number, here "4711".
            return BdtRead{QVariantMap{{"3000", QVariantList{"Patientennummer", "4711"}}}, {}};
        };
        set_main_window_seams(seams);
        auto w = make_window();
        QSignalSpy changed(w.get(), &MainWindow::bdt_patient_changed);
        // Starts the watching of the folder, so route and seam have to be in place before this
        // call and the hand-over file is created only after it.
        w->read_workstation_settings();

        // A change without the hand-over file is ignored.
        QFile other(bdt.filePath("other.txt"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        other.close();
        w->on_bdt_folder_changed();
        QVERIFY(read.isEmpty());

        QFile file(bdt.filePath("patient.bdt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The content plays no part here, since the seam returns a fixed record whatever the file
        // holds. What matters is that a file with the configured name appears in the folder.
        file.write("01380006301\r\n");
        file.close();
        QTRY_COMPARE(read.size(), 1); // through the folder watcher
        QCOMPARE(read.first(), bdt.filePath("patient.bdt"));
        QTRY_COMPARE(changed.size(), 1); // read on a worker
        // A new patient sets the time back to zero. The check is exact because the interval of
        // that clock is overridden with an hour and cannot advance it during the test.
        QCOMPARE(w->patient_time(), QTime(0, 0, 0));
        // No Patient tab exists yet, so the number is kept until one is opened. It is cleared
        // after the record has been delivered, which the last check of this test shows.
        QCOMPARE(w->pending_patnum(), QString("4711"));
        QVERIFY(w->statusBar()->currentMessage().endsWith(" - Neuer Patient "));

        // The Patient tab, opened later, loads that patient; a read that
        // failed gives it no empty record as if the patient were new.
        w->tab_widget()->setCurrentIndex(1);
        QVERIFY(w->tab_object("patient"));
        // The page arrives as HTML where JSON is expected. The window has to treat that as a
        // failed read, name it in the status bar and call nothing on the tab.
        if (proxy) {
            QTRY_COMPARE(w->statusBar()->currentMessage(),
                         QString("Patient 4711 konnte nicht geladen werden: Unerwartete Antwort des Servers."));
            QCOMPARE(tabs["patient"]->calls, QStringList());
            return;
        }
        QTRY_COMPARE(tabs["patient"]->calls, QStringList{"set_patient"});
        // The server's answer contains only name and prename. Both "nr" and "patnum" are therefore
        // added by the window from the number it asked for.
        QCOMPARE(tabs["patient"]->patient.value("nr").toString(), QString("4711"));
        QCOMPARE(tabs["patient"]->patient.value("patnum").toString(), QString("4711"));
        QCOMPARE(tabs["patient"]->patient.value("name").toString(), QString("Muster"));
        QVERIFY(w->pending_patnum().isEmpty());
    }

    // The file is watched as well as the folder, and read only once it
    // holds still: a file rewritten in place is read again, one written in
    // two steps is never taken half-written, a refused one is named.
    void handOverFileWatchedAndTakenWhole()
    {
        login_with({});
        QTemporaryDir folder;
        server.on("GET", "settings/system/ws1",
                  Reply::json(QJsonObject{{"bdtpath", folder.path()}, {"bdtfile", "patient.gdt"}}));
        // The seam below uses the real reader, which works with this process-wide configuration.
        // init() does not reset it, so the test clears it at the end.
        bdt::Config c;
        c.path = folder.path();
        c.file = "patient.gdt";
        c.labels = {{"3000", "Patientennummer"}, {"3101", "Name"}};
        bdt::set_config(c);
        // The file must stay unchanged for this long before it is taken. The pause of 20 ms
        // between the two halves further down has to stay clearly below this value, or the first
        // half would count as complete.
        set_interval_override("bdt.STABLE_INTERVAL", 150);
        MainWindowSeams seams;
        // Turns the reader's result into the shape the window expects, a list of label and content
        // per field, and passes the reason for a refusal along for the status bar.
        seams.read_bdt = [](const QString& file) {
            const bdt::Reading r = bdt::read_stable(file);
            QVariantMap patient;
            for (auto it = r.patient.begin(); it != r.patient.end(); ++it)
                patient.insert(it.key(), QVariantList{it->label, it->content});
            return BdtRead{patient, r.reason};
        };
        set_main_window_seams(seams);
        const QString path = folder.filePath("patient.gdt");
        // The mode decides between replacing the content and adding to it. The file is closed when
        // f goes out of scope, so the data is written out by the time the lambda returns.
        auto write = [&path](const QByteArray& data, QIODevice::OpenMode mode) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | mode));
            f.write(data);
        };
        // The file exists before the window starts watching. Its name "Roth" is missing from the
        // expected lists below: only what is written after the start counts as a hand-over.
        write("0133000123\r\n0153101Roth\r\n", QIODevice::Truncate);
        auto w = make_window();
        QStringList names;
        // Takes the content of field 3101 from each announced patient. A record without that field
        // would add an empty string, so a file read half-written would show up in the list.
        connect(w.get(), &MainWindow::bdt_patient_changed, this, [&names](const QVariantMap& p) {
            names << p.value("3101").toList().value(1).toString();
        });
        w->read_workstation_settings();

        // Rewritten in place (same file, no folder event).
        write("0133000124\r\n0173101Schulz\r\n", QIODevice::Truncate);
        QTRY_COMPARE(names, QStringList{"Schulz"});

        // Written in two steps, the first ending at a line end (so no cut
        // line gives it away), the second well within the interval: only
        // the whole file counts.
        write("0133000125\r\n", QIODevice::Truncate);
        QTest::qWait(20);
        // The byte 0xfc is "ü" in Latin-1, and the escape ends at the "l", which is no hex digit.
        // The expected name below is built from UTF-8, so the reader has to decode the file's own
        // character set.
        write("0153101M\xfcller\r\n", QIODevice::Append);
        QTRY_COMPARE(names, (QStringList{"Schulz", QString::fromUtf8("Müller")}));

        // A FIFO in the file's place is named, not read.
        QFile::remove(path);
        // Opening a FIFO for reading normally blocks until someone writes to it. The reader has to
        // recognise the file type before it reads, or its worker would hang.
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        QTRY_VERIFY(w->statusBar()->currentMessage().endsWith("Übergabedatei ist keine normale Datei: patient.gdt"));
        QCOMPARE(names.size(), 2);
        // The refused file leaves the last good patient in place: still number 125 from the file
        // before, and no third signal.
        QCOMPARE(w->bdt_patient().value("3000").toList().value(1).toString(), QString("125"));
        // Readings run on workers and use the configuration, so these have to finish before it is
        // taken away in the next line.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        bdt::set_config(std::nullopt);
    }

    void connectionHandler_data()
    {
        // d = down, D = down at first check, u = up, U = up at first check, x = Escape on the card
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("dialogShown");
        QTest::addColumn<int>("dialogsMade");
        // The "restored" dialog belongs to a loss during work. A connection missing at the very
        // first check and found later is reported in the status bar only, hence 0 for both "DU"
        // and "Du".
        QTest::addColumn<int>("restoredShown");
        QTest::addColumn<QString>("status");
        QTest::newRow("down at start") << "D" << true << 1 << 0 << " - Keine Serververbindung beim Start!";
        QTest::newRow("down later") << "d" << true << 1 << 0 << " - Serververbindung unterbrochen!";
        // The card from the first loss is still open, so the second report reuses it and the
        // factory is called once.
        QTest::newRow("down twice") << "dd" << true << 1 << 0 << " - Serververbindung unterbrochen!";
        QTest::newRow("down, up") << "du" << false << 1 << 1 << " - Serververbindung wiederhergestellt.";
        QTest::newRow("down at start, up at start") << "DU" << false << 1 << 0
                                                    << " - Serververbindung wiederhergestellt.";
        // The monitor's own order: lost at its first probe, back at a later one.
        QTest::newRow("down at start, up later") << "Du" << false << 1 << 0 << " - Serververbindung wiederhergestellt.";
        // D opens card 1 and the u after it only writes the status, as the loss dates from the
        // start. The next d opens card 2 and the last u shows the dialog: two cards, one
        // "restored".
        QTest::newRow("down at start, up, down, up") << "Dudu" << false << 2 << 1
                                                     << " - Serververbindung wiederhergestellt.";
        QTest::newRow("up without dialog") << "u" << false << 0 << 0 << "";
        QTest::newRow("down, up, down") << "dud" << true << 2 << 1 << " - Serververbindung unterbrochen!";
        // The user closed the card with Escape: the return is told all the same.
        QTest::newRow("down, Escape, up") << "dxu" << false << 1 << 1 << " - Serververbindung wiederhergestellt.";
        QTest::newRow("down at start, Escape, up") << "Dxu" << false << 1 << 0
                                                   << " - Serververbindung wiederhergestellt.";
        // The second u finds no loss left to report. It must not show the dialog again, although
        // the card had been closed by the user and not by the return.
        QTest::newRow("down, Escape, up, up") << "dxuu" << false << 1 << 1 << " - Serververbindung wiederhergestellt.";
    }

    void connectionHandler()
    {
        QFETCH(QString, events);
        QFETCH(bool, dialogShown);
        QFETCH(int, dialogsMade);
        QFETCH(int, restoredShown);
        QFETCH(QString, status);
        login_with({});
        int made = 0, restored = 0;
        // A QPointer turns null when the window deletes the card, so the check at the end can
        // accept a hidden card as well as a deleted one.
        QPointer<QDialog> last;
        Registry::instance().add(Host::Window, keys::window::kConnectionDialog, [&](QWidget* parent, const QVariantMap&) {
            ++made;
            last = new QDialog(parent);
            return last.data();
        });
        Registry::instance().add(Host::Window, keys::window::kConnectionRestored, [&](QWidget* parent, const QVariantMap&) {
            ++restored;
            auto* d = new QDialog(parent);
            // Closes the dialog at the next turn of the event loop. If the window runs it modally,
            // nobody else would end that loop.
            QTimer::singleShot(0, d, &QDialog::accept);
            return d;
        });
        auto w = make_window();
        for (QChar e : events) {
            // QDialog answers the Escape key with reject(), so this takes the same path. For the
            // other letters u means connected and upper case means first check: "D" becomes
            // (false, true), "u" becomes (true, false).
            if (e == 'x')
                last->reject();
            else
                w->on_connection_changed(e.toLower() == 'u', e.isUpper());
        }
        QCOMPARE(made, dialogsMade);
        QCOMPARE(restored, restoredShown);
        QCOMPARE(bool(last && last->isVisible()), dialogShown);
        const QString message = w->statusBar()->currentMessage();
        QVERIFY2(status.isEmpty() ? message.isEmpty() : message.endsWith(status), qPrintable(message));
    }

    void sessionRenewedReloadsBuiltTabsOnly()
    {
        login_with({});
        // All four are registered, but "aufgaben" is never selected. It stands for a tab that
        // exists only as a placeholder and must not be built just to be refreshed.
        for (const char* k : {"dashboard", "kalender", "email", "aufgaben"})
            register_tab(k);
        auto w = make_window();
        QTRY_VERIFY(w->tab_object("dashboard"));
        w->tab_widget()->setCurrentIndex(6); // Kalender
        w->tab_widget()->setCurrentIndex(5); // E-Mail, no account yet
        tabs["dashboard"]->throw_on_refresh = true;
        // Drops whatever building and selecting the tab may have logged, so that the comparison
        // below sees only the effect of the renewed session.
        tabs["kalender"]->calls.clear();

        w->on_session_renewed();
        QCOMPARE(tabs["dashboard"]->calls, QStringList{"refresh_all_widgets:1"});
        QCOMPARE(tabs["kalender"]->calls, QStringList{"load_data_async"}); // after the failing dashboard
        // The mail tab is built, but its account is empty, so there is nothing to fetch. After an
        // account has been set below, the same call has to refresh it.
        QVERIFY(tabs["email"]->calls.isEmpty());
        QVERIFY(!tabs.contains("aufgaben"));

        tabs["email"]->account = QJsonObject{{"email", "praxis@example.org"}};
        w->on_session_renewed();
        QCOMPARE(tabs["email"]->calls, QStringList{"refresh_emails:1"});
    }

    // Another person logged in on the 401 road: a window built for them takes
    // this one's place with their label, menus and tabs; every window of the
    // one before is gone; a dialog still running its own loop inside the old
    // window returns before that window is deleted.
    void otherUserGetsWindowOfTheirOwn()
    {
        login_with({}, QStringLiteral("admin"));
        register_tab("dashboard");
        // Released from the unique_ptr because the replaced window is deleted from within. A
        // second owner here would delete it twice.
        MainWindow* old = make_window().release();
        QPointer<MainWindow> old_guard(old);
        QTRY_VERIFY(old->tab_object("dashboard"));
        QPointer<QWidget> old_tab = old->tab_object("dashboard");
        // Has no parent, so it does not go away with the old window by itself. The replacement has
        // to close it; this test still owns and deletes it.
        auto* patient_window = new QWidget;
        patient_window->show();
        MainWindow* successor = nullptr;
        connect(old, &MainWindow::replaced, this, [&](MainWindow* next) { successor = next; });

        bool alive_after_exec = false;
        // Two nested timers build the critical situation: the outer one runs a dialog with its own
        // event loop, and the inner one fires inside that loop and changes the user there.
        QTimer::singleShot(0, old, [&] {
            // The dialog lives on the stack and is a child of the old window. If the window were
            // deleted while exec() still runs, it would delete this object as a child too,
            // although it was never allocated with new.
            QDialog question(old);
            QTimer::singleShot(0, old, [&] {
                server.on("GET", "settings/permissions/me",
                          Reply::json(QJsonObject{
                              {"permissions", QJsonObject{{"menu", QJsonObject{{"programm", QJsonObject{
                                                                                   {"einstellungen", false}}}}}}}}));
                // The new route, this reset and the new user must all come before
                // on_user_changed(). The successor reads them while it is built, and otherwise it
                // would get the menus of the user before.
                config::reset_permission_cache();
                config::set_user(QJsonObject{{"id", "9"}, {"username", "bert"}, {"role", "mfa"},
                                             {"prename", "Bert"}, {"name", "Kühn"}});
                old->on_user_changed();
            });
            // Nothing in this test closes the dialog. exec() returns only because the replacement
            // ends it, and the next line records whether the old window was still there at that
            // moment.
            question.exec();
            alive_after_exec = bool(old_guard);
        });
        QTRY_VERIFY(successor);
        QTRY_VERIFY(!old_guard);
        QVERIFY(alive_after_exec);
        QVERIFY(!old_tab);
        QVERIFY(!patient_window->isVisible());
        QVERIFY(successor->isVisible());
        QCOMPARE(successor->user_label_text(), QStringLiteral("Bert Kühn"));
        QStringList programm;
        for (QAction* menu : successor->menuBar()->actions())
            if (menu->text() == "&Programm")
                for (QAction* a : menu->menu()->actions())
                    programm << a->text();
        QVERIFY2(!programm.contains("&Einstellungen"), qPrintable(programm.join(", ")));
        QTRY_VERIFY(successor->tab_object("dashboard"));
        // One dashboard for the old window and one for the successor. A tab carried over from one
        // user to the next would leave this at 1.
        QCOMPARE(built.value("dashboard"), 2);
        delete successor;
        delete patient_window;
    }

    void shutdownTwiceAndFailingStep()
    {
        login_with({});
        register_tab("archiv");
        register_tab("email");
        int detached = 0, searches = 0;
        MainWindowSeams seams;
        // Throws on purpose, as the archive tab does further down. Each shutdown step has to be
        // shielded by itself, so that one failure does not keep the later steps from running.
        seams.detach_session = [&detached](MainWindow*) {
            ++detached;
            throw std::runtime_error("monitor hangs");
        };
        seams.shutdown_quick_search = [&searches] { ++searches; };
        set_main_window_seams(seams);
        auto w = make_window();
        w->tab_widget()->setCurrentIndex(2);
        w->tab_widget()->setCurrentIndex(5);
        tabs["archiv"]->throw_on_shutdown = true;
        QPointer<QDialog> connection;
        Registry::instance().add(Host::Window, keys::window::kConnectionDialog, [&](QWidget* parent, const QVariantMap&) {
            connection = new QDialog(parent);
            return connection.data();
        });
        w->on_connection_changed(false, false);
        QVERIFY(connection && connection->isVisible());

        w->sauber_beenden();
        // The card may be hidden or already deleted after the shutdown; both are fine, so the null
        // pointer is checked first.
        QVERIFY(!connection || !connection->isVisible());
        QCOMPARE(detached, 1);
        QCOMPARE(tabs["archiv"]->calls, QStringList{"sauber_beenden"});
        QCOMPARE(tabs["email"]->calls, QStringList{"sauber_beenden"}); // after the failing archive tab
        QCOMPARE(searches, 1);                                          // after the failing monitor

        // The close event, then the end of the event loop: no second round.
        w->close();
        w->sauber_beenden();
        QCOMPARE(detached, 1);
        QCOMPARE(searches, 1);
        QCOMPARE(tabs["email"]->calls.size(), 1);
        // Late events after the shutdown change nothing.
        w->on_connection_changed(false, false);
        QVERIFY(!connection || !connection->isVisible());
    }

    void menusFollowPermissions_data()
    {
        QTest::addColumn<QJsonObject>("permissions");
        // An empty string marks a separator, so these lists also fix how the entries are grouped.
        // In the second row "&Dokumente durchsuchen" and "&KI-Verschlagwortung" disappear with the
        // archive tab, and both separators of the menu remain.
        QTest::addColumn<QStringList>("programm");
        QTest::addColumn<QStringList>("hilfe");
        const QStringList hilfe{"&Fehler melden...", "&Wunsch äußern...", "", "&Über Kalvoria"};
        QTest::newRow("everything") << QJsonObject()
                                    << QStringList{"&Einstellungen", "&Dokumente durchsuchen", "&KI-Verschlagwortung",
                                                   "&Update suchen", "", "&Über Kalvoria", "", "&Beenden"}
                                    << hilfe;
        // The about entry of "Hilfe" and "Beenden" need no permission.
        QTest::newRow("no program entries")
            << QJsonObject{{"menu", QJsonObject{{"programm", QJsonObject{{"einstellungen", false},
                                                                          {"update", false},
                                                                          {"ueber", false}}}}},
                           {"tabs", QJsonObject{{"archiv", false}}}}
            << QStringList{"", "", "&Beenden"} << hilfe;
    }

    void menusFollowPermissions()
    {
        QFETCH(QJsonObject, permissions);
        QFETCH(QStringList, programm);
        QFETCH(QStringList, hilfe);
        login_with(permissions);
        auto w = make_window();
        QVERIFY(!w->menuBar()->isNativeMenuBar());
        QMap<QString, QStringList> entries;
        for (QAction* menu : w->menuBar()->actions()) {
            // A separator is an action too and has an empty text, which is where the "" entries of
            // the expected lists come from.
            for (QAction* a : menu->menu()->actions())
                entries[menu->text()] << a->text();
        }
        // The same number in both rows: withheld permissions remove entries from a menu, not the
        // menu itself.
        QCOMPARE(w->menuBar()->actions().size(), 7);
        QCOMPARE(entries.value("&Programm"), programm);
        QCOMPARE(entries.value("&Hilfe"), hilfe);
    }

    void internalMailHasItsMenuEntry_data()
    {
        QTest::addColumn<bool>("granted");
        QTest::newRow("granted") << true;
        QTest::newRow("withheld") << false;
    }

    void internalMailHasItsMenuEntry()
    {
        QFETCH(bool, granted);
        login_with(QJsonObject{{"menu", QJsonObject{{"nachrichten", QJsonObject{{"intern", granted}}}}}});
        int opened = 0;
        QPointer<QWidget> shown;
        // The widget is created without a parent, so no window deletes it and the test has to do
        // it at the end.
        Registry::instance().add(Host::Window, keys::window::kMailSend, [&](QWidget*, const QVariantMap&) {
            ++opened;
            return shown = new QWidget;
        });
        auto w = make_window();
        // Searches the menus for the entry. A match outside "&Nachrichten" sets the pointer back
        // to null, so an entry in the wrong menu fails the row that expects it.
        QAction* entry = nullptr;
        for (QAction* menu : w->menuBar()->actions())
            for (QAction* a : menu->menu()->actions())
                if (a->text() == "&Interne Mail senden")
                    entry = menu->text() == "&Nachrichten" ? a : nullptr;
        QCOMPARE(entry != nullptr, granted);
        if (!entry)
            return;
        entry->trigger();
        QCOMPARE(opened, 1);
        QVERIFY(shown && shown->isVisible());
        delete shown;
    }

    void composeBeforeEmailTabWarns()
    {
        login_with({});
        int dialogs = 0;
        Registry::instance().add(Host::Window, keys::window::kEmailCompose, [&dialogs](QWidget* parent, const QVariantMap&) {
            ++dialogs;
            return new QDialog(parent);
        });
        QStringList warnings;
        // Replaces the general hook to collect the texts. It refers to a local list, so the
        // general one is put back right after the trigger; init() does not do that.
        msg::set_hook([&warnings](const msg::Request& r) {
            warnings << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        auto w = make_window();
        QAction* send = nullptr;
        for (QAction* menu : w->menuBar()->actions())
            for (QAction* a : menu->menu()->actions())
                if (a->text() == "&Nachricht senden")
                    send = a;
        QVERIFY(send);
        send->trigger();
        msg::set_hook([](const msg::Request&) { return QMessageBox::Ok; });
        QCOMPARE(warnings, QStringList{"Hinweis: Email-Client-Tab nicht verfügbar."});
        QCOMPARE(dialogs, 0); // nothing typed in vain
    }

    void appearanceSwitchRebuildsToolbarWithSameGates()
    {
        login_with(QJsonObject{{"toolbar", QJsonObject{{"sms", false}}}});
        auto w = make_window();
        QVERIFY(w->findChild<QToolButton*>("toolbar.contacts"));
        QVERIFY(!w->findChild<QToolButton*>("toolbar.sms"));
        // Leaves text in the field, so that the rebuild can be seen to replace it with an empty
        // one. The field is asked for again afterwards, because the old pointer may no longer be
        // valid.
        w->search_field()->setText("Mus");
        QSignalSpy rebuilt(w.get(), &MainWindow::toolbar_rebuilt);
        appearance::set_override(appearance::Theme::Dark);
        w->check_appearance();
        QCOMPARE(rebuilt.size(), 1);
        // Old buttons may still exist for a moment after the rebuild, as widgets are often deleted
        // through the event loop. Waiting for exactly one makes sure that the old row really goes.
        QTRY_COMPARE(w->findChildren<QToolButton*>("toolbar.contacts").size(), 1); // the old row is gone
        QVERIFY(w->findChildren<QToolButton*>("toolbar.sms").isEmpty());
        QVERIFY(w->search_field()->text().isEmpty());
        QCOMPARE(w->tab_icon_file(0), QString("dashboard.svg"));
        QCOMPARE(w->icon_folder(), QString("dark"));
        // No change, no rebuild.
        w->check_appearance();
        // The theme is the same as at the last check, so nothing may be rebuilt. Otherwise each
        // regular check would empty the search field while someone is typing.
        QCOMPARE(rebuilt.size(), 1);
    }

    void autoScanStartsWithWorkstationSettings()
    {
        login_with({});
        server.on("GET", "settings/system/ws1",
                  Reply::json(QJsonObject{{"autoscan_enabled", true}, {"autoscan_scanner", ""}, {"autoscan_dpi", 600}}));
        std::optional<AutoScanSettings> started;
        int stopped = 0;
        MainWindowSeams seams;
        // Reports a status before it returns. The window's own message about the start is written
        // after that and replaces it, which is why the check below finds "Auto-Scan Service
        // gestartet".
        seams.start_autoscan = [&](MainWindow*, const AutoScanSettings& s, std::function<void(const QString&)> status) {
            started = s;
            status(QStringLiteral(" - [Auto-Scan] Scanner bereit"));
            // The returned function is the window's handle for stopping the service. It has to
            // keep it and call it once on shutdown.
            return std::function<void()>([&stopped] { ++stopped; });
        };
        set_main_window_seams(seams);
        auto w = make_window();
        w->read_workstation_settings();
        QVERIFY(started);
        QCOMPARE(started->scanner, QString());
        QCOMPARE(started->dpi, 600);
        // Neither colour nor poll interval is in the server's answer, so true and 3 seconds are
        // the defaults. The resolution of 600 was sent and is taken over.
        QCOMPARE(started->color, true);
        QCOMPARE(started->poll_interval_s, 3);
        QVERIFY(w->statusBar()->currentMessage().endsWith(" - Auto-Scan Service gestartet"));
        w->sauber_beenden();
        QCOMPARE(stopped, 1);
    }

    void userLabelAndTitle_data()
    {
        QTest::addColumn<QJsonObject>("user");
        QTest::addColumn<QString>("label");
        QTest::newRow("all parts") << QJsonObject{{"title", "Dr."}, {"prename", "Anna"}, {"name", "Berg"}}
                                   << "Dr. Anna Berg";
        // Null, an empty string as in the next row and a missing key are treated alike: the part
        // is left out together with its space, so the label has no gap at the front.
        QTest::newRow("no title") << QJsonObject{{"title", QJsonValue::Null}, {"prename", "Anna"}, {"name", "Berg"}}
                                  << "Anna Berg";
        QTest::newRow("name only") << QJsonObject{{"title", ""}, {"name", "Berg"}} << "Berg";
    }

    void userLabelAndTitle()
    {
        QFETCH(QJsonObject, user);
        QFETCH(QString, label);
        QCOMPARE(MainWindow::user_label_for(user), label);
    }

    void findMainWindowFromChild()
    {
        login_with({});
        auto w = make_window();
        auto* child = new QWidget(w->tab_widget());
        // The result is a pointer to the interface. The cast compares like with like, since with
        // several base classes the address of the interface can differ from that of the window.
        QCOMPARE(find_main_window(child), static_cast<MainWindowApi*>(w.get()));
        QWidget loose;
        QVERIFY(!find_main_window(&loose));
    }

    void singlePatientWindow()
    {
        login_with({});
        QStringList created;
        QPointer<FakePatientWindow> last;
        // Called only when no patient window is showing. The number is then in the arguments,
        // while a window on screen gets the next one through open_new().
        Registry::instance().add(Host::Window, keys::window::kPatShow, [&](QWidget*, const QVariantMap& args) {
            created << args.value("patnum").toString();
            last = new FakePatientWindow;
            return last.data();
        });
        auto w = make_window();
        w->open_patient("11");
        QVERIFY(last && last->isVisible());
        w->open_patient("12"); // the shown window gets the next patient
        // Still one window: patient 12 went to the existing one and the factory was not asked
        // again.
        QCOMPARE(created, QStringList{"11"});
        QCOMPARE(last->opened, QStringList{"12"});
        last->hide(); // closed by the user: a new one next time
        w->open_patient("13");
        QCOMPARE(created, (QStringList{"11", "13"}));
        QTRY_VERIFY(last);
        delete last.data();
    }

    void currentPatientFromTab()
    {
        login_with({});
        auto w = make_window();
        QVERIFY(!w->get_current_patient()); // no Patient tab yet
        register_tab("patient");
        w->tab_widget()->setCurrentIndex(1);
        QVERIFY(!w->get_current_patient()); // no patient in it
        server.on("GET", "patientnum/12", Reply::json(QJsonObject{{"patnum", 12}, {"name", "Muster"}}));
        server.on("GET", "patientnum/13", Reply::json(QJsonObject{}));
        // FakeTab declares no such property, so this adds a dynamic one. It is enough here because
        // the window reads the number by property name.
        tabs["patient"]->setProperty("patnum", "12");
        const auto record = w->get_current_patient();
        QVERIFY(record);
        QCOMPARE(record->value("name").toString(), QString("Muster"));
        tabs["patient"]->setProperty("patnum", "13");
        // The server answers this number with an empty object. That counts as no patient, not as a
        // patient without data.
        QVERIFY(!w->get_current_patient());
    }

    void closeEventRunsShutdown()
    {
        login_with({});
        register_tab("email");
        auto w = make_window();
        w->tab_widget()->setCurrentIndex(5);
        // Qt sends the close event to a widget that was never shown as well, so the shutdown can
        // be tested without putting the window on the screen.
        QVERIFY(w->close());
        QVERIFY(w->shut_down());
        QCOMPARE(tabs["email"]->calls, QStringList{"sauber_beenden"});
        // A title bar without a close button.
        QVERIFY(!(w->windowFlags() & Qt::WindowCloseButtonHint));
    }

    // Closing a window can delete others (its own dialogs are top-level
    // windows too); the main window's close must not touch them afterwards.
    void closeClosesWindowsThatDeleteOthers()
    {
        login_with({});
        auto w = make_window();
        // Closing this widget deletes it, and with it the dialog, which is its child but also a
        // top-level window. If the main window walks through a list of windows collected
        // beforehand, the later entry may be gone when its turn comes.
        auto* other = new QWidget;
        other->setAttribute(Qt::WA_DeleteOnClose);
        auto* dialog = new QDialog(other);
        QPointer<QWidget> other_alive = other;
        QPointer<QDialog> dialog_alive = dialog;
        w->show();
        other->show();
        dialog->show();
        QVERIFY(w->close());
        // No event loop runs here, so a delete requested on closing would stay in the queue. This
        // carries out the pending ones and makes the pointers below meaningful.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!other_alive);
        QVERIFY(!dialog_alive);
    }

    void contractCallsOnlyExactMembers()
    {
        FakeTab tab;
        QVERIFY(contract::call(&tab, "refresh_all_widgets(bool)", true));
        QVERIFY(!contract::call(&tab, "refresh_all_widgets(bool)", 1));      // int is not bool
        QVERIFY(!contract::call(&tab, "refresh_all_widgets(bool)"));         // too few arguments
        QVERIFY(!contract::call(&tab, "open_new(QString)", QString("1")));   // not offered
        QString wrong;
        QVERIFY(!contract::call_r(&tab, "current_account()", &wrong));       // other return type
        QJsonObject account;
        QVERIFY(contract::call_r(&tab, "current_account()", &account));
        // Exactly one entry: the refused calls did not reach the tab, not even with a converted
        // argument.
        QCOMPARE(tab.calls, QStringList{"refresh_all_widgets:1"});
    }

    void cleanupTestCase()
    {
        // Gives readings still running up to five seconds to end before the factories and seams
        // are taken away from under them.
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        Registry::instance().clear();
        set_main_window_seams({});
    }
};

// Supplies main() with an application object and runs the slots above. The .moc file has to be
// included at the end because the classes with Q_OBJECT are defined in this source file and not in
// a header.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
