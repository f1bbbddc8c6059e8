/*
 * Opens the settings dialog with page factories that only make labels and count their builds, so
 * that menu, roles, lazy building and error handling can be checked without the real pages. The
 * factories sit in the global registry, which init() fills afresh before each test; a test that
 * needs another factory adds it before it creates the dialog or first opens that page. Modal
 * windows are answered by a hook, and text on standard error is caught at descriptor level. The
 * fake server matters mainly to the last test, which runs the dialog from the start-up check.
 */
#include "administration/administration_register.h"
#include "administration/settings/settings_dialog.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/settings_host.h"
#include "core/startup/startup.h"
#include "core/ui/dialogs.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QTest>

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

namespace {

// Collects what the dialog writes to standard error.
class StderrCapture {
public:
    // Redirects the descriptor rather than the stream, so output that bypasses stdio is caught
    // too.
    StderrCapture()
    {
        file_.open();
        // Text buffered earlier still belongs to the old target and must leave before the switch.
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    // Puts standard error back if the test left early, for instance through a failed check.
    ~StderrCapture() { text(); }
    // The first call ends the capture and restores standard error; later calls only read the file
    // again.
    QByteArray text()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            // Marks the descriptor as restored, so a second call, or the destructor, doesn't close
            // it twice.
            saved_ = -1;
        }
        // Writing left the position at the end of the text, so reading has to start over.
        file_.seek(0);
        return file_.readAll();
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

// Every settings key gets a plain page that counts its builds.
QHash<QString, int> builds;
// Arguments of the latest build. init() doesn't reset them, so they mean something only after a
// page was built in the same test.
QVariantMap last_args;

void register_fake_pages()
{
    for (const SettingsPageEntry& e : CustomDialog::page_table()) {
        const QString key = e.key;
        // The key is captured by value because the factory runs long after the loop has ended.
        Registry::instance().add(Host::SettingsPage, key, [key](QWidget* parent, const QVariantMap& args) {
            ++builds[key];
            last_args = args;
            auto* page = new QLabel(key, parent);
            // The tests tell pages apart by this name.
            page->setObjectName(key);
            return page;
        });
    }
}

} // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT

    FakeServer server;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
    }

    void init()
    {
        Registry::instance().clear();
        // Comes before the fake pages, so that these take the place of factories registered here
        // under the same key.
        register_administration();
        register_fake_pages();
        builds.clear();
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "arzt"}});
        dialogs::set_modal_hook({});
        // The profile test sets this variable and relies on the next init() to remove it.
        qunsetenv("QUENDAL_PROFILE");
    }

    void rolesDecideGroupsAndKeys_data()
    {
        // Upper and lower case don't matter, but the whole word does: "ADMIN" is an administrator,
        // "administrator" isn't.
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("admin");
        QTest::newRow("arzt") << "arzt" << false;
        QTest::newRow("Admin") << "Admin" << true;
        QTest::newRow("ADMIN") << "ADMIN" << true;
        QTest::newRow("administrator") << "administrator" << false;
        QTest::newRow("none") << "" << false;
    }

    void rolesDecideGroupsAndKeys()
    {
        QFETCH(QString, role);
        QFETCH(bool, admin);
        // Has to be set before the dialog is created, which lays out groups and keys for the
        // current user.
        config::set_user(QJsonObject{{"username", "anna"}, {"role", role}});
        CustomDialog dialog;
        QCOMPARE(dialog.is_admin(), admin);
        QStringList groups{"Persönlich", "Praxis", "Geräte", "Darstellung"};
        if (admin)
            groups << "Administration";
        QCOMPARE(dialog.group_titles(), groups);
        const QStringList keys = dialog.keys();
        QCOMPARE(keys.contains("email"), admin);    // the practice's mail accounts
        QCOMPARE(keys.contains("healthcheck"), admin);
        QVERIFY(keys.contains("usermail"));
        // Eleven keys depend on the admin role. A page added to or removed from the table changes
        // these totals.
        QCOMPARE(keys.size(), admin ? 24 : 13);
        // The title appears in capitals behind an arrow, but the lookup uses it as written in the
        // group list.
        QCOMPARE(dialog.group_header("Praxis")->text(), QString("  ▾  PRAXIS"));
        QCOMPARE(dialog.menu_button("fax")->text(), QString("  FAX"));
        QCOMPARE(dialog.windowTitle().endsWith(" - Einstellungen"), true);
    }

    void openingBuildsOnlyLokalAndChoicesBuildOnce()
    {
        // The test object itself serves as the calendar tab, so the check below can recognise it
        // in the page arguments.
        CustomDialog dialog(nullptr, this);
        // Compares the whole table, so a second page built on opening would fail here.
        QCOMPARE(builds, (QHash<QString, int>{{"lokal", 1}}));
        QCOMPARE(dialog.current_page()->objectName(), QString("lokal"));
        QVERIFY(dialog.menu_button("lokal")->isChecked());
        // Each page gets the dialog's look and the calendar tab.
        QCOMPARE(last_args.value(keys::arg::kLabelStyle).toString(), QString("font-size: 16px; font-weight: bold;"));
        QCOMPARE(last_args.value(keys::arg::kCalendarTab).value<QObject*>(), this);

        dialog.menu_button("fax")->click();
        QWidget* fax = dialog.current_page();
        dialog.menu_button("lokal")->click();
        dialog.menu_button("fax")->click();
        // Coming back to a page shows the same widget again instead of building another.
        QCOMPARE(builds.value("fax"), 1);
        QCOMPARE(dialog.current_page(), fax);
        QVERIFY(dialog.menu_button("fax")->isChecked());
        QVERIFY(!dialog.menu_button("lokal")->isChecked());
        // A page reaches the dialog through the seam.
        QCOMPARE(settings_host::find_host(fax), &dialog);
    }

    void profileWritesOneLinePerBuild()
    {
        qputenv("QUENDAL_PROFILE", "1");
        StderrCapture capture;
        {
            CustomDialog dialog;
            dialog.switch_content("user");
            dialog.switch_content("user");
        }
        // Reading the text also restores standard error, so messages from the checks below go to
        // the usual place.
        const QList<QByteArray> lines = capture.text().split('\n');
        QStringList ours;
        for (const QByteArray& l : lines)
            if (l.startsWith("[settings] "))
                ours << QString::fromUtf8(l);
        // One line for lokal, built on opening, and one for the first switch to user. The second
        // switch builds nothing and writes nothing.
        QCOMPARE(ours.size(), 2);
        // "lokal" and eleven spaces fill a column of 16 characters; one to eight further spaces
        // stand before the milliseconds.
        QVERIFY2(QRegularExpression("^\\[settings\\] lokal {11} {1,8}\\d+ ms$").match(ours[0]).hasMatch(), qPrintable(ours[0]));
        QVERIFY(ours[1].startsWith("[settings] user             "));
    }

    void throwingFactoryLeavesNothingAndIsRetried()
    {
        int calls = 0;
        // Replaces the fake fax page with a factory that throws on its first call and works from
        // the second on.
        Registry::instance().add(Host::SettingsPage, keys::settings::kFax, [&calls](QWidget* parent, const QVariantMap&) -> QWidget* {
            if (++calls == 1)
                throw std::runtime_error("kaputt");
            return new QLabel("fax", parent);
        });
        // The error reaches the crash handler, which offers its report.
        QStringList offered;
        dialogs::set_modal_hook([&offered](QDialog* d) {
            offered << QString::fromLatin1(d->metaObject()->className());
            return int(QDialog::Rejected);
        });
        CustomDialog dialog;
        QWidget* lokal = dialog.current_page();
        dialog.switch_content("fax");
        QCOMPARE(offered, QStringList{"quendal::CrashDialog"});
        QCOMPARE(calls, 1);
        // The failed page isn't kept, and the page shown before stays current.
        QVERIFY(!dialog.built("fax"));
        QCOMPARE(dialog.current_page(), lokal);
        // A wait cursor left behind by the exception would cover the whole application.
        QVERIFY(!QApplication::overrideCursor());
        // The failure isn't remembered, so choosing the page again calls the factory a second
        // time.
        dialog.switch_content("fax");
        QCOMPARE(calls, 2);
        QVERIFY(dialog.built("fax"));
        QCOMPARE(dialog.current_page(), dialog.built("fax"));
    }

    void unbuiltKeyShowsPlaceholder()
    {
        // Removes the fake pages, leaving usermail without a factory; the dialog must then show a
        // placeholder.
        Registry::instance().clear();
        register_administration();
        CustomDialog dialog;
        // The mail accounts page comes from another subsystem.
        dialog.switch_content("usermail");
        QCOMPARE(dialog.current_page()->objectName(), QString(kPlaceholderName));
    }

    void collapsingGroup()
    {
        CustomDialog dialog;
        // Children of a hidden window never count as visible, so the isVisible() checks need the
        // dialog on screen.
        dialog.show();
        dialog.group_header("Praxis")->click();
        QCOMPARE(dialog.group_header("Praxis")->text(), QString("  ▸  PRAXIS"));
        QVERIFY(!dialog.menu_button("fax")->isVisible());
        QVERIFY(dialog.group_open("Persönlich"));
        dialog.group_header("Praxis")->click();
        QCOMPARE(dialog.group_header("Praxis")->text(), QString("  ▾  PRAXIS"));
        QVERIFY(dialog.menu_button("fax")->isVisible());
    }

    void ctrlWRejects()
    {
        CustomDialog dialog;
        bool closed_by_key = false;
        // exec() blocks, so the key press is queued beforehand and runs inside the dialog's own
        // event loop.
        QTimer::singleShot(0, &dialog, [&dialog, &closed_by_key] {
            dialog.activateWindow();
            if (!QTest::qWaitForWindowActive(&dialog, 3000)) {
                // 2 is neither Accepted (1) nor Rejected (0), so the comparison after exec()
                // fails.
                dialog.done(2); // fails below instead of hanging
                return;
            }
            // Goes to the widget with the focus, as real typing would, to show that the shortcut
            // also works from inside a page.
            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, Qt::Key_W,
                            Qt::ControlModifier);
            // Noted before the fallback below closes the dialog, so only a close by the key
            // counts.
            closed_by_key = !dialog.isVisible();
            if (dialog.isVisible())
                dialog.done(2);
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QVERIFY(closed_by_key);
    }

    void messageCardShowsTextsPlain()
    {
        QString title, message;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* card = qobject_cast<SettingsMessageCard*>(d);
            if (card) {
                title = card->title_text();
                message = card->message_text();
                // Plain text: markup from a server stays visible as typed.
                for (QLabel* l : card->findChildren<QLabel*>())
                    if (l->textFormat() != Qt::PlainText)
                        message = "rich";
            }
            return int(QDialog::Accepted);
        });
        CustomDialog dialog;
        settings_host::show_message(dialog.current_page(), "Fehler", "<b>kaputt</b>", "warning");
        QCOMPARE(title, QString("Fehler"));
        QCOMPARE(message, QString("<b>kaputt</b>"));

        // Without a host the facade's box: a page on its own and the fake host.
        FakeSettingsHost host;
        // The page is a child of the host, which is how the helper functions find it.
        auto* page = new QWidget(&host);
        settings_host::show_message(page, "Erfolg", "gespeichert");
        QCOMPARE(host.messages.size(), 1);
        QCOMPARE(host.messages[0].kind, QString("information"));
        QVERIFY(settings_host::accept_dialog(page));
        QCOMPARE(host.accepts, 1);
        QWidget alone;
        // A page with no host above it gets false, and nothing is closed.
        QVERIFY(!settings_host::accept_dialog(&alone));
    }

    // The registered window through the start-up check: a page's accept
    // ends the dialog accepted and both records are read afresh.
    void pageAcceptEndsAcceptedAndStartupReadsAgain()
    {
        QTemporaryDir dir;
        QFile id(dir.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        // This id becomes the last part of the system settings path requested below.
        id.write("ws1");
        id.close();
        wsuuid::set_machine_id_files({dir.filePath("machine-id")});
        server.resetRoutes();
        server.clearLog();
        // Records cached by earlier tests would otherwise answer without a request and spoil the
        // counts.
        servcon::invalidate_cache();
        // The first, empty record makes the check open the settings window; the second has a name
        // and lets the check pass.
        server.on("GET", "settings/praxis/1").sequence({Reply::json(QJsonObject{}), Reply::json(QJsonObject{{"name", "Praxis Berg"}})});
        server.on("GET", "settings/system/ws1", Reply::json(QJsonObject{{"scanpath", dir.path()}, {"bdtpath", dir.path()}}));
        Registry::instance().add(Host::SettingsPage, keys::settings::kLokal, [](QWidget* parent, const QVariantMap&) {
            auto* page = new QLabel("lokal", parent);
            // The timer waits for the event loop, so the accept arrives when the dialog is running
            // and not while its page is still being built.
            QTimer::singleShot(0, page, [page] { settings_host::accept_dialog(page); });
            return page;
        });
        auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
        Startup startup(app, default_startup_steps(app));
        QVERIFY(startup.check_for_settings());
        // One read before the window opens and one after it is accepted; the same holds for the
        // system record.
        QCOMPARE(server.requestsTo("GET", "/settings/praxis/1").size(), 2);
        QCOMPARE(server.requestsTo("GET", "/settings/system/ws1").size(), 2);
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
