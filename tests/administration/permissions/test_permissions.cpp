/*
 * Runs the page for role and group rights against a local fake server and checks what it shows,
 * sends and reports. A test sets the server's answers with serve(), builds a page through
 * page_in_host(), which waits for the load, then ticks boxes and saves through save(). What went
 * out is read from the server's request log, and what the user was told from the host's message
 * list. The server and the global configuration are shared by the tests, so routes are set anew
 * per test and the log is emptied after a page has loaded.
 */
#include "administration/permissions/permissions_page.h"
#include "core/edit/record_edit.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/unanswered_write.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QJsonArray>
#include <QMutex>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// QtTest runs the private slots in the order they are declared, between initTestCase() and
// cleanupTestCase(). A slot ending in _data fills the rows for the slot of the same name, which
// then runs once per row.
class TestPermissions : public QObject {
    Q_OBJECT

    FakeServer server;

    // The write routes answer "ok" but store nothing, so a test that uses them has to look at the
    // recorded request. saveWithoutAnswer() puts in routes that do store.
    void serve(const QJsonObject& roles, const QJsonArray& groups)
    {
        // Starts from an empty table, so that an error or HTML answer set by the test before does
        // not reach this one.
        server.resetRoutes();
        server.on("GET", "settings/permissions/roles", Reply::json(QJsonObject{{"roles", roles}}));
        server.on("GET", "settings/usergroups/", Reply::json(groups));
        server.onRegex("PUT", "settings/permissions/roles/([a-z]+)").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.onRegex("PATCH", "settings/usergroups/([0-9]+)").reply(Reply::json(QJsonObject{{"ok", true}}));
        server.on("GET", "settings/permissions/me", Reply::json(QJsonObject{{"permissions", QJsonObject{}}}));
    }

    // The page is built with a plain pointer to the host, so the caller must keep the returned
    // host for as long as it uses the page.
    std::pair<std::unique_ptr<FakeSettingsHost>, PermissionsSettingsUI*> page_in_host()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* page = new PermissionsSettingsUI(host.get(), FakeSettingsHost::page_args());
        // On failure QTRY_VERIFY does a bare return, which a function with a return value cannot
        // contain. The lambda takes that return: the failure is recorded, but this helper still
        // goes on and returns the page.
        [&] { QTRY_VERIFY(page->loaded()); }();
        // Drops the requests of the load, so that later counts cover only what the test itself
        // sets off.
        server.clearLog();
        return {std::move(host), page};
    }

    // Finds a box by its dotted key in a dynamic property and not by its label, so a changed
    // wording does not matter here. Gives null when no box has the key.
    static QCheckBox* box_of(PermissionsSettingsUI* page, const QString& key)
    {
        for (QCheckBox* c : page->categories()->findChildren<QCheckBox*>())
            if (c->property(PermissionsSettingsUI::kKeyProperty).toString() == key)
                return c;
        return nullptr;
    }

    // Counts the booleans at all depths: {"a": true, "b": {"c": false}} gives 1 + 1 = 2. A leaf of
    // another type brings in -1000, which pulls the sum below zero, so the comparison with 28
    // fails.
    static int leaves(const QJsonObject& tree)
    {
        int n = 0;
        for (const QJsonValue& v : tree) {
            if (v.isObject())
                n += leaves(v.toObject());
            else if (v.isBool())
                ++n;
            else
                return -1000; // anything else is a fault
        }
        return n;
    }

    // Returns the body of the first request that matches, not the latest; a test that saves twice
    // to one path must clear the log or count the requests. The paths here start with a slash,
    // unlike those of the routes.
    QJsonObject save(PermissionsSettingsUI* page, const QString& method, const QString& path)
    {
        QSignalSpy done(page, &PermissionsSettingsUI::save_finished);
        page->save_permissions();
        // The signal may already have come during the call above, for example when there is
        // nothing to send. wait() looks only for a further signal, so the list is checked first.
        [&] { QVERIFY(!done.isEmpty() || done.wait(5000)); }();
        return server.requestsTo(method, path).value(0).jsonObject();
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        QVERIFY(server.start());
        // The address is asked for after start(), and both settings must stand before the first
        // page is built and loads.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("chef"));
    }

    // Gives background work up to ten seconds to end before the test object, and the server in it,
    // is destroyed.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    // The rows fix one rule: only a boolean false unticks a box. A missing branch, a missing leaf,
    // the text "false" and a path that runs into a non-object all show as ticked.
    void reading_data()
    {
        QTest::addColumn<QJsonObject>("tree");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("checked");
        QTest::newRow("empty tree") << QJsonObject{} << "tabs.chat" << true;
        QTest::newRow("no toolbar") << QJsonObject{{"tabs", QJsonObject{{"chat", false}}}} << "toolbar.sms" << true;
        QTest::newRow("leaf false") << QJsonObject{{"tabs", QJsonObject{{"chat", false}}}} << "tabs.chat" << false;
        QTest::newRow("text leaf") << QJsonObject{{"tabs", QJsonObject{{"chat", "false"}}}} << "tabs.chat" << true;
        QTest::newRow("nested false") << QJsonObject{{"menu", QJsonObject{{"programm", QJsonObject{{"update", false}}}}}}
                                      << "menu.programm.update" << false;
        QTest::newRow("nested sibling") << QJsonObject{{"menu", QJsonObject{{"programm", QJsonObject{{"update", false}}}}}}
                                        << "menu.programm.ueber" << true;
        // "menu" is a boolean here although the key has two more parts below it; the lookup has to
        // stop there and fall back to true.
        QTest::newRow("part not an object") << QJsonObject{{"menu", true}} << "menu.programm.update" << true;
    }

    // What the boxes show for a tree, and a save of a change stores all 28
    // leaves with exactly the boxes' states.
    void reading()
    {
        QFETCH(QJsonObject, tree);
        QFETCH(QString, key);
        QFETCH(bool, checked);
        serve(QJsonObject{{"arzt", tree}}, {});
        auto [host, page] = page_in_host();
        QCOMPARE(page->group_box()->currentText(), QString("👨⚕️ Arzt (System)"));
        QCheckBox* box = box_of(page, key);
        QVERIFY(box);
        QCOMPARE(box->isChecked(), checked);

        // Must be a different box from the row's own: that one is compared with its first state
        // after the save, so the test may not touch it.
        QCheckBox* other = box_of(page, key == "tabs.dashboard" ? "tabs.kalender" : "tabs.dashboard");
        QVERIFY(other);
        // Without a change the page sends nothing, and there would be no body to look at.
        other->setChecked(!other->isChecked());
        const QJsonObject sent = save(page, "PUT", "/settings/permissions/roles/arzt").value("permissions").toObject();
        // Holds for the row with the empty tree too: what the server did not have is filled in
        // from the boxes, so a save turns a partial tree into a full one.
        QCOMPARE(leaves(sent), 28);
        QCOMPARE(PermissionsSettingsUI::get_permission_value(sent, key), checked);
        QCOMPARE(PermissionsSettingsUI::get_permission_value(sent, other->property(PermissionsSettingsUI::kKeyProperty).toString()),
                 other->isChecked());
        QVERIFY(sent.value("toolbar").toObject().value("formular").isBool());
    }

    // Categories, sub-headings and labels as staff read them.
    void layout()
    {
        serve({}, {});
        auto [host, page] = page_in_host();
        QStringList titles;
        for (QLabel* l : page->categories()->findChildren<QLabel*>("categoryTitle"))
            titles << l->text();
        // The lists are compared in order, so this also fixes the sequence in which the headings
        // are created.
        QCOMPARE(titles, (QStringList{"🔒 Patientendaten (prüft der Server)", "📑 Tabs", "📋 Menüeinträge", "🔧 Toolbar-Icons"}));
        QCOMPARE(page->categories()->findChildren<QCheckBox*>().size(), 28);
        // The two leading spaces are part of the label's text.
        QCOMPARE(box_of(page, "tabs.dashboard")->text(), QString("  🏠 Dashboard"));
        QCOMPARE(box_of(page, "menu.programm.ueber")->text(), QString("  Über Kalvoria"));
        QStringList headings;
        for (QLabel* l : page->categories()->findChildren<QLabel*>("subHeading"))
            headings << l->text();
        QCOMPARE(headings, (QStringList{"  Programm", "  Nachrichten", "  Kontakte", "  Patient", "  Formular"}));
    }

    // Role groups by PUT, user groups (role-marked ones too) by PATCH of
    // their rights alone (name and description are the group dialog's); the
    // cache asks anew. Nothing changed, nothing is sent.
    void savingGroups()
    {
        // The second group has no "permissions" at all and is marked as a role group; it still has
        // to be listed under its plain name, after the three system groups.
        serve({}, QJsonArray{QJsonObject{{"id", 7}, {"name", "Labor"}, {"permissions", QJsonObject{}}},
                             QJsonObject{{"id", 8}, {"name", "Rollen-Kopie"}, {"is_role_group", true}}});
        auto [host, page] = page_in_host();
        QStringList names;
        for (int i = 0; i < page->group_box()->count(); ++i)
            names << page->group_box()->itemText(i);
        QCOMPARE(names, (QStringList{"👨⚕️ Arzt (System)", "🔬 MFA (System)", "📋 Verwaltung (System)", "Labor", "Rollen-Kopie"}));

        page->group_box()->setCurrentText("📋 Verwaltung (System)");
        // Nothing was ticked since the group was chosen. save_finished comes all the same,
        // otherwise the helper would run into its time limit.
        save(page, "PUT", "/settings/permissions/roles/verwaltung");
        QVERIFY(server.requestsTo("PUT", "/settings/permissions/roles/verwaltung").isEmpty());
        box_of(page, "tabs.chat")->setChecked(false);
        save(page, "PUT", "/settings/permissions/roles/verwaltung");
        QCOMPARE(server.requestsTo("PUT", "/settings/permissions/roles/verwaltung").size(), 1);

        config::set_user(QJsonObject{{"username", "chef"}, {"role", "mfa"}});
        // Asked once before the save, so that there is an earlier answer to renew. The route for
        // "me" returns an empty tree, which is why the right reads as true both here and after the
        // save.
        QVERIFY(config::has_permission("tabs.chat"));
        page->group_box()->setCurrentText("Labor");
        box_of(page, "tabs.chat")->setChecked(false);
        // The question above may have asked the server for the user's rights; clearing here makes
        // the count of one further down stand for the renewal alone.
        server.clearLog();
        const QJsonObject body = save(page, "PATCH", "/settings/usergroups/7");
        QCOMPARE(body.keys(), QStringList{"permissions"});
        // The default is true, so a missing leaf fails the comparison and only a false that was
        // really sent passes.
        QCOMPARE(body.value("permissions").toObject().value("tabs").toObject().value("chat").toBool(true), false);
        QCOMPARE(host->messages.last().text,
                 QString("Berechtigungen gespeichert.\n\nSie gelten für die betroffenen Benutzer ab dem nächsten Start von Kalvoria."));
        QVERIFY(config::has_permission("tabs.chat"));
        QCOMPARE(server.requestsTo("GET", "/settings/permissions/me").size(), 1);

        // The entry keeps the new tree when it is shown again.
        page->group_box()->setCurrentIndex(0);
        // The step to entry 0 and back makes the page fill its boxes from the entry again. Without
        // it the check would only see the box as it was left.
        page->group_box()->setCurrentText("Labor");
        QVERIFY(!box_of(page, "tabs.chat")->isChecked());
        // The user is global state; later tests start without one.
        config::set_user({});
    }

    void failures()
    {
        serve({}, {});
        // Takes the place of the PUT route that serve() has just set, while reading still works,
        // so the page loads normally and only the save fails.
        server.onRegex("PUT", "settings/permissions/roles/([a-z]+)").reply(Reply::error(500, "kaputt"));
        auto [host, page] = page_in_host();
        box_of(page, "tabs.chat")->setChecked(false);
        save(page, "PUT", "/settings/permissions/roles/arzt");
        QVERIFY(!box_of(page, "tabs.chat")->isChecked()); // the input stays
        QCOMPARE(host->messages.last().text,
                 QString("Die Berechtigungen konnten nicht gespeichert werden.\nMöglicherweise ist der Server noch nicht auf dem nötigen Stand."));

        // Unreadable role trees are not offered as "everything allowed".
        server.on("GET", "settings/permissions/roles", Reply::error(500, "kaputt"));
        auto [host2, empty] = page_in_host();
        // With the role trees failing and the list of user groups empty, no entry is left.
        QCOMPARE(empty->group_box()->count(), 0);
        // Called directly, because the answer is expected at once: with no group chosen there is
        // nothing to send and nothing to wait for.
        empty->save_permissions();
        QCOMPARE(host2->messages.last().text, QString("Keine Gruppe ausgewählt."));
        QVERIFY(server.requests().isEmpty());
        QCOMPARE(empty->load_status()->text(), QString("Nicht geladen:\nSystem-Gruppen: kaputt"));
    }

    void saveWithoutAnswer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The group's rights are stored and the connection drops before the
    // answer: the read after it tells; where it cannot, the page says it is
    // unclear and keeps the boxes as set.
    void saveWithoutAnswer()
    {
        QFETCH(bool, reads_fail);
        serve({}, {});
        // Shared by the two handlers and the test, each of which locks it. The handlers hold their
        // own reference, so the data outlives this function for as long as the routes exist.
        struct Stored {
            QMutex mutex;
            QJsonObject rights;
        };
        auto stored = std::make_shared<Stored>();
        server.on("GET", "settings/usergroups/", [stored](const RecordedRequest&) {
            QMutexLocker lock(&stored->mutex);
            return Reply::json(QJsonArray{QJsonObject{{"id", 7}, {"name", "Labor"}, {"permissions", stored->rights}}});
        });
        server.onRegex("PATCH", "settings/usergroups/7", [stored](const RecordedRequest& r) {
            QMutexLocker lock(&stored->mutex);
            stored->rights = r.jsonObject().value("permissions").toObject();
            return Reply::json(QJsonObject{{"ok", true}});
        });
        auto [host, page] = page_in_host();
        page->group_box()->setCurrentText("Labor");
        // Put in place only now, after the routes it works on are set and the page has loaded;
        // with reads_fail the load itself would otherwise get no answer.
        test::UnansweredWrite silent(server, "PATCH", "settings/usergroups/7", "settings/usergroups/", reads_fail);
        box_of(page, "tabs.chat")->setChecked(false);
        save(page, "PATCH", "/settings/usergroups/7");
        // A write without an answer is not sent a second time.
        QCOMPARE(silent.writes(), 1);
        {
            QMutexLocker lock(&stored->mutex);
            QCOMPARE(stored->rights.value("tabs").toObject().value("chat").toBool(true), false);
        }
        if (reads_fail) {
            QCOMPARE(host->messages.last().title, QString("Warnung"));
            QCOMPARE(host->messages.last().text, edit::unknown_save_text());
            QVERIFY(!box_of(page, "tabs.chat")->isChecked()); // the input stays
        } else {
            QCOMPARE(host->messages.last().text,
                     QString("Berechtigungen gespeichert.\n\nSie gelten für die betroffenen Benutzer ab dem nächsten "
                             "Start von Kalvoria."));
        }
        // Whichever way it ended, the page must be usable again, so that the user can retry or
        // change group.
        QVERIFY(page->save_button()->isEnabled());
        QVERIFY(page->group_box()->isEnabled());
    }

    // A proxy's page in place of the groups is said, not shown as none; a
    // save it answers keeps the page's message of failure.
    void proxyPage()
    {
        serve({}, {});
        const Reply page_of_proxy = Reply::raw("<html>Anmeldung</html>", "text/html");
        server.on("GET", "settings/usergroups/", page_of_proxy);
        auto [host, page] = page_in_host();
        // Only the user groups could not be read; the three system groups come from another route
        // and are still offered.
        QCOMPARE(page->group_box()->count(), 3);
        QVERIFY(!page->load_status()->isHidden());
        QCOMPARE(page->load_status()->text(),
                 QString("Nicht geladen:\nBenutzergruppen: Unerwartete Antwort des Servers."));
        // The PUT gets HTML where JSON is expected, and the page must not take that for a stored
        // change.
        server.onRegex("PUT", "settings/permissions/roles/([a-z]+)").reply(page_of_proxy);
        box_of(page, "tabs.chat")->setChecked(false);
        save(page, "PUT", "/settings/permissions/roles/arzt");
        QCOMPARE(host->messages.last().title, QString("Fehler"));
    }
};

// The class with Q_OBJECT is declared in this source file and not in a header, so the generated
// moc code has to be included after it.
QTEST_MAIN(TestPermissions)
#include "test_permissions.moc"
