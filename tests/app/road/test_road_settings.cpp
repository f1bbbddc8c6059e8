// Roads of the administration over the assembled client against the demo:
// updates, the settings pages of practice, users, access log, status, colour
// tags and backup, bug and crash reports.

#include "tests/app/road/road_fixture.h"

#include "administration/accesslog/access_log_page.h"
#include "administration/backup/backup_page.h"
#include "administration/bugreport/bug_report_dialog.h"
#include "administration/colortags/color_tags_page.h"
#include "administration/healthcheck/health_check_page.h"
#include "administration/permissions/permissions_page.h"
#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/update/update_platform.h"
#include "administration/update_ui/update_dialog.h"
#include "administration/update_ui/update_manager_page.h"
#include "administration/usergroups/usergroups_page.h"
#include "administration/users/admin_tab.h"
#include "app/wiring.h"
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/crash.h"
#include "core/session/config.h"
#include "core/session/login_dialog.h"
#include "core/session/user_prefs.h"
#include "core/startup/startup.h"
#include "core/ui/dialogs.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_backup.h"
#include "tools/demo_server/demo_update.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace quendal;

namespace {
using road::menu_action;
using road::top_level;
using road::wait_top_level;
using road::warn_on_messages;
}  // namespace

// Drives the administration dialogs of the client against the demo server and compares what the
// dialogs show with what the demo received. Menu entries open modal dialogs whose loop blocks
// trigger(), so a test first queues a timer that works the dialog from inside that loop and then
// closes it. A QVERIFY in such a lambda would leave just the lambda, so results go into local
// variables and are asserted once trigger() has returned. Hooks for messages, dialogs, files and
// colours play the user. Qt Test runs the slots in declaration order over one shared fixture, and
// later tests build on what earlier ones left.
class TestRoadSettings : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test, not before each one. The demo and the window
    // therefore live through the whole class, and a renamed practice, a filed report or a created
    // tag is still there for the tests that follow.
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // The start-up's update check against the demo's update server: signed
    // with the demo's key when the client trusts it, else the version file.
    void updateCheckRoad()
    {
        // An override with a list and one with std::nullopt mean different things. The demo's key
        // makes a client that trusts the demo, an empty list further down makes a client with no
        // key, and std::nullopt at the end takes the override back.
        update::set_update_bases_override(QStringList{demo.url("quendal")});
        update::set_public_keys_override(QStringList{demo::demoUpdatePublicKey()});
        // The same steps object serves both halves of the test. Its fetch_release gives a signed
        // release here and an unsigned one after the keys are replaced, so the overrides have to
        // be looked up at the call and not when the steps are put together.
        const StartupSteps steps = app::startup_steps(qApp);
        std::optional<QJsonObject> found = steps.fetch_release();
        QVERIFY(found);
        const update::Release signed_release = update::Release::from_json(*found);
        QVERIFY(signed_release.is_signed);
        QCOMPARE(signed_release.version, QStringLiteral("2.2.0"));
        // The package is optional in a release. It is dereferenced for the download below, so its
        // presence is asserted first.
        QVERIFY(signed_release.zip);

        // The decision asks the demo's practice server, and the package
        // downloads and stages as a verified bundle.
        const update::Decision d = update::check(QStringLiteral("2.1.1"), demo.baseUrl(), signed_release);
        // The offer rests on 2.2.0 being newer than the 2.1.1 passed in as the running version.
        // The server's version is optional too; value_or turns a missing answer into an empty
        // string, which then fails the comparison with 3.0.0 as an ordinary test failure.
        QVERIFY(d.offer);
        QCOMPARE(d.server.version.value_or(""), QStringLiteral("3.0.0"));
        // One temporary directory holds both the download cache and the pretended installation,
        // and its destructor removes them together at the end of the test.
        QTemporaryDir cache;
        const QString zip = update::download(*signed_release.zip, cache.filePath("updates"));
        // A minimal installation: a bundle directory with nothing but an Info.plist naming the
        // bundle identifier. It carries no signature, so staging can get as far as comparing the
        // signers and has to stop there.
        const QString current = cache.filePath("Programme/Quendal.app");
        QDir().mkpath(current + "/Contents");
        QFile plist(current + "/Contents/Info.plist");
        QVERIFY(plist.open(QIODevice::WriteOnly));
        plist.write("<plist><dict><key>CFBundleIdentifier</key><string>de.kalvoria.client</string></dict></plist>");
        plist.close();
        // stage_app has to throw; if it returns, QFAIL ends the test. The first 20 characters of
        // the message, "Das Update ist von e", are compared, because the full text goes on with
        // details in parentheses. The expected text goes through tr as well, so the comparison
        // follows the active language.
        try {
            update::stage_app(zip, signed_release, current);
            QFAIL("the running bundle here is not signed");
        } catch (const update::UpdateError& e) {
            // Everything up to the signer check passed.
            QVERIFY2(e.message().startsWith(quendal::tr("Das Update ist von einem anderen Entwickler signiert (").left(20)),
                     qPrintable(e.message()));
        }

        // The second half: the same server, but a client without keys. The version is still 2.2.0,
        // yet the release no longer counts as signed.
        update::set_public_keys_override(QStringList{});
        found = steps.fetch_release();
        QVERIFY(found);
        const update::Release older = update::Release::from_json(*found);
        QVERIFY(!older.is_signed);
        QCOMPARE(older.version, QStringLiteral("2.2.0"));
        // The log tells why the unsigned road was taken: the manifest was there, but the client
        // had no key for it. Without this check a manifest that failed to load would look the same
        // in the release object.
        QFile log(update::log_path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("Manifest vorhanden, aber keine Schlüssel im Client: nur DMG-Weg"));
        update::set_public_keys_override(std::nullopt);
        update::set_update_bases_override(std::nullopt);
    }

    // "&Update suchen": without the demo's key only the older road is seen,
    // which this system cannot install; with it and a signed bundle as the
    // running program the demo's package downloads, stages, and "Ja" starts
    // the helper and ends the program for the update.
    void updateDialogRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&Update suchen"));
        QVERIFY(entry);
        update::set_update_bases_override(QStringList{demo.url("quendal")});
        update::set_public_keys_override(QStringList{});
        QStringList failures, seen, asked;
        // Records a failed step by name and hands the condition back, so one call is both the
        // report and the guard in an if. The names are joined after trigger() has returned, which
        // shows the failed steps of a run together.
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        QString helper_args;
        int closes = 0, quits = 0;
        // Replaces the three ways in which an update ends the program. An exit at start-up does
        // not belong to this road and counts as a failure; closing the windows is counted and
        // agreed to with true; quitting is just counted, so the test process lives on to check the
        // result.
        update::set_ending_override(update::Ending{[&failures](int) { failures << "exit at start-up"; },
                                                   [&closes](QWidget*) {
                                                       ++closes;
                                                       return true;
                                                   },
                                                   [&quits] { ++quits; }});
        // Questions are agreed to and other messages acknowledged. The titles of both kinds are
        // kept, so an unexpected notice would show up in the final comparison of asked.
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Captured by reference in the handler below, which serves both passes: false just reads
        // the card and closes the dialog, true also presses the install button.
        bool install = false;
        // The main window runs the dialog itself: it is handled from inside its loop.
        const auto handle = [&] {
            auto* u = wait_top_level<update::UpdateCheck>();
            if (!check(u, "update dialog"))
                return;
            // The card appears after the update check has answered, hence the wait. If it does not
            // come, the dialog must still be rejected, or trigger() would go on waiting in its
            // loop and the test would hang instead of failing.
            if (!check(QTest::qWaitFor([u] { return u->card_shown(); }, 20000), "card")) {
                u->reject();
                return;
            }
            seen << u->title_label()->text();
            // The label can be missing. The first pass expects a title and a message; the second
            // expects the title followed directly by the button's text, so there must be no
            // message label then.
            if (u->message_label())
                seen << u->message_label()->text();
            if (install && check(u->main_button(), "install button")) {
                seen << u->main_button()->text();
                u->main_button()->click();
                // Download, staging and the start of the helper follow the click while this wait
                // keeps events running. It waits for the quit callback because that is the point
                // at which the program would end.
                check(QTest::qWaitFor([&quits] { return quits > 0; }, 30000), "ending");
            }
            // After an installation the dialog may have closed already. If it is still open it has
            // to be rejected here so that trigger() returns.
            if (u->isVisible())
                u->reject();
        };
        QTimer::singleShot(0, this, handle);
        entry->trigger();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(seen, (QStringList{"Update noch nicht möglich",
                                    "Version 2.2.0 ist verfügbar, kann hier aber nicht automatisch installiert werden "
                                    "(Kein signiertes Update-Paket)."}));

        // The running program inside a bundle signed by a trusted key.
        QTemporaryDir root;
        const QString app = root.filePath("Programme/Quendal.app");
        QVERIFY(road::write_bundle(app));
        // A second key pair, made for this run, signs the pretended running program; sign_bundle
        // reports success with an empty string. Both public keys are trusted next: the demo's for
        // the downloaded release, this one for the bundle being replaced.
        const update::signing::KeyPair own = update::signing::generate_key();
        QCOMPARE(update::signing::sign_bundle(app, own.private_pem), QString());
        update::set_public_keys_override(QStringList{demo::demoUpdatePublicKey(), own.public_b64});
        // Starts from the real platform and changes just what the road needs: the Linux tools, an
        // executable inside the signed bundle, a location that always counts as writable, and a
        // shell path that leads to the recording script below.
        update::Platform p = update::platform();
        p.tools = update::ToolSet::Linux;
        p.executable = app + "/Contents/MacOS/Quendal";
        p.writable = [](const QString&) { return true; };
        const QString recorded = root.filePath("helper-args");
        p.paths.bash = root.filePath("bash");
        QFile fake(p.paths.bash);
        // The script stands in for the shell that would run the helper. It writes its arguments
        // one to a line, so the test can read which paths the client passed on without anything
        // being replaced.
        QVERIFY(fake.open(QIODevice::WriteOnly));
        // Written whole, then moved: the test may look between the shell's
        // opening of the file and printf's writing into it.
        fake.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded.toUtf8() + ".part' && mv '" + recorded.toUtf8()
                   + ".part' '" + recorded.toUtf8() + "'\n");
        // Closing comes before the start for two reasons: it flushes the script to disk, and Linux
        // refuses to execute a file that is still open for writing.
        fake.close();
        // The hexadecimal value is Qt's notation, not the octal one of chmod: read, write and
        // execute for the owner and for the current user. Without the execute bit the script could
        // not be started.
        fake.setPermissions(QFile::Permissions(0x7700));
        update::set_platform_override(p);
        // Puts the update cache below the temporary directory, which is what lets the test check
        // the staged path by its prefix later on. It is unset again after the second pass.
        qputenv("KALVORIA_UPDATE_CACHE", QFile::encodeName(root.filePath("cache")));
        // Just the list of seen texts starts anew. The asked list keeps running over both passes,
        // so the single title expected at the end also proves that the first pass asked nothing.
        seen.clear();
        install = true;
        QTimer::singleShot(0, this, handle);
        entry->trigger();
        // The hook and the overrides go back before the assertions, because a failed assertion
        // returns at once and would leave them in place for the following tests.
        warn_on_messages();
        update::set_ending_override(std::nullopt);
        update::set_platform_override(std::nullopt);
        update::set_public_keys_override(std::nullopt);
        update::set_update_bases_override(std::nullopt);
        qunsetenv("KALVORIA_UPDATE_CACHE");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(seen, (QStringList{"Update verfügbar!", "Installieren und neu starten"}));
        QCOMPARE(asked, QStringList{"Update installieren"});
        // The helper is a process of its own and may write its file after the quit callback has
        // run, so its appearance is waited for.
        QTRY_VERIFY(QFile::exists(recorded));
        QFile args(recorded);
        QVERIFY(args.open(QIODevice::ReadOnly));
        // Each argument ended with a newline, which leaves an empty part after the last one;
        // SkipEmptyParts drops it. The size is asserted before indexing: entry 2 is the freshly
        // staged directory, entry 3 the bundle it is to replace.
        const QStringList helper = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(helper.size() >= 5, qPrintable(helper.join('|')));
        QVERIFY(helper.at(2).startsWith(root.filePath("cache/neu-")));
        QCOMPARE(helper.at(3), app);
        QCOMPARE(closes, 1);
        QCOMPARE(quits, 1);
    }

    // As administrator: "Updates" → "Nur Neustart": the demo's run advances
    // per poll, the page ends with "Update erfolgreich!" and clears the run.
    void settingsServerUpdateRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        // The page polls the demo, and the demo's run moves on with each poll. A short interval
        // lets the whole run pass well within the wait for its end.
        set_interval_override("update.server_poll", 20);
        QStringList failures, cards, log;
        QString status, version;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        // Just the question titled "Server Update" gets a yes. Any other question is declined, so
        // an additional one cannot be agreed to unnoticed.
        msg::set_hook([](const msg::Request& r) {
            return r.title == QLatin1String("Server Update") ? QMessageBox::Yes : QMessageBox::No;
        });
        // Result cards are recorded as "title: text" and accepted; any other dialog that arrives
        // here is rejected. The settings dialog itself is reached as a top-level window from the
        // timer below.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            if (check(dialog->menu_button("updates"), "Updates entry")) {
                dialog->menu_button("updates")->click();
                // The page is asked for after the click on its menu entry. qobject_cast gives null
                // both for a missing page and for one of another type, and check records either as
                // the same failure.
                auto* page = qobject_cast<UpdateManagerUI*>(dialog->built("updates"));
                if (check(page, "updates page")
                    && check(QTest::qWaitFor([page] { return page->version_label()->text() != "Lade Server-Version..."; }, 10000),
                             "server version")) {
                    version = page->version_label()->text();
                    // Entry 2 of the box is the restart without an update. The body of the
                    // recorded request confirms it further down: update_type is "restart" and
                    // there is no other field.
                    page->type_box()->setCurrentIndex(2);
                    // The spy has to exist before the click, since it records just what is emitted
                    // after its construction. The same order holds for the other spies in these
                    // tests.
                    QSignalSpy finished(page, &UpdateManagerUI::update_finished);
                    page->start_button()->click();
                    check(finished.wait(20000), "update finished");
                    // The texts are copied out while the dialog is still open, because the page
                    // belongs to it and must not be read once the dialog has ended.
                    status = page->status_label()->text();
                    log = page->log_box()->toPlainText().split('\n');
                }
            }
            dialog->reject();
        });
        entry->trigger();
        // The hook holds references to this function's local lists, so it has to be emptied before
        // the function returns; a later dialog would otherwise write into lists that no longer
        // exist.
        dialogs::set_modal_hook({});
        warn_on_messages();
        // Back to the doctor before the first assertion, so that a failure here does not leave the
        // following tests running as administrator.
        login_as("arzt");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(version, QStringLiteral("Server-Version: 3.0.0"));
        QCOMPARE(status, QStringLiteral("Update erfolgreich!"));
        QVERIFY2(log.contains("Dienste werden neu gestartet"), qPrintable(log.join('|')));
        QCOMPARE(log.last(), QStringLiteral("✓ Server erfolgreich aktualisiert! Version: 3.0.0"));
        QCOMPARE(cards, QStringList{"Erfolg: Server erfolgreich aktualisiert! Version: 3.0.0"});
        QCOMPARE(demo.requestsTo("POST", "/admin/server-update").first().json.object(),
                 (QJsonObject{{"update_type", "restart"}}));
        // The clearing request can reach the demo after the page has reported its end, so it is
        // waited for. Exactly one is expected.
        QTRY_COMPARE(demo.requestsTo("POST", "/admin/server-update/clear").size(), 1);
    }

    // As administrator the practice page saves a new name and ends the
    // dialog, and the next dialog shows it; as doctor the user page's own
    // bubble colour reaches the demo's preferences.
    void settingsPracticeAndUserRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures, names;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        // Runs `drive` on the dialog the menu entry opens; rejects it unless it ended itself.
        const auto in_dialog = [&](const std::function<void(CustomDialog*)>& drive) {
            // The timer's lambda uses drive by reference. This relies on trigger() running the
            // dialog and the lambda before in_dialog returns.
            QTimer::singleShot(0, this, [&] {
                auto* found = wait_top_level<CustomDialog>();
                if (!check(found, "settings dialog"))
                    return;
                // Driving the dialog can end it and even destroy it. The QPointer turns null in
                // that case, so the closing step below acts just on a dialog that still exists and
                // is still open.
                QPointer<CustomDialog> dialog(found);
                drive(dialog);
                if (dialog && dialog->isVisible())
                    dialog->reject();
            });
            entry->trigger();
        };
        // Opens the practice page and, once its record is loaded, notes the name it shows. The two
        // calls in this test therefore leave the old name and the saved one in that order. Null
        // means that a failure has already been recorded.
        const auto practice_page = [&](CustomDialog* dialog) -> PracticeSettingsPage* {
            dialog->menu_button("praxis")->click();
            auto* page = qobject_cast<PracticeSettingsPage*>(dialog->built("praxis"));
            if (!check(page, "practice page") || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded"))
                return nullptr;
            names << page->field("name")->text();
            return page;
        };

        login_as("admin");
        in_dialog([&](CustomDialog* d) {
            QPointer<CustomDialog> dialog(d);
            if (auto* page = practice_page(d)) {
                page->field("name")->setText("Hausarztpraxis am Lindenhof – Road");
                page->praxisupdate();
                // The dialog ends after the server has confirmed the save, so its end is waited
                // for; being hidden and being gone both count. The next check is stricter: the
                // dialog must still exist and must have ended as accepted, not as cancelled.
                check(QTest::qWaitFor([&dialog] { return !dialog || !dialog->isVisible(); }, 10000), "dialog ended");
                check(dialog && dialog->result() == QDialog::Accepted, "accepted");
            }
        });
        // This second dialog is opened just to read. The page loads its record again, which shows
        // that the new name was stored on the server and not merely kept in the first dialog's
        // field.
        in_dialog([&](CustomDialog* d) { practice_page(d); });
        QCOMPARE(names, (QStringList{"Hausarztpraxis am Lindenhof", "Hausarztpraxis am Lindenhof – Road"}));
        QCOMPARE(cards, QStringList{"Erfolg: Praxisdaten erfolgreich gespeichert!"});

        login_as("arzt");
        user_prefs::load();
        // The card of the practice page must go first: the save below is recognised by the list no
        // longer being empty, and the final comparison expects a single card.
        cards.clear();
        in_dialog([&](CustomDialog* dialog) {
            dialog->menu_button("user")->click();
            auto* page = qobject_cast<UserSettingsPage*>(dialog->built("user"));
            if (!check(page, "user page") || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded"))
                return;
            check(page->field("prename")->text() == "Thomas", "record");
            // The page shows the date with the day first, 03.09.1968, while the server keeps
            // 1968-09-03. The read after saving checks the second form, so a swap of day and month
            // on the way back would be noticed.
            check(page->field("birthday")->text() == "03.09.1968", "birthday");
            // Answers the colour dialog with a fixed colour. The hook is set for this one call and
            // taken away right after it.
            dialogs::set_color_hook([](QWidget*, const QColor&, const QString&) { return QColor("#3366cc"); });
            page->choose_bubble_color();
            dialogs::set_color_hook({});
            page->usersubmit();
            check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000), "saved");
        });
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Userupdate: Änderungen erfolgreich gespeichert!"});
        // The bubble colour reaches the server through the preferences' own synchronisation, apart
        // from the card that reports the saved user. Reading before it has finished could still
        // return the former colour.
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        const QJsonObject prefs = servcon::get_jsondata("settings/user-preferences", "").toObject();
        QCOMPARE(prefs.value("preferences").toObject().value("chat_bubble_color").toString(), QString("#3366cc"));
        QCOMPARE(servcon::get_jsondata("username", "arzt").toObject().value("birthday").toString(), QString("1968-09-03"));
        user_prefs::reset();
    }

    // "&Hilfe" → "&Fehler melden...": a subject, send; the demo files the
    // report with the log and the system lines and answers its number.
    // "&Wunsch äußern..." opens the same dialog on the wish.
    void bugReportRoad()
    {
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        QAction* entry = menu_action(window, QStringLiteral("&Fehler melden..."));
        QVERIFY(entry);
        QString title;
        QTimer driver;
        // A repeating timer, since the dialog may be open for a while before its send button is
        // enabled. Ticks pass without effect until then. The title read from the dialog doubles as
        // the mark that the report has been filled in, so later ticks do not send it again.
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<BugReportDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->send_button()->isEnabled() || !title.isEmpty())
                return;
            title = dialog->windowTitle();
            dialog->summary()->setText("Straßentest: Liste bleibt leer");
            dialog->description()->setPlainText("Archiv geöffnet, die Liste blieb leer.");
            dialog->send_button()->click();
        });
        driver.start(50);
        entry->trigger();
        driver.stop();
        QCOMPARE(title, QString("Fehler melden — Kalvoria"));
        // The demo numbers the reports it receives. This one is number 1 and the crash report in
        // the next test number 2, so another report sent before either of them would shift the
        // expected texts.
        QCOMPARE(infos, QStringList{"Gesendet: Vielen Dank! Der Fehlerbericht ist bei Havrel eingegangen (Nr. 1)."});
        const QJsonObject sent = demo.requestsTo("POST", "/support/report").last().jsonObject();
        QCOMPARE(sent.value("kind").toString(), QString("bug"));
        QCOMPARE(sent.value("summary").toString(), QString("Straßentest: Liste bleibt leer"));
        QVERIFY(!sent.value("log").toString().isEmpty());
        const QString system = sent.value("system_info").toString();
        // The newline before each label makes sure that it begins a line of its own. The server
        // version must also be the last line, with nothing after it.
        QVERIFY2(system.contains("\nBenutzer: arzt (") && system.endsWith("\nServer-Version: 3.0.0"), qPrintable(system));

        bool wish = false;
        // This adds a second handler to the same timer; the first stays connected and also runs on
        // every tick. It keeps still because the title is not empty, which the assignment below
        // ensures. Otherwise it could fill in the wish dialog and send it.
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<BugReportDialog*>(QApplication::activeModalWidget())) {
                wish = dialog->is_wish() && dialog->send_button()->text() == QLatin1String("Wunsch senden");
                dialog->reject();
            }
        });
        title = "done";
        driver.start(50);
        menu_action(window, QStringLiteral("&Wunsch äußern..."))->trigger();
        driver.stop();
        QVERIFY(wish);
        warn_on_messages();
    }

    // An exception thrown in a slot reaches the crash dialog of the
    // assembled client; "Fehlerbericht senden" files it with its traceback.
    void crashReportRoad()
    {
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        QString line;
        dialogs::set_modal_hook([&line](QDialog* d) -> int {
            auto* crash = qobject_cast<CrashDialog*>(d);
            if (!crash)
                return QDialog::Rejected;
            line = crash->error_line()->text();
            crash->description()->setPlainText("Im Straßentest");
            // The click is queued before exec() starts and is delivered inside its loop. Clicked
            // directly, the button would act before the dialog was running. The result of exec()
            // goes back to the caller as if the user had closed the dialog.
            QTimer::singleShot(0, crash->send_button(), &QPushButton::click);
            return crash->exec(); // sending accepts it
        });
        // Thrown from a queued call, so the exception rises out of the event loop, as one from a
        // slot would, and not through this test function. The loop that delivers it is the wait in
        // the next line.
        QTimer::singleShot(0, window, [] { throw std::runtime_error("Absichtlicher Fehler im Straßentest"); });
        QTRY_COMPARE_WITH_TIMEOUT(infos.size(), 1, 10000);
        dialogs::set_modal_hook({});
        warn_on_messages();
        QCOMPARE(line, QString("std::runtime_error: Absichtlicher Fehler im Straßentest"));
        QCOMPARE(infos.first(), QString("Gesendet: Vielen Dank! Der Fehlerbericht ist bei Havrel eingegangen (Nr. 2)."));
        const QJsonObject sent = demo.requestsTo("POST", "/support/report").last().jsonObject();
        QCOMPARE(sent.value("category").toString(), QString("Absturz / Crash"));
        QCOMPARE(sent.value("description").toString(), QString("Im Straßentest"));
        // The report has the stack first and the exception's own line last. Both ends are checked,
        // while the frames in between depend on the build and are left alone.
        const QString traceback = sent.value("traceback").toString();
        QVERIFY(traceback.startsWith("Stack (most recent call first):\n"));
        QVERIFY(traceback.endsWith("std::runtime_error: Absichtlicher Fehler im Straßentest\n"));
    }

    // As administrator: "&Einstellungen" → "Zugriffe" shows the demo's
    // newest accesses and pages to older ones; "System-Status" shows the
    // demo's report worst first; "Farbtags" creates a tag that the patient
    // window's tag menu then offers.
    void settingsAccessLogStatusAndTagsRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList failures, infos, boxes, cards;
        QString first_time, badge;
        // The value -1 stands for not read. If both stay at -1, the later comparison expects 0 and
        // fails, so a skipped step cannot pass for a created tag.
        int tags_before = -1, tags_after = -1;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        // Plays two dialogs. The one for a new tag is filled in and saved, and its own result is
        // returned once saving has ended. Message cards are kept as well, because this road
        // expects none.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* tag = qobject_cast<ColorTagDialog*>(d)) {
                tag->name_field()->setText("Befund besprochen");
                // Entry 14 is the check mark that the patient window's menu must show in front of
                // the tag's name at the end of this test; a changed order of the table would have
                // to be followed there.
                tag->select_emoji(color_tags::emoji_table().value(14));
                // "Speichern": the dialog ends accepted once the server confirmed.
                tag->validate_and_accept();
                check(QTest::qWaitFor([tag] { return !tag->saving(); }, 10000), "tag saved");
                return tag->result();
            }
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            if (check(dialog->menu_button("zugriffe"), "Zugriffe entry")) {
                dialog->menu_button("zugriffe")->click();
                auto* log = qobject_cast<ZugriffsprotokollUI*>(dialog->built("zugriffe"));
                if (check(log, "access log page")
                    && check(QTest::qWaitFor([log] { return !log->loading() && log->table()->rowCount() > 0; }, 10000),
                             "first page")) {
                    infos << log->info_label()->text();
                    first_time = log->table()->item(0, 0)->text();
                    log->older_button()->click();
                    // A page holds 200 entries, so one step to older ones moves the offset from 0
                    // to 200 and the label from "1–200" to "201–".
                    check(QTest::qWaitFor([log] { return !log->loading() && log->offset() == 200; }, 10000), "older");
                    infos << log->info_label()->text();
                }
            }
            if (check(dialog->menu_button("healthcheck"), "System-Status entry")) {
                dialog->menu_button("healthcheck")->click();
                auto* status = qobject_cast<HealthCheckTabUI*>(dialog->built("healthcheck"));
                if (check(status, "status page")
                    && check(QTest::qWaitFor([status] { return status->check_button()->isEnabled()
                                                           && !status->category_boxes().isEmpty(); }, 10000),
                             "report")) {
                    badge = status->badge()->text();
                    for (QGroupBox* b : status->category_boxes())
                        boxes << b->title();
                }
            }
            if (check(dialog->menu_button("colortags"), "Farbtags entry")) {
                dialog->menu_button("colortags")->click();
                auto* tags = qobject_cast<ColorTagsSettingsUI*>(dialog->built("colortags"));
                if (check(tags, "tags page")
                    && check(QTest::qWaitFor([tags] { return tags->card_count() > 0; }, 10000), "tags")) {
                    // Counted before the click, because the click runs the tag dialog through the
                    // hook above. The new card appears after a reload, so the wait is for exactly
                    // one more than before.
                    tags_before = tags->card_count();
                    tags->new_button()->click();
                    check(QTest::qWaitFor([tags, tags_before] { return tags->card_count() == tags_before + 1; },
                                          10000),
                          "new tag shown");
                    tags_after = tags->card_count();
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        login_as("arzt");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(infos.size(), 2);
        QVERIFY2(infos[0].startsWith("1–200 von ") && infos[0].endsWith(" Einträgen"), qPrintable(infos[0]));
        QVERIFY2(infos[1].startsWith("201–"), qPrintable(infos[1]));
        QCOMPARE(demo.requestsTo("GET", "/admin/access-log").first().queryValue("offset"), QString("0"));
        // A text that does not fit the format gives an invalid date, so this checks the display
        // format as well. The first row holds the newest access, which cannot lie in the future.
        const QDateTime newest = QDateTime::fromString(first_time, "dd.MM.yyyy HH:mm:ss");
        QVERIFY2(newest.isValid() && newest <= QDateTime::currentDateTime(), qPrintable(first_time));
        QCOMPARE(badge, QString("❌ Probleme erkannt"));
        // The order is the point here: the category with an error comes before the one with a
        // warning, and the error alone is enough for the badge to report problems.
        QCOMPARE(boxes.value(0), QString("❌  Sicherung"));
        QCOMPARE(boxes.value(1), QString("⚠️  Speicher"));
        QCOMPARE(boxes.size(), 5);
        QVERIFY2(cards.isEmpty(), qPrintable(cards.join(", ")));
        QCOMPARE(tags_after, tags_before + 1);

        // The patient window's tag menu offers the new tag.
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        // The patient window fills its container after it has appeared. Container and file list
        // are awaited together, since the next line follows both pointers.
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget, 5000);
        PatientTabUI* files = patient->container(0)->patwidget;
        QTRY_VERIFY_WITH_TIMEOUT(files->table()->rowCount() > 0, 5000);
        QMenu* menu = files->tag_menu(0);
        QVERIFY(menu);
        QStringList entries;
        for (QAction* a : menu->actions())
            entries << a->text();
        QVERIFY2(entries.contains(QString("   ✅ Befund besprochen")), qPrintable(entries.join(" | ")));
        patient->close();
    }

    // As the administrator: "Admin" lists the demo's users, a new user is
    // saved, listed and can log in; the sole "admin" cannot be deleted. The
    // permission and group pages read the demo's groups.
    void settingsUserAdministrationRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures, rows;
        int permission_groups = -1, group_rows = -1;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        login_as("admin");
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("admin")->click();
            auto* page = qobject_cast<AdminTabUI*>(dialog->built("admin"));
            if (check(page, "admin page") && check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded")) {
                // Read before the new user is added, so the comparison at the end sees just the
                // users the demo started with, including the deactivated one.
                for (int i = 0; i < page->user_list()->count(); ++i)
                    rows << page->user_list()->item(i)->text();
                page->add_User();
                page->field("username")->setText("neumann");
                page->field("prename")->setText("Nina");
                page->field("name")->setText("Neumann");
                page->field("birthday")->setText("01.02.1990");
                page->field("password")->setText("Sommer2026");
                page->field("password2")->setText("Sommer2026");
                page->role_box()->setCurrentText("mfa");
                // The save ends with a reload of the list. Waiting for that signal makes sure that
                // the search below runs over the new list.
                QSignalSpy listed(page, &AdminTabUI::list_loaded);
                page->patch_user(true);
                check(listed.wait(10000), "list reloaded");
                bool found = false;
                for (int i = 0; i < page->user_list()->count(); ++i)
                    found = found || page->user_list()->item(i)->text() == "Neumann, Nina(neumann)";
                check(found, "new user listed");
                page->user_list()->clearSelection();
                QSignalSpy deleted(page, &AdminTabUI::delete_finished);
                page->delete_user();
                check(deleted.wait(10000), "delete answered");
            }
            dialog->menu_button("permissions")->click();
            // A page that is missing or does not load leaves the count at -1, and the comparison
            // after the dialog then fails. The wait itself adds no entry to the failures.
            if (auto* p = qobject_cast<PermissionsSettingsUI*>(dialog->built("permissions"));
                check(p, "permissions page") && QTest::qWaitFor([p] { return p->loaded(); }, 10000))
                permission_groups = p->group_box()->count();
            dialog->menu_button("usergroups")->click();
            if (auto* g = qobject_cast<UserGroupsSettingsUI*>(dialog->built("usergroups"));
                check(g, "groups page") && QTest::qWaitFor([g] { return g->loaded(); }, 10000))
                group_rows = g->model()->rowCount();
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(rows, (QStringList{"Hoffmann, Petra(admin)", "Berger, Thomas(arzt)", "Krüger, Sabine(krueger)",
                                   "Schneider, Julia(mfa)", "Wagner, Lukas(helfer)", "Braun, Monika(braun) – deaktiviert"}));
        QCOMPARE(cards, (QStringList{"Nutzer: Änderungen erfolgreich gespeichert!",
                                     "Löschen: Löschen nicht möglich. Der Nutzer ist der letzte Administrator"}));
        // The refusal shown on the card came from the client itself: no deletion of this user
        // reached the demo.
        QVERIFY(demo.requestsTo("DELETE", "/userid/1").isEmpty());
        QCOMPARE(permission_groups, 4); // three role groups and the demo's "Labor-Team"
        QCOMPARE(group_rows, 5);

        // The new user logs in with the password typed on the page. The token is set first,
        // because create_userinfo fills the current user for it. The date typed as 01.02.1990 must
        // come back as 1990-02-01, the first of February.
        const login::LoginAnswer answer = login::post_login("neumann", "Sommer2026");
        QCOMPARE(int(answer.kind), int(login::LoginAnswer::Kind::Token));
        config::set_access_token(answer.access_token);
        QVERIFY(config::create_userinfo());
        QCOMPARE(config::user().value("birthday").toString(), QString("1990-02-01"));
        QCOMPARE(config::user().value("role").toString(), QString("mfa"));
        login_as("arzt");
    }

    // The backup page in the settings dialog: a backup made, downloaded
    // into the chosen file and verified; statistics and history shown.
    void settingsBackupRoad()
    {
        // The schedule page reads only when the road asks: a read of its own
        // still out at the end would reach the demo as "arzt" and be refused.
        for (const char* delay : {"backup.statistics_delay", "backup.history_delay", "backup.schedule_delay"})
            set_interval_override(delay, 3600 * 1000);
        // Bound to leaving the scope because a failed assertion returns from the middle of the
        // function. Without this the long delays would stay in force for later tests.
        const auto restore = qScopeGuard([] {
            set_interval_override("backup.statistics_delay", 100);
            set_interval_override("backup.history_delay", 200);
            set_interval_override("backup.schedule_delay", 300);
        });
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        const QString target = data.filePath("praxis-backup.enc");
        QStringList failures, titles, texts, history;
        QString total;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        // The offered buttons decide the answer: yes where the message has that button, otherwise
        // OK. The three expected titles are thus one question before the backup and two notices
        // after it.
        msg::set_hook([&](const msg::Request& r) {
            titles << r.title;
            texts << r.text;
            return (r.buttons & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        });
        // Saving and opening get the same path, so the verification reads the very file the backup
        // has just written. Requests of another mode get no file.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& request) {
            return request.mode == dialogs::FileRequest::Mode::Save || request.mode == dialogs::FileRequest::Mode::Open
                       ? QStringList{target}
                       : QStringList();
        });
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog") || !check(dialog->menu_button("backup"), "Backup entry"))
                return;
            dialog->menu_button("backup")->click();
            auto* page = qobject_cast<BackupTabUI*>(dialog->built("backup"));
            if (!check(page, "backup page")) {
                dialog->reject();
                return;
            }
            BackupCreateTab* create = page->create_tab();
            create->password_field()->setText("Praxis-Sicherung-2026");
            create->confirm_field()->setText("Praxis-Sicherung-2026");
            QSignalSpy made(create, &BackupCreateTab::finished);
            create->create_button()->click();
            check(made.wait(20000), "backup made");
            BackupRestoreTab* restore = page->restore_tab();
            restore->browse();
            restore->password_field()->setText("Praxis-Sicherung-2026");
            QSignalSpy verified(restore, &BackupRestoreTab::finished);
            restore->verify_button()->click();
            check(verified.wait(20000), "backup verified");
            BackupScheduleTab* schedule = page->schedule_tab();
            QSignalSpy stats(schedule, &BackupScheduleTab::statistics_loaded);
            QSignalSpy hist(schedule, &BackupScheduleTab::history_loaded);
            schedule->load_statistics();
            schedule->load_history();
            // The two answers may come in either order. Both spies are created before the first
            // request, and the wait ends when each has seen its signal.
            check(QTest::qWaitFor([&] { return stats.size() && hist.size(); }, 10000), "statistics and history");
            total = schedule->total_label()->text();
            for (int r = 0; r < schedule->history_table()->rowCount(); ++r)
                history << schedule->history_table()->item(r, 3)->text();
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_file_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(titles, (QStringList{"Backup erstellen", "Erfolg", "Verifikation erfolgreich"}));
        QVERIFY2(texts.value(1).startsWith("Backup erfolgreich erstellt!\n\nDatei: " + target), qPrintable(texts.value(1)));
        QVERIFY2(texts.value(2).startsWith("Backup ist gültig!"), qPrintable(texts.value(2)));
        QVERIFY2(texts.value(2).contains("• praxis: Hausarztpraxis am Lindenhof"), qPrintable(texts.value(2)));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file is read back from disk and opened by the demo's own reader with the password
        // typed above, so the result does not rest on the client's message alone.
        QVERIFY(demo::demoBackupContent(file.readAll(), "Praxis-Sicherung-2026"));
        // The pattern is the file's name followed by anything, hidden files included. A leftover
        // such as the name with a further ending would appear as a second entry.
        QCOMPARE(QDir(QFileInfo(target).path()).entryList({QFileInfo(target).fileName() + "*"}, QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(target).fileName()}); // no partial file beside it
        QCOMPARE(total, QString("3 Backups"));
        QCOMPARE(history, (QStringList{"✓ Erfolg", "✗ Fehler", "✓ Erfolg"}));
        login_as("arzt");
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        // Stands last so that it sees the log of the tests before it. One line is taken out,
        // matched by its end because text precedes the message in the log; any other unhandled
        // exception still fails here.
        QStringList errors = logged_errors();
        // crashReportRoad throws on purpose
        errors.removeIf([](const QString& line) {
            return line.endsWith("Unbehandelte Exception: std::runtime_error: Absichtlicher Fehler im Straßentest");
        });
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    // QTEST_MAIN would create a plain QApplication, so main is written out here. The application
    // object must exist before widgets do and is therefore built before the test object. The fixed
    // 96 dpi keeps font sizes independent of the screen, as QTEST_MAIN does.
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadSettings test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_settings.moc"
