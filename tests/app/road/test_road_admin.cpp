// Roads of administration and practice organisation through the assembled
// client against the demo: the client update signed with the build's demo
// key, a restore that changes what the client shows, the access rules, the
// dashboard's patient requests and tasks, the page count of a sent fax and
// the internal mail window.

#include "tests/app/road/road_fixture.h"

#include "administration/backup/backup_page.h"
#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/update/update_platform.h"
#include "administration/update_ui/update_dialog.h"
#include "archive/inbox/archiv_tab.h"
#include "communication/fax/fax_send_dialog.h"
#include "communication/fax/fax_settings_page.h"
#include "communication/fax/fax_tab.h"
#include "communication/send/mail_send.h"
#include "core/process/crash.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/ui/fit.h"
#include "organisation/dashboard/dashboard_tab.h"
#include "tools/demo_server/demo_backup.h"
#include "tools/demo_server/demo_rights.h"
#include "tools/demo_server/demo_update.h"
#include "tools/sign_bundle/bundle_signer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>

using namespace quendal;

namespace {
using road::menu_action;
using road::top_level;
using road::wait_top_level;
using road::warn_on_messages;

// Resolves a name inside the build tree's demo-update folder. With QUENDAL_BINARY_DIR unset the
// result is relative to the working directory, which the existence check in initTestCase() then
// reports together with the path.
QString build_file(const char* name)
{
    return QDir(qEnvironmentVariable("QUENDAL_BINARY_DIR")).filePath(QStringLiteral("demo-update/") + QLatin1String(name));
}

QByteArray read_file(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened yields an empty array, the same as an empty file. Callers
    // therefore check for expected content or a successful result afterwards.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// The slots share one window, one demo and one data folder from the fixture, and Qt Test runs them
// in declaration order. Slots that log in as another user log in as "arzt" again at their end, and
// hooks that point at a slot's local variables are replaced before that slot returns.
class TestRoadAdmin : public road::RoadFixture {
    Q_OBJECT

    // Runs the settings dialog from the menu and hands it to `drive`; message
    // cards are collected as "title: text".
    void in_settings(const std::function<void(CustomDialog*)>& drive, QStringList* cards)
    {
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        // Nested dialogs are answered here without being shown: message cards are accepted and
        // their text kept, other dialogs are rejected, so none of them can block the run.
        dialogs::set_modal_hook([cards](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                // A null list is allowed; restoreChangesWhatIsShown() passes nullptr because it
                // reads its results from the page and from the message hook.
                if (cards)
                    *cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        // The timer is armed before the menu entry is triggered, because trigger() comes back
        // after the dialog has closed. That also makes it sound to capture `drive` by reference.
        QTimer::singleShot(0, this, [&drive] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!dialog)
                return;
            // `drive` may close the dialog itself. The guard turns null if the dialog is
            // destroyed, so reject() runs just for one that is still there and visible; without it
            // trigger() would stay inside an open dialog.
            QPointer<CustomDialog> guard(dialog);
            drive(dialog);
            if (guard && guard->isVisible())
                guard->reject();
        });
        entry->trigger();
        // The hook holds the caller's `cards` pointer, so it has to go before the caller's list
        // does.
        dialogs::set_modal_hook({});
    }

    // Joins the texts of one dashboard list with line breaks, so a caller can look for a phrase in
    // any row. A key without a list gives an empty string, which is why dashboardForMfa() makes
    // positive checks before its negative ones.
    QString rows(dashboard::DashboardTabUI* tab, const char* key)
    {
        QStringList out;
        for (int i = 0; tab->list(key) && i < tab->list(key)->count(); ++i)
            out << tab->list(key)->item(i)->text();
        return out.join('\n');
    }

    // The dashboard as it is built for the logged-in user at the start of
    // the program (it keeps that user), loaded once.
    std::unique_ptr<dashboard::DashboardTabUI> fresh_dashboard()
    {
        // The cast gives null when the registry returns nothing or a widget of another type, and
        // the caller sees that as an empty pointer.
        std::unique_ptr<dashboard::DashboardTabUI> tab(
            qobject_cast<dashboard::DashboardTabUI*>(Registry::instance().create(Host::Tab, keys::tab::kDashboard, nullptr)));
        if (!tab)
            return tab;
        tab->show();
        // Work that show() sets off has to end before the forced refresh starts, so that the rows
        // read later come from one completed load. A timeout here or below destroys the tab and
        // returns null.
        if (!QTest::qWaitFor([&tab] { return !tab->worker_running(); }, 15000))
            return {};
        tab->refresh_all_widgets(true);
        if (!QTest::qWaitFor([&tab] { return !tab->worker_running(); }, 15000))
            return {};
        return tab;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The build's demo key: the demo signs with it, the client trusts its
        // public half through the key file, as scripts/demo.sh runs them.
        QVERIFY2(QFile::exists(build_file("demo-update-key.pem")), qPrintable(build_file("demo-update-key.pem")));
        // Both variables are set before start(), so the demo and the client it brings up find them
        // from the beginning.
        qputenv("QUENDAL_DEMO_UPDATE_KEY", QFile::encodeName(build_file("demo-update-key.pem")));
        qputenv("QUENDAL_UPDATE_KEYS_FILE", QFile::encodeName(build_file("trusted-update-keys")));
        start();
    }

    void cleanupTestCase() { stop(); }

    // The start-up offers the demo's release only where it can be
    // installed: not for the program as built, but for a bundle signed with
    // the demo key, where "&Update suchen" downloads, verifies and stages
    // the demo's signed bundle ("Nein" to the installation keeps it).
    void updateThroughDemoKey()
    {
        // The key the demo signs with has to be among the keys the client accepts. A mismatch
        // shows here at once instead of as a failed verification in the middle of the download.
        QVERIFY(update::public_keys().contains(demo::demoUpdatePublicKey()));
        // Points the release lookup at the demo; the override is taken back before this slot's
        // closing checks.
        update::set_update_bases_override(QStringList{demo.url("quendal")});
        const auto offer = Registry::instance().service<std::function<void(const QJsonObject&)>>(
            keys::service::kStartupUpdateOffer);
        // The service is a pointer to a std::function, so both the pointer and the function it
        // holds can be empty.
        QVERIFY(offer && *offer);
        const std::optional<update::Release> release = update::fetch_release();
        QVERIFY(release && release->is_signed && release->zip);
        QCOMPARE(release->version, QStringLiteral("2.2.0"));

        QStringList shown;
        // Records the class of a dialog that wants to open and rejects it. The list thus tells
        // whether the offer was made, without running the update.
        dialogs::set_modal_hook([&shown](QDialog* d) -> int {
            shown << QString::fromLatin1(d->metaObject()->className());
            return QDialog::Rejected;
        });
        (*offer)(release->to_json());
        QCOMPARE(shown, QStringList{}); // the program as built cannot replace itself

        // The running program inside a bundle of 2.1.1 signed with the demo key.
        QTemporaryDir root;
        // The bundle lives in a temporary folder, so the update works on a copy made for this slot
        // and the folder's destructor removes it together with the cache.
        const QString app = root.filePath("Programme/Quendal.app");
        QVERIFY(road::write_bundle(app));
        // An empty string means that signing succeeded; otherwise the comparison prints the
        // returned text. The bundle must be complete before it is signed, and signed before the
        // platform below points into it.
        QCOMPARE(update::signing::sign_bundle(app, read_file(build_file("demo-update-key.pem"))), QString());
        // Starts from the real platform and replaces three members, so the rest stays as on the
        // machine running the test.
        update::Platform p = update::platform();
        p.tools = update::ToolSet::Linux;
        p.executable = app + "/Contents/MacOS/Quendal";
        // Makes the outcome independent of the rights the test's user has on the folder.
        p.writable = [](const QString&) { return true; };
        update::set_platform_override(p);
        qputenv("KALVORIA_UPDATE_CACHE", QFile::encodeName(root.filePath("cache")));
        (*offer)(release->to_json());
        // Exactly one entry: the first offer added none, the second opened the update window. The
        // name carries its namespace because it comes from the meta object.
        QCOMPARE(shown, QStringList{"quendal::update::UpdateCheck"});
        // From here the update window has to open for real, since the timer below operates its
        // buttons.
        dialogs::set_modal_hook({});

        QStringList asked, failures, seen;
        // Questions are answered with No, which declines the installation at the end; other
        // messages get Ok.
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::No : QMessageBox::Ok;
        });
        QTimer::singleShot(0, this, [&] {
            auto* u = wait_top_level<update::UpdateCheck>();
            // The left side covers a missing window, the right side a card that does not appear
            // within 20 seconds. An existing window is rejected before leaving, so that trigger()
            // can return.
            if (!u || !QTest::qWaitFor([u] { return u->card_shown(); }, 20000)) {
                failures << "no update card";
                if (u)
                    u->reject();
                return;
            }
            seen << u->title_label()->text();
            if (!u->main_button()) {
                failures << "no main button";
                u->reject();
                return;
            }
            seen << u->main_button()->text();
            u->main_button()->click();
            // Download, verification and staging happen behind this click. On a timeout the last
            // status text goes into the failure list, and the code still goes on to close the
            // window.
            if (!QTest::qWaitFor([u] { return u->status_label()->text().contains("nächsten Start"); }, 30000))
                failures << ("status " + u->status_label()->text());
            seen << u->main_button()->text();
            u->reject();
        });
        menu_action(window, QStringLiteral("&Update suchen"))->trigger();
        // Replaces the hook that refers to the local list `asked`. The hook and the overrides are
        // reset before the checks, because a failing check leaves the slot immediately.
        warn_on_messages();
        update::set_platform_override(std::nullopt);
        update::set_update_bases_override(std::nullopt);
        qunsetenv("KALVORIA_UPDATE_CACHE");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        // Three texts in the order they were read: the card's title, the button before the click
        // and the button after staging.
        QCOMPARE(seen, (QStringList{"Update verfügbar!", "Installieren und neu starten", "✓ Bereit"}));
        QCOMPARE(asked, QStringList{"Update installieren"});
        // The staged copy is the demo's bundle of 2.2.0 with its checked file list.
        QString staged;
        // Searches the whole cache for files named Quendal and keeps one below Contents/MacOS, so
        // the folder names in between do not matter.
        QDirIterator it(root.filePath("cache"), {"Quendal"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (const QString f = it.next(); f.contains("/Contents/MacOS/"))
                staged = f;
        QVERIFY2(!staged.isEmpty(), "no staged bundle");
        QVERIFY(read_file(staged).contains("Kalvoria Demo-Update"));
        // With the staged file at Contents/MacOS/Quendal, the relative step leads to
        // Contents/SHA256SUMS.sig.
        QVERIFY(QFile::exists(QFileInfo(staged).dir().filePath("../SHA256SUMS.sig")));
    }

    // As administrator: last week's backup of the demo restored from the
    // data folder; afterwards the practice page shows that week's phone
    // number and patient 1001 that week's street.
    void restoreChangesWhatIsShown()
    {
        login_as("admin");
        const QString file = demo::demoSeededBackupPath(data.path());
        QVERIFY(QFile::exists(file));
        // The starting value matters: unless the street differs from the backup's before the
        // restore, the comparison at the end would prove nothing.
        QCOMPARE(servcon::get_jsondata("patientnum", "1001").toObject().value("street").toString(),
                 QString("Habsburgerstraße 40"));
        QStringList titles, texts, failures;
        // Answers Yes where a message offers it, which confirms the restore, and Ok where it does
        // not. Titles and texts grow together, so finding a title guarantees that texts.last()
        // exists.
        msg::set_hook([&](const msg::Request& r) {
            titles << r.title;
            texts << r.text;
            return (r.buttons & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        });
        dialogs::set_file_hook([&file](QWidget*, const dialogs::FileRequest&) { return QStringList{file}; });
        in_settings(
            [&](CustomDialog* dialog) {
                dialog->menu_button("backup")->click();
                auto* page = qobject_cast<BackupTabUI*>(dialog->built("backup"));
                if (!page) {
                    failures << "backup page";
                    return;
                }
                BackupRestoreTab* restore = page->restore_tab();
                restore->browse();
                restore->password_field()->setText(demo::demoSeededBackupPassword());
                // The spy is attached before the click, so a restore that finishes quickly is
                // still recorded.
                QSignalSpy done(restore, &BackupRestoreTab::finished);
                restore->restore_button()->click();
                // wait() reports new signals only. If the signal had already come before the wait
                // began, it returns false while the spy is not empty, so both conditions are
                // needed for a failure.
                if (!done.wait(30000) && done.isEmpty())
                    failures << "restore";
            },
            nullptr);
        dialogs::set_file_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY2(titles.contains("Wiederherstellung erfolgreich"), qPrintable(titles.join(", ")));
        QVERIFY2(texts.last().contains("• praxis: Hausarztpraxis am Lindenhof"), qPrintable(texts.last()));
        // As after the restart the message asks for.
        servcon::invalidate_cache();
        // Stays empty if the page cannot be found or does not load, and the comparison below then
        // fails.
        QString phone;
        in_settings(
            [&](CustomDialog* dialog) {
                dialog->menu_button("praxis")->click();
                auto* page = qobject_cast<PracticeSettingsPage*>(dialog->built("praxis"));
                if (page && QTest::qWaitFor([page] { return page->loaded(); }, 10000))
                    phone = page->field("phone")->text();
            },
            nullptr);
        QCOMPARE(phone, QString("0761 555100"));
        // The same query as at the start, now with the street from the backup: Habsburgerstraße 40
        // has become Wiehrestraße 7.
        QCOMPARE(servcon::get_jsondata("patientnum", "1001").toObject().value("street").toString(),
                 QString("Wiehrestraße 7"));
        login_as("arzt");
    }

    // The access rules: writes to practice-wide settings are the
    // administrators'. As MFA, "FAX" saves and the page shows the refusal;
    // the rule table covers the patient groups too.
    void adminWritesRefusedForMfa()
    {
        // Four cases of the rule: creating a group, deleting one by its number, reading the
        // groups, and a write to tasks, which is open to others.
        QVERIFY(demo::adminOnlyWrite("POST", "patient-groups"));
        QVERIFY(demo::adminOnlyWrite("DELETE", "patient-groups/3"));
        QVERIFY(!demo::adminOnlyWrite("GET", "patient-groups"));
        QVERIFY(!demo::adminOnlyWrite("POST", "tasks"));
        login_as("mfa");
        const servcon::ApiReply refused =
            servcon::_record_api("POST", "patient-groups", {}, QJsonObject{{"name", "Pflegeheim Road"}});
        QCOMPARE(refused.http_status, 403);
        QCOMPARE(refused.error(), QString("Dafür fehlt die Berechtigung."));
        QStringList cards, failures;
        in_settings(
            [&](CustomDialog* dialog) {
                // The settings must open without administrator rights and still offer the fax
                // page. The refusal is meant to come from saving, not from a missing menu entry.
                if (dialog->is_admin() || !dialog->menu_button("fax")) {
                    failures << "fax page for mfa";
                    return;
                }
                dialog->menu_button("fax")->click();
                auto* page = qobject_cast<FaxSettingsPage*>(dialog->built("fax"));
                if (!page || !QTest::qWaitFor([page] { return page->loaded(); }, 10000)) {
                    failures << "fax page";
                    return;
                }
                page->field("header_info")->setText("Praxis Dr. Berg – MFA");
                page->save_fax_settings();
                // The card arrives through the modal hook of in_settings(), which fills this same
                // list, so waiting for an entry means waiting for the server's answer to be shown.
                if (!QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000))
                    failures << "refusal shown";
            },
            &cards);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Fehler: Dafür fehlt die Berechtigung (nur Administratoren)."});
        // Read as administrator to show that the refused text did not reach the stored
        // configuration: the header is still without the "– MFA" typed above.
        login_as("admin");
        QCOMPARE(servcon::_record_api("GET", "fax/config").object().value("header_info").toString(),
                 QString("Praxis Dr. Berg"));
        login_as("arzt");
    }

    // As MFA the dashboard: "Meine Aufgaben" holds the tasks assigned to
    // her and the one she made for herself, not the doctors'; the patient
    // requests list the demo's online requests and recorded calls.
    void dashboardForMfa()
    {
        login_as("mfa");
        std::unique_ptr<dashboard::DashboardTabUI> owned = fresh_dashboard();
        dashboard::DashboardTabUI* tab = owned.get();
        QVERIFY(tab);
        const QString tasks = rows(tab, "tasks");
        QVERIFY2(tasks.contains("Blutzucker-Teststreifen nachbestellen"), qPrintable(tasks));
        QVERIFY2(tasks.contains("Rückruf wegen Blutabnahme-Termin"), qPrintable(tasks));
        QVERIFY2(tasks.contains("Impfstoff nachbestellen"), qPrintable(tasks));
        QVERIFY2(!tasks.contains("Laborwerte besprechen"), qPrintable(tasks));
        // The opening bracket shows that a count follows the title; the number itself is left
        // open.
        QVERIFY(tab->title_label("tasks")->text().startsWith("Meine Aufgaben ("));
        const QString requests = rows(tab, "requests");
        // Ensures that the list holds requests and not a notice that they could not be fetched.
        QVERIFY2(!requests.contains("Nicht abrufbar", Qt::CaseInsensitive), qPrintable(requests));
        QVERIFY2(requests.contains("🌐 Rezept: Müller, Anna"), qPrintable(requests));
        QVERIFY2(requests.contains("🌐 Frage: Becker, Thomas"), qPrintable(requests));
        QVERIFY2(requests.contains("📞 Terminanfrage: Yilmaz, Fatma"), qPrintable(requests));

        // A request whose task is done leaves the list.
        QVERIFY(servcon::_record_api("PATCH", "tasks/504", {}, QJsonObject{{"status", "Erledigt"}}).ok);
        tab->refresh_all_widgets(true);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        // Tested separately from the worker, so rows that are filled in shortly after it has
        // stopped still count.
        QTRY_VERIFY_WITH_TIMEOUT(!rows(tab, "requests").contains("Becker, Thomas"), 10000);
        // Puts the task back to its earlier status, so the demo's data is unchanged for the slots
        // that follow.
        servcon::_record_api("PATCH", "tasks/504", {}, QJsonObject{{"status", "Offen"}});
        // The tab keeps the user it was built for, so it is destroyed before another user logs in.
        owned.reset();
        login_as("arzt");
    }

    // The kardiology letter of Anna Müller (three pages) faxed: "Ausgang"
    // shows "3 Seiten".
    void faxedPdfCountsItsPages()
    {
        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_fax_tab();
        auto* faxes = qobject_cast<fax::FaxTabUI*>(archive->page(ArchivTabUI::Fax));
        QVERIFY(faxes);
        QStringList told;
        msg::set_hook([&told](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        QVariantMap args;
        args.insert(QString(keys::arg::kFile), QStringLiteral("1001_20241212_arztbrief_kardiologie.pdf"));
        args.insert(QString(keys::arg::kPatnum), 1001);
        // The registry builds the window from the argument map, with the document's file name and
        // the patient number as the send dialog's input.
        QWidget* w = Registry::instance().create(Host::Window, keys::window::kFaxSend, window, args);
        auto* dialog = qobject_cast<fax::FaxSendDialog*>(w);
        QVERIFY(dialog);
        bool ready = false;
        // exec() blocks, so the fields are filled from a timer that fires inside the dialog's
        // loop. Sending goes ahead even if the service line is late; `ready` keeps that result for
        // the check after exec().
        QTimer::singleShot(0, this, [dialog, &ready] {
            ready = QTest::qWaitFor([dialog] { return dialog->status_line()->text().startsWith("Faxdienst bereit"); }, 5000);
            dialog->number_field()->setText("0761 5552011");
            dialog->name_field()->setText("Kardiologie Dr. Lorenz");
            dialog->send_button()->click();
        });
        dialog->exec();
        dialog->deleteLater();
        warn_on_messages();
        QVERIFY(ready);
        QCOMPARE(told, QStringList{"Fax: Das Fax wurde in die Warteschlange gestellt."});
        // Attached before the view changes, so the wait belongs to the list of outgoing faxes. Row
        // 0 is then expected to be the fax just sent.
        QSignalSpy loaded(faxes, &fax::FaxTabUI::listLoaded);
        faxes->set_view("outbound");
        QVERIFY(loaded.wait(5000));
        QWidget* row = faxes->row_widget(0);
        QVERIFY(row);
        QVERIFY(row->findChild<ElidingLabel*>("faxText"));
        QCOMPARE(row->findChild<ElidingLabel*>("faxText")->full_text(), QString("An: Kardiologie Dr. Lorenz (0761 5552011)"));
        QCOMPARE(row->findChild<QLabel*>("faxPageCount")->text(), QString("3 Seiten"));
        // Returns the archive to its incoming faxes and its scan tab for the slots that follow.
        faxes->set_view("inbound");
        archive->show_scan_tab();
    }

    // The Nachrichten menu's entry opens "Interne Mail senden" without a
    // recipient.
    void openMailsend()
    {
        QAction* entry = nullptr;
        // Searches the actions below the menu bar by their exact text, including the "&" that
        // marks the keyboard shortcut.
        for (QAction* a : window->menuBar()->findChildren<QAction*>())
            if (a->text() == "&Interne Mail senden")
                entry = a;
        QVERIFY(entry);
        entry->trigger();
        // The pointer follows the window's lifetime: it becomes null when the closed window is
        // destroyed, and the last check of this slot waits for that.
        QPointer<QWidget> w = window->mail_send_window();
        QVERIFY(w);
        QVERIFY(qobject_cast<send::MailSend*>(w.data()));
        QTRY_VERIFY(w->isVisible());
        QVERIFY2(w->windowTitle().endsWith("Interne Mail senden"), qPrintable(w->windowTitle()));
        w->close();
        QTRY_VERIFY(!w); // closed windows go
    }
};

// qExec() returns the number of failed checks, or a nonzero code for other errors, so the process
// ends with 0 when the run succeeded. The test object is built after the application object
// because its widgets need one.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadAdmin test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_admin.moc"
