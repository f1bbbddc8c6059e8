// Roads of the client's start and end against the demo: closing the main
// window ends the rest, a workstation's start through the assembled start-up,
// and a practice's first run.

#include "tests/app/road/road_fixture.h"

#include "administration/remote_access/remote_access_widget.h"
#include "administration/settings/settings_dialog.h"
#include "administration/setup_wizard/setup_wizard.h"
#include "administration/workstation/workstation_pages.h"
#include "app/wiring.h"
#include "archive/viewer/fileviewer.h"
#include "communication/compose/email_compose_dialog.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/crash.h"
#include "core/registry.h"
#include "core/session/config.h"
#include "core/session/login_dialog.h"
#include "core/shell/mainwindow.h"
#include "core/startup/startup.h"
#include "core/ui/dialogs.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demo_workstation.h"
#include "tools/demo_server/demodata.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QToolButton>
#include <memory>

using namespace quendal;

namespace {
using road::top_level;
using road::warn_on_messages;
}  // namespace

class TestRoadStartup : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // Closing the main window from the window manager ends the whole client:
    // the patient window and the viewer close, the viewer's copy for a mail
    // is gone.
    void closingTheMainWindowClosesTheRest()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget
                                     && patient->container(0)->patwidget->table()->rowCount() > 0,
                                 5000);
        patient->container(0)->patwidget->cell_clicked(0, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() == 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        // The compose dialog is left with "Abbrechen": the copy stays behind it.
        QTimer closer;
        bool copy_while_open = false;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* compose = top_level<EmailComposeDialog>(); compose && compose->isVisible()) {
                copy_while_open = viewer->temp_files().size() == 1 && QFile::exists(viewer->temp_files().first());
                compose->cancel_button()->click();
            }
        });
        closer.start(50);
        tab->button("mail")->click();
        closer.stop();
        QVERIFY(copy_while_open);
        QCOMPARE(viewer->temp_files().size(), 1);
        const QString copy = viewer->temp_files().first();
        QVERIFY(QFile::exists(copy));
        road::close_top_levels([](QWidget* w) { return w->objectName() == QLatin1String(kPlaceholderName); });

        window->close();
        QVERIFY(!patient->isVisible());
        QVERIFY(!viewer->isVisible());
        QVERIFY(!QFile::exists(copy));
    }

    // A start through the assembled start-up against the demo: this
    // workstation's record lacks its scan folder, so the settings dialog
    // opens at "Lokal"; the paths saved end it accepted, the records are
    // read again and the main window opens. There "Server" → "Verbindung
    // testen" finds the demo as the practice server.
    void workstationStartupRoad()
    {
        QTest::qWait(50); // the closed main window's quit has passed
        const QString uuid = wsuuid::p();
        QVERIFY(!uuid.isEmpty());
        QJsonObject station = servcon::get_jsondata("settings/system", encode_segment(uuid)).toObject();
        station.remove("scanpath");
        station.insert("autoscan_enabled", false);
        demo::addWorkstationRoutes(demo, station);
        servcon::invalidate_cache("settings/system");
        const QString scan = data.filePath("scan-road");
        QVERIFY(QDir().mkpath(scan));
        const QByteArray port_before = qgetenv("QUENDAL_SERVER_PORT");
        qputenv("QUENDAL_SERVER_PORT", QByteArray::number(demo.port()));

        StartupSteps steps = app::startup_steps(qApp);
        steps.fetch_release = {};
        steps.offer_update = {};
        const QString base = demo.baseUrl();
        steps.discover = [base] { return QStringList{base}; };
        steps.login = [] { return true; };
        steps.load_preferences = {};
        steps.apply_language = {};
        steps.cleanup_after_update = {};
        steps.renew_certificate = {};
        QStringList failures, cards;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&cards](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d))
                cards << card->title_text() + ": " + card->message_text();
            return QDialog::Accepted;
        });
        QString first_page;
        int dialogs_shown = 0;
        QTimer driver;
        driver.setInterval(50);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            CustomDialog* dialog = top_level<CustomDialog>();
            if (!dialog || dialog->property("road_driven").toBool())
                return;
            dialog->setProperty("road_driven", true);
            if (++dialogs_shown > 1) {
                dialog->reject(); // asked again: the save did not complete the record
                return;
            }
            auto* page = qobject_cast<WorkstationPage*>(dialog->current_page());
            first_page = page ? "lokal" : "other";
            if (!check(page, "workstation page first")
                || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded")) {
                dialog->reject();
                return;
            }
            check(page->field("bdtpath")->text() == data.filePath("bdt"), "stored BDT folder shown");
            page->field("scanpath")->setText(scan);
            page->lokalupdate();
        });
        driver.start();

        bool main_window_shown = false;
        QString connection_test;
        steps.run_event_loop = [&] {
            driver.stop();
            auto* shown = top_level<MainWindow>();
            main_window_shown = shown && shown != window;
            const QJsonObject stored = servcon::get_jsondata("settings/system", encode_segment(uuid)).toObject();
            check(stored.value("scanpath").toString() == scan, "scan folder kept by the demo");

            CustomDialog settings;
            settings.menu_button("server")->click();
            auto* server = qobject_cast<ServerPage*>(settings.built("server"));
            if (!check(server, "server page"))
                return 0;
            server->address("local")->setText("127.0.0.1");
            QSignalSpy done(server, &ServerPage::test_finished);
            server->test_button("local")->click();
            check(done.wait(10000), "connection tested");
            connection_test = server->status("local")->text();
            RemoteAccessWidget* remote = server->remote_access();
            if (check(remote, "remote access") && check(QTest::qWaitFor([remote] { return !remote->busy(); }, 10000), "refreshed")) {
                check(remote->status_label()->text().endsWith("Dieses Gerät ist nicht registriert."), "remote status");
                check(remote->table()->rowCount() >= 2, "demo devices");
            }
            return 0;
        };
        {
            Startup startup(qApp, steps);
            QCOMPARE(startup.run(), 0);
        }
        dialogs::set_modal_hook({});
        if (port_before.isNull())
            qunsetenv("QUENDAL_SERVER_PORT");
        else
            qputenv("QUENDAL_SERVER_PORT", port_before);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(dialogs_shown, 1);
        QCOMPARE(first_page, QString("lokal"));
        QVERIFY(cards.isEmpty());
        QVERIFY(main_window_shown);
        QCOMPARE(connection_test, QString("Verbindung erfolgreich! Kalvoria-Server gefunden."));
    }

    // A practice without users: the login dialog opens the setup wizard,
    // the first administrator is created and logs in. After the main
    // window's end, so its polls never meet the practice without users.
    void firstRunSetupRoad()
    {
        test::FakeServer fresh;
        QTemporaryDir fresh_data;
        QString error;
        QVERIFY2(demo::seedDemoServer(fresh, {fresh_data.path(), "pw", true}, &error), qPrintable(error));
        QVERIFY(fresh.start());
        config::update_config({{"base_url", fresh.baseUrl()}});
        // The tabs built without parent still poll the server they find in
        // the configuration; a token of the new server keeps them answered.
        // (The wizard's requests without a token are the unit tests'.)
        config::set_access_token(fresh.issueToken("vorher"));
        QStringList infos, messages, failures;
        bool driven = false;
        msg::set_hook([&](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* m = qobject_cast<LoginMessage*>(d)) {
                messages << m->heading()->text() + ": " + m->text_label()->text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        // The wizard runs its own loop: this timer fills it from inside.
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&] {
            auto* wizard = top_level<SetupWizard>();
            if (!wizard || driven)
                return;
            driven = true;
            wizard->choice_button(0)->click();
            wizard->field("username")->setText("praxischefin");
            wizard->field("email")->setText("chefin@praxis-stadtpark.de");
            wizard->field("password")->setText("Erster-Start-2026");
            wizard->field("confirm")->setText("Erster-Start-2026");
            wizard->field("title")->setText("Dr. med.");
            wizard->field("name")->setText("Lindner");
            wizard->field("prename")->setText("Eva");
            wizard->action_button()->click();
        });
        driver.start(50);
        auto* login = new Login;
        login->show();
        QTRY_VERIFY_WITH_TIMEOUT(driven, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000);
        driver.stop();
        QVERIFY(!top_level<SetupWizard>());
        login->username_edit()->setText("praxischefin");
        login->password_edit()->setText("Erster-Start-2026");
        login->remember_box()->setChecked(false);
        login->login_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(login->result(), int(QDialog::Accepted), 10000);
        delete login;
        dialogs::set_modal_hook({});
        warn_on_messages();
        QCOMPARE(infos, QStringList{"Erfolg: Administrator-Account 'praxischefin' wurde erfolgreich erstellt!\n\n"
                                    "Sie können sich jetzt anmelden."});
        QCOMPARE(messages,
                 QStringList{"Erfolg: Administrator-Account erstellt!\nBitte melden Sie sich jetzt an."});
        QCOMPARE(config::user().value("username").toString(), QString("praxischefin"));
        QCOMPARE(config::user().value("role").toString(), QString("admin"));
        const QJsonValue setup = servcon::get_jsondata_long("system/setup-required").value_or(QJsonValue());
        QCOMPARE(setup.toObject().value("setup_required").toBool(true), false);
        const test::RecordedRequest reg = fresh.requestsTo("POST", "/register/").value(0);
        QVERIFY(reg.jsonObject().value("title") == QJsonValue("Dr. med."));
        config::update_config({{"base_url", demo.baseUrl()}});
        login_as("arzt");
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        QStringList errors = logged_errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadStartup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_startup.moc"
