// The session of the assembled client against the demo practice: after an
// outage whose card was closed with Escape the status bar tells the return;
// after a silent renewal the views read again without a click; a re-login
// as another person builds the window anew for them, with nothing of the
// one before left on screen.

#include "tests/app/road/road_fixture.h"
#include "tests/support/held_port.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/biometric.h"
#include "core/session/connection_monitor.h"
#include "core/session/login_dialog.h"
#include "core/session/session.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <thread>

using namespace quendal;

class TestRoadSession : public road::RoadFixture {
    Q_OBJECT

    QStringList status_messages;

    // The window this test holds follows its replacement for another user.
    void follow(MainWindow* w)
    {
        connect(w->statusBar(), &QStatusBar::messageChanged, this,
                [this](const QString& m) { if (!m.isEmpty()) status_messages << m; });
        connect(w, &MainWindow::replaced, this, [this](MainWindow* next) {
            window = next;
            follow(next);
        });
    }

    int index_of(const QStringList& list, const QString& suffix, int from = 0)
    {
        for (int i = from; i < list.size(); ++i)
            if (list.at(i).endsWith(suffix))
                return i;
        return -1;
    }

    QStringList menu_entries(const QString& menu_text)
    {
        QStringList out;
        for (QAction* menu : window->menuBar()->actions())
            if (menu->text() == menu_text)
                for (QAction* a : menu->menu()->actions())
                    out << a->text();
        return out;
    }

    QStringList tab_titles()
    {
        QStringList out;
        for (int i = 0; i < window->tab_widget()->count(); ++i)
            out << window->tab_widget()->tabText(i);
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        set_interval_override("connection.FIRST_DELAY", 100);
        set_interval_override("connection.CHECK_INTERVAL", 100);
        set_interval_override("connection.PROBE_TIMEOUT", 2000);
        set_interval_override("connection.RESTORED_TICK", 20);
        // The dashboard reads only when asked, so a read after the renewal is its reload.
        set_interval_override("dashboard.REFRESH_INTERVAL", 3600 * 1000);
        biometric::set_availability_override(false);
        start();
        // As the start-up does before its login.
        session::install_session_handling();
        session::set_exit_handler([](int code) { qWarning() << "the program would end with" << code; });
        follow(window);
    }

    void cleanupTestCase()
    {
        session::reset_for_tests();
        biometric::set_availability_override(std::nullopt);
        stop();
    }

    // The connection card closed with Escape, then the server back: the
    // status bar says so, and the notice comes as after a visible card.
    void escapeThenServerBack()
    {
        QVERIFY(demo.waitForRequestsTo("GET", "/", 1, 10000)); // the monitor's first probe
        const QString base = config::base_url();
        const test::HeldPort closed; // nothing listens: a connection to it is refused
        QVERIFY(closed.port() > 0);
        status_messages.clear();
        config::update_config({{"base_url", QStringLiteral("http://127.0.0.1:%1/").arg(closed.port())}});
        QTRY_VERIFY_WITH_TIMEOUT(road::top_level<connection::ConnectionDialog>(), 15000);
        QVERIFY2(index_of(status_messages, " - Serververbindung unterbrochen!") >= 0,
                 qPrintable(status_messages.join(" | ")));
        QTest::keyClick(road::top_level<connection::ConnectionDialog>(), Qt::Key_Escape);
        QTRY_VERIFY(!road::top_level<connection::ConnectionDialog>());

        const int lost = index_of(status_messages, " - Serververbindung unterbrochen!");
        config::update_config({{"base_url", base}});
        QTRY_VERIFY_WITH_TIMEOUT(index_of(status_messages, " - Serververbindung wiederhergestellt.", lost + 1) > lost,
                                 15000);
        QTRY_VERIFY(!road::top_level<connection::ConnectionRestoredDialog>());
    }

    // The token runs out; the next request renews the session silently, and
    // the dashboard reads its tasks again without "Aktualisieren".
    void silentRenewalReloadsViews()
    {
        show_tab(keys::tab::kDashboard);
        QTRY_VERIFY(window->tab_object(keys::tab::kDashboard));
        config::set_session_credentials("arzt", "pw");
        demo.expireTokens();
        const int logins = demo.requestsTo("POST", "/login").size();
        const int task_reads = demo.requestsTo("GET", "/tasks/all").size();

        QJsonValue answer;
        std::thread worker([&answer] { answer = servcon::get_jsondata("patientnum", "1001"); });
        worker.join();
        QVERIFY(!answer.toObject().isEmpty());
        QCOMPARE(demo.requestsTo("POST", "/login").size(), logins + 1);
        QTRY_VERIFY_WITH_TIMEOUT(demo.requestsTo("GET", "/tasks/all").size() > task_reads, 10000);
    }

    // The server forgot the session; on the re-login dialog someone else logs
    // in. The window is built anew for them: their name, their menus and
    // tabs, every tab read anew; the request that met the 401 is not sent
    // again in the new person's name.
    void anotherPersonOnTheRelogin()
    {
        // krueger may not see the settings nor the calendar.
        demo.on("GET", "settings/permissions/me", [this](const test::RecordedRequest& req) {
                const QString who = demo.authorizedUser(req);
                QJsonObject tree;
                if (who == "krueger")
                    tree = QJsonObject{{"menu", QJsonObject{{"programm", QJsonObject{{"einstellungen", false}}}}},
                                       {"tabs", QJsonObject{{"kalender", false}}}};
                return test::Reply::json(QJsonObject{{"username", who}, {"permissions", tree}});
            })
            .requireAuth();
        show_tab(keys::tab::kDashboard);
        QTRY_VERIFY(window->tab_object(keys::tab::kDashboard));
        QPointer<MainWindow> first(window);
        QPointer<QWidget> first_dashboard(window->tab_object(keys::tab::kDashboard));
        QCOMPARE(window->user_label_text(), QStringLiteral("Dr. med. Thomas Berger"));
        QVERIFY(menu_entries("&Programm").contains("&Einstellungen"));
        QVERIFY(tab_titles().contains("Kalender"));

        // No silent renewal: the credentials the server knew are gone.
        config::set_session_credentials(QString(), QString());
        demo.expireTokens();
        int filled = 0;
        QTimer user;
        user.setInterval(20);
        connect(&user, &QTimer::timeout, this, [&] {
            auto* login = road::top_level<Login>();
            if (!login || filled || login->signing_in())
                return;
            ++filled;
            login->username_edit()->setText("krueger");
            login->password_edit()->setText("pw");
            login->remember_box()->setChecked(false);
            login->login_button()->click();
        });
        user.start();
        const int reads_before = demo.requestsTo("GET", "/patientnum/1002").size();
        std::atomic<bool> done{false};
        QJsonValue answer;
        std::thread worker([&] {
            answer = servcon::get_jsondata("patientnum", "1002");
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
        worker.join();
        user.stop();
        QCOMPARE(filled, 1);
        QVERIFY(answer.toObject().isEmpty());
        QCOMPARE(demo.requestsTo("GET", "/patientnum/1002").size(), reads_before + 1);

        QTRY_VERIFY_WITH_TIMEOUT(window != first.data() && window, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!first, 10000);
        QVERIFY(!first_dashboard);
        QVERIFY(window->isVisible());
        QCOMPARE(config::user().value("username").toString(), QStringLiteral("krueger"));
        QCOMPARE(window->user_label_text(), QStringLiteral("Dr. med. Sabine Krüger"));
        QVERIFY(!menu_entries("&Programm").contains("&Einstellungen"));
        QVERIFY(!tab_titles().contains("Kalender"));
        QTRY_VERIFY_WITH_TIMEOUT(window->tab_object(keys::tab::kDashboard), 10000);
        // Nothing of the one before on screen: one main window, no other window.
        QStringList shown;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w != window)
                shown << w->metaObject()->className() + QStringLiteral(" ") + w->windowTitle();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(", ")));

        // The status bar service speaks through the new window.
        using StatusSink = std::function<void(const QString&)>;
        auto sink = Registry::instance().service<StatusSink>(keys::service::kStatusMessage);
        QVERIFY(sink);
        (*sink)(QStringLiteral("Probe"));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Probe"));
    }
};

QTEST_MAIN(TestRoadSession)
#include "test_road_session.moc"
