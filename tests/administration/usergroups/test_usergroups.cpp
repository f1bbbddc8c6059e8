/*
 * Drives the user-group settings page and its dialog against an in-process fake HTTP server, from
 * the pure rules for role groups and row heights up to clicks on painted buttons. Before each test
 * the custom groups and the server's routes are set afresh; a test then builds a loaded page in a
 * fake host, acts on it, and compares the recorded requests with the messages shown. Questions and
 * modal dialogs never wait for a person, because hooks answer them. Answers arrive through the
 * event loop, so a test waits for a signal or polls before it compares what depends on them.
 */
#include "administration/usergroups/usergroup_dialog.h"
#include "administration/usergroups/usergroup_rules.h"
#include "administration/usergroups/usergroups_page.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QHelpEvent>
#include <QListView>
#include <QToolTip>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The extra fields go in last, so one with the same key replaces the basic value.
QJsonObject user(int id, const QString& username, const QString& role, const QJsonObject& extra = {})
{
    QJsonObject u{{"id", id}, {"username", username}, {"prename", "Vor" + username}, {"name", "Nach" + username}, {"role", role}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        u.insert(it.key(), it.value());
    return u;
}

// The order counts: a dialog's check boxes stand in this order, so box 0 is id 1 and box 5 is id
// 6. Admin rights come in three forms here, the role (1), is_admin (2) and isadmin (6), and the
// roles are written in mixed case.
QJsonArray practice_users()
{
    return {user(1, "admin", "admin"), user(2, "arzt", "arzt", {{"is_admin", true}}), user(3, "mta", "MTA"),
            user(4, "helfer", "helfer"), user(5, "mfa", "mfa"), user(6, "boss", "Arzt", {{"isadmin", true}})};
}

// What a row shows: name, description when present, member count, and
// "🔒 System" for a role group.
QStringList row_texts(UserGroupsSettingsUI* page, int row)
{
    // An empty description is left out, which moves the member count: it is entry 2 of a row with
    // a description and entry 1 of a row without.
    const QModelIndex i = page->model()->index(row);
    QStringList out{i.data().toString()};
    if (const QString d = i.data(usergroups::GroupModel::DescriptionRole).toString(); !d.isEmpty())
        out << d;
    out << i.data(usergroups::GroupModel::MembersRole).toString();
    if (i.data(usergroups::GroupModel::SystemRole).toBool())
        out << "🔒 System";
    return out;
}

// Builds by hand what the view would pass to its delegate, so that sizeHint and helpEvent can be
// called directly with the row's real rectangle and the viewport's font.
QStyleOptionViewItem row_option(UserGroupsSettingsUI* page, int row)
{
    QStyleOptionViewItem o;
    o.initFrom(page->list()->viewport());
    o.rect = page->list()->visualRect(page->model()->index(row));
    o.widget = page->list();
    return o;
}

} // namespace

class TestUserGroups : public QObject {
    Q_OBJECT

    FakeServer server;
    // The custom groups as the server would store them. The GET route reads this list when a
    // request arrives, while POST, PATCH and DELETE answer without changing it, so a reload after
    // a write brings the same groups again.
    QJsonArray custom;

    void serve()
    {
        // Dropping the old routes first also removes whatever a test put over them, such as a
        // failing users/all.
        server.resetRoutes();
        server.on("GET", "users/all", Reply::json(practice_users()));
        server.on("GET", "settings/usergroups/", [this](const RecordedRequest&) { return Reply::json(custom); });
        server.on("POST", "settings/usergroups", Reply::json(QJsonObject{{"id", 12}}, 201));
        server.onRegex("PATCH", "settings/usergroups/([0-9]+)").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("DELETE", "settings/usergroups/([0-9]+)").reply(Reply::empty(204));
    }

    // The caller has to hold the returned host for as long as it uses the page, since the page was
    // built on it and is handed out as a bare pointer.
    std::pair<std::unique_ptr<FakeSettingsHost>, UserGroupsSettingsUI*> page_in_host()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* page = new UserGroupsSettingsUI(host.get(), FakeSettingsHost::page_args());
        // The QtTest macros leave the enclosing function with a bare return, which a function with
        // a return value cannot have; the lambda gives them a void one. A failed wait therefore
        // marks the test as failed but still runs on to the return below.
        [&] { QTRY_VERIFY(page->loaded()); }();
        // A reload that an earlier test's save started may still be on its
        // way; it must not count as this test's.
        [] { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }();
        // The page's own first reads are dropped from the log, so request counts in the tests
        // start at zero.
        server.clearLog();
        return {std::move(host), page};
    }

    // "Speichern" and its answer: Accepted once the server confirmed.
    static int saved(UserGroupDialog* dialog)
    {
        // The answer comes later through the event loop, so busy() is polled for up to ten
        // seconds. A timeout counts as Rejected, as does any result other than Accepted.
        dialog->save();
        if (!QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000))
            return int(QDialog::Rejected);
        return dialog->result() == QDialog::Accepted ? int(QDialog::Accepted) : int(QDialog::Rejected);
    }

    // The spy sees only signals sent after it is made. Call this directly after starting the
    // change, before anything else runs the event loop, or the signal is missed and the wait runs
    // out.
    static void wait_change(UserGroupsSettingsUI* page)
    {
        QSignalSpy done(page, &UserGroupsSettingsUI::change_finished);
        QVERIFY(done.wait(5000));
    }

private Q_SLOTS:
    // The address is read only once the server has started. The hook answers Yes to each question,
    // so no message box can stop the run; tests that need another answer set their own hook and
    // put this one back.
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
    }

    void init()
    {
        // Labor names one member by a plain id and one by a record, to cover both forms.
        // Rollen-Kopie is marked as a role group and gets no row of its own. The descriptions of
        // 100 and 2000 characters give the row heights 136 and 300 that listing() expects.
        custom = QJsonArray{
            QJsonObject{{"id", 7}, {"name", "Labor"}, {"description", QString(100, 'x')}, {"members", QJsonArray{3, QJsonObject{{"id", 5}}}}},
            QJsonObject{{"id", 8}, {"name", "Rollen-Kopie"}, {"is_role_group", true}, {"members", QJsonArray{}}},
            QJsonObject{{"id", 9}, {"name", "Archiv"}, {"description", QString(2000, 'y')}, {"members", QJsonArray{}}}};
        serve();
    }

    // Workers still waiting for an answer get time to finish before the test object, and the
    // server inside it, is destroyed.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    void roleGroups_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QList<qint64>>("members");
        // User 1 is an admin by role, 2 by is_admin and 6 by isadmin, so all three forms have to
        // be recognised for this row to hold.
        QTest::newRow("admin: role or either flag") << "system_admin" << QList<qint64>{1, 2, 6};
        QTest::newRow("arzt: any case, listed once") << "system_arzt" << QList<qint64>{2, 6};
        QTest::newRow("mfa: MTA counts") << "system_mfa" << QList<qint64>{3, 5};
        // A role that nobody has still gives a group, only with an empty member list.
        QTest::newRow("verwaltung: nobody") << "system_verwaltung" << QList<qint64>{};
    }

    void roleGroups()
    {
        QFETCH(QString, group);
        QFETCH(QList<qint64>, members);
        QJsonArray users = practice_users();
        users.append(users.at(1)); // a user the server lists twice counts once
        const QJsonArray groups = usergroups::role_groups(users);
        QCOMPARE(groups.size(), 4);
        for (const QJsonValue& g : groups)
            if (g.toObject().value("id").toString() == group)
                QCOMPARE(usergroups::member_ids(g.toObject().value("members")), members);
        // With no users at all there are no role groups, rather than four empty ones.
        QVERIFY(usergroups::role_groups({}).isEmpty());
    }

    void rowHeight_data()
    {
        QTest::addColumn<int>("characters");
        QTest::addColumn<int>("height");
        // A short description adds 22 to the bare 70, and 100 characters add 66. At 2000
        // characters the row has reached only 300, so the height does not go on growing in step
        // with the text.
        QTest::newRow("none") << 0 << 70;
        QTest::newRow("short") << 10 << 92;
        QTest::newRow("100") << 100 << 136;
        QTest::newRow("2000") << 2000 << 300;
    }

    void rowHeight()
    {
        QFETCH(int, characters);
        QFETCH(int, height);
        // The text is made of ä, which takes two bytes in UTF-8: a height worked out from bytes
        // would see 200 where the data says 100.
        QCOMPARE(usergroups::row_height(QString(characters, QChar(0x00e4))), height);
    }

    // Role groups first, then the custom groups but those marked as role
    // groups; member counts from ids or records.
    void listing()
    {
        auto [host, page] = page_in_host();
        // Four role groups plus Labor and Archiv make six; Rollen-Kopie is left out. The first
        // custom group is therefore row 4.
        QCOMPARE(page->model()->rowCount(), 6);
        QCOMPARE(row_texts(page, 0), (QStringList{"👑 Admin", "Administratoren", "3 Mitglied(er)", "🔒 System"}));
        QCOMPARE(row_texts(page, 2).value(2), QString("2 Mitglied(er)"));
        QCOMPARE(row_texts(page, 4).value(0), QString("Labor"));
        QCOMPARE(row_texts(page, 4).value(2), QString("2 Mitglied(er)"));
        QCOMPARE(row_texts(page, 5).value(0), QString("Archiv"));
        const auto hint = [page](int row) { return page->delegate()->sizeHint(row_option(page, row), page->model()->index(row)); };
        // The description "Administratoren" counts as a short one, hence 92. The delegate has to
        // give the same heights as row_height() does for the same lengths of text.
        QCOMPARE(hint(0), QSize(600, 92));
        QCOMPARE(hint(4).height(), 136);
        QCOMPARE(hint(5).height(), 300);

        // A failed read of the users keeps the groups shown and says why.
        server.on("GET", "users/all", Reply::error(500, "kaputt"));
        // The spy may be made after the call, because the answer can only be handled once wait()
        // runs the event loop.
        page->load_groups();
        QSignalSpy loaded(page, &UserGroupsSettingsUI::groups_loaded);
        QVERIFY(loaded.wait(5000));
        // Still six: the role groups, which are worked out from the users, also stay from the
        // earlier load.
        QCOMPARE(page->model()->rowCount(), 6);
        QVERIFY(!page->load_status()->isHidden());
        QCOMPARE(page->load_status()->text(), QString("Nicht geladen:\nBenutzer: kaputt"));
    }

    // The round buttons of a custom group answer a click; a role group has
    // none, only its lock with the tooltip.
    void rowButtons()
    {
        auto [host, page] = page_in_host();
        // The window is made tall enough that row 4 lies within the viewport. A click is sent to a
        // point, so a row scrolled out of sight would not get it.
        host->resize(800, 1200);
        page->resize(800, 1100);
        host->show();
        QVERIFY(QTest::qWaitForWindowExposed(host.get()));
        QStringList asked;
        // The answer No lets the question be recorded without a group being deleted.
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::No;
        });
        int dialogs_run = 0;
        // The hook stands in for running the dialog: it counts the group dialogs and turns each
        // down at once.
        dialogs::set_modal_hook([&dialogs_run](QDialog* d) {
            dialogs_run += qobject_cast<UserGroupDialog*>(d) != nullptr;
            return int(QDialog::Rejected);
        });
        QSignalSpy edits(page->delegate(), &usergroups::GroupRowDelegate::edit_clicked);
        QSignalSpy deletes(page->delegate(), &usergroups::GroupRowDelegate::delete_clicked);
        QWidget* viewport = page->list()->viewport();
        // Row rectangles depend on the layout, so they are taken after the window has its size and
        // is exposed.
        const QRect labor = page->list()->visualRect(page->model()->index(4));
        const QRect admin = page->list()->visualRect(page->model()->index(0));
        QVERIFY(viewport->rect().contains(labor));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, page->delegate()->delete_rect(labor).center());
        QCOMPARE(deletes.count(), 1);
        QCOMPARE(deletes.first().first().toJsonObject().value("id"), QJsonValue(7));
        QTest::mouseClick(viewport, Qt::LeftButton, {}, page->delegate()->edit_rect(labor).center());
        QCOMPARE(edits.count(), 1);
        // The same two spots are clicked on a role group's row. The rectangles can be worked out
        // for that row too, but the total must stay at the two clicks on Labor.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, page->delegate()->delete_rect(admin).center());
        QTest::mouseClick(viewport, Qt::LeftButton, {}, page->delegate()->edit_rect(admin).center());
        QCOMPARE(deletes.count() + edits.count(), 2);
        // The page acts on the clicks: it asks before deleting, opens the dialog to edit.
        QTRY_COMPARE(asked, QStringList{"Möchten Sie die Gruppe 'Labor' wirklich löschen?"});
        QTRY_COMPARE(dialogs_run, 1);
        QVERIFY(server.requestsTo("DELETE", "/settings/usergroups/7").isEmpty());
        // Both hooks hold references to local variables, so they must be replaced before this
        // function returns.
        dialogs::set_modal_hook({});
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });

        const QPoint lock = page->delegate()->lock_rect(admin, row_option(page, 0).font).center();
        // The help event is handed straight to the delegate instead of waiting for the mouse to
        // rest. It carries the point twice, in viewport coordinates to find the spot and in screen
        // coordinates to place the tooltip.
        QHelpEvent tip(QEvent::ToolTip, lock, viewport->mapToGlobal(lock));
        QVERIFY(page->delegate()->helpEvent(&tip, page->list(), row_option(page, 0), page->model()->index(0)));
        QTRY_COMPARE(QToolTip::text(), QString("System-Gruppen können nicht bearbeitet oder gelöscht werden"));
        const QPoint bin = page->delegate()->delete_rect(labor).center();
        QHelpEvent bin_tip(QEvent::ToolTip, bin, viewport->mapToGlobal(bin));
        QVERIFY(page->delegate()->helpEvent(&bin_tip, page->list(), row_option(page, 4), page->model()->index(4)));
        QTRY_COMPARE(QToolTip::text(), QString("Löschen"));
    }

    // The dialog lists the users in the server's order, checks the members
    // and gives back the checked ids in that order; new groups are posted.
    void createAndEdit()
    {
        auto [host, page] = page_in_host();
        int runs = 0;
        // The hook plays the user while the page waits for the dialog: it types, checks and saves,
        // and its return value is the dialog's outcome. When add_group() or edit_group() returns,
        // the request has already been answered.
        dialogs::set_modal_hook([&runs](QDialog* d) {
            auto* dialog = qobject_cast<UserGroupDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            QSignalSpy arrived(dialog, &UserGroupDialog::users_arrived);
            // If the users are there already, the signal will not come again, so the wait is only
            // for a dialog still loading.
            if (!dialog->users_loaded() && !arrived.wait(5000))
                return int(QDialog::Rejected);
            ++runs;
            if (dialog->windowTitle() == "Neue Gruppe") {
                dialog->name_field()->setText("Empfang");
                dialog->description_field()->setPlainText("Tresen");
                // The last user is checked before the first on purpose. The request must still
                // hold 1 before 6, so the order comes from the list and not from the clicks.
                dialog->member_boxes().at(5)->setChecked(true);
                dialog->member_boxes().at(0)->setChecked(true);
            } else {
                if (dialog->windowTitle() != "Gruppe bearbeiten" || dialog->name_field()->text() != "Labor")
                    return int(QDialog::Rejected);
                if (dialog->member_boxes().at(0)->text() != "Voradmin Nachadmin (admin)")
                    return int(QDialog::Rejected);
                // Boxes 2 and 4 belong to ids 3 and 5, the stored members of Labor, one given as
                // an id and one as a record. Box 3 is id 4, who is no member.
                if (!dialog->member_boxes().at(2)->isChecked() || !dialog->member_boxes().at(4)->isChecked()
                    || dialog->member_boxes().at(3)->isChecked())
                    return int(QDialog::Rejected);
                // Taking out id 3 leaves 5 as the only member the PATCH may carry.
                dialog->member_boxes().at(2)->setChecked(false);
            }
            return saved(dialog);
        });
        page->add_group();
        // value(0) gives an empty request when none was sent, so the comparison fails instead of
        // reading past the list. Logged paths start with a slash, unlike the routes.
        QCOMPARE(server.requestsTo("POST", "/settings/usergroups").value(0).jsonObject(),
                 (QJsonObject{{"name", "Empfang"}, {"description", "Tresen"}, {"members", QJsonArray{1, 6}}}));
        QCOMPARE(host->messages.last().text, QString("Gruppe erfolgreich erstellt!"));

        page->edit_group(custom.at(0).toObject());
        dialogs::set_modal_hook({});
        // Both dialogs must have got past the wait for their users.
        QCOMPARE(runs, 2);
        QCOMPARE(server.requestsTo("PATCH", "/settings/usergroups/7").value(0).jsonObject().value("members").toArray(),
                 (QJsonArray{5}));
        QCOMPARE(host->messages.last().text, QString("Gruppe erfolgreich aktualisiert!"));
    }

    // A write behind a proxy (its page, 200) keeps the dialog open with what
    // was typed and says why; no success card, the list not reloaded.
    void unconfirmedWriteKeepsTheDialog()
    {
        auto [host, page] = page_in_host();
        // This route goes over the one from serve() and answers a PATCH with a page of HTML
        // instead of JSON.
        server.onRegex("PATCH", "settings/usergroups/(\\d+)").reply(Reply::raw("<html>Anmeldung</html>", "text/html"));
        QList<msg::Request> told;
        msg::set_hook([&told](const msg::Request& r) {
            told << r;
            return QMessageBox::Ok;
        });
        QString kept;
        // Starts as false, so a dialog that never ran fails the check below.
        bool open = false;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<UserGroupDialog*>(d);
            QSignalSpy arrived(dialog, &UserGroupDialog::users_arrived);
            if (!dialog || (!dialog->users_loaded() && !arrived.wait(5000)))
                return int(QDialog::Rejected);
            dialog->name_field()->setText("Labor neu");
            const int r = saved(dialog);
            // The state is copied out here, while the dialog surely still exists; the checks come
            // after edit_group() has returned.
            open = dialog->result() != QDialog::Accepted;
            kept = dialog->name_field()->text();
            return r;
        });
        const int reads = server.requestsTo("GET", "/settings/usergroups/").size();
        page->edit_group(custom.at(0).toObject());
        dialogs::set_modal_hook({});
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        QVERIFY(open);
        QCOMPARE(kept, QString("Labor neu"));
        QCOMPARE(told.size(), 1);
        QCOMPARE(told.first().text, QString("Fehler beim Aktualisieren der Gruppe.\nUnerwartete Antwort des Servers."));
        // The error went through the message hook; the host, where success is shown, must have
        // received nothing.
        QVERIFY(host->messages.isEmpty());
        // Only the look at the stored group before writing: no reload.
        QCOMPARE(server.requestsTo("GET", "/settings/usergroups/").size(), reads + 1);
        serve();
    }

    // An edit whose user list could not be read cannot be saved (it would
    // drop every member).
    void dialogWaitsForUsers()
    {
        server.on("GET", "users/all", Reply::error(500, "kaputt"));
        UserGroupDialog dialog(nullptr, custom.at(0).toObject());
        QSignalSpy arrived(&dialog, &UserGroupDialog::users_arrived);
        // users_arrived also comes when the read failed, so the test can wait for it before
        // looking at the disabled button.
        QVERIFY(arrived.wait(5000));
        QVERIFY(!dialog.save_button()->isEnabled());
        QVERIFY(dialog.member_boxes().isEmpty());
    }

    void deleting_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("reloads");
        // Both success codes, with and without a body, must lead to the same message and one
        // reload. A failed delete leaves the list as it is.
        QTest::newRow("204") << 204 << "Gruppe erfolgreich gelöscht!" << 1;
        QTest::newRow("200") << 200 << "Gruppe erfolgreich gelöscht!" << 1;
        QTest::newRow("500") << 500 << "Fehler beim Löschen der Gruppe." << 0;
    }

    void deleting()
    {
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(int, reloads);
        server.onRegex("DELETE", "settings/usergroups/([0-9]+)")
            .reply(status == 204   ? Reply::empty(204)
                   : status == 200 ? Reply::json(QJsonObject{{"ok", true}})
                                   : Reply::error(500, "kaputt"));
        auto [host, page] = page_in_host();
        QStringList asked;
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.text;
            return QMessageBox::Yes;
        });
        page->delete_group(custom.at(0).toObject());
        // delete_group() returns before the server has answered; the message is only there after
        // change_finished.
        wait_change(page);
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        QCOMPARE(asked, QStringList{"Möchten Sie die Gruppe 'Labor' wirklich löschen?"});
        QCOMPARE(server.requestsTo("DELETE", "/settings/usergroups/7").size(), 1);
        QCOMPARE(host->messages.last().text, message);
        // The first load is no longer in the log, so the one read counted is the reload. It may
        // start after change_finished, hence the retries.
        QTRY_COMPARE(server.requestsTo("GET", "/settings/usergroups/").size(), reloads);
    }
};

// The class is declared in this source file, so its generated meta-object code has to be included
// after it.
QTEST_MAIN(TestUserGroups)
#include "test_usergroups.moc"
