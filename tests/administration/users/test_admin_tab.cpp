/*
 * Tests the user administration page against a fake practice server that really keeps its users
 * and its reminder account, so a write can be checked both in the request log and in what was
 * stored. The route handlers, the tests and the page meet in one shared state, guarded by a mutex.
 * Before each test the users, the failure switches, the logged-in user and the client's cache are
 * reset, but the routes are set only once, so a test that replaces a route has to put it back. A
 * test then loads the page in a fake host, fills in fields, starts a delete or save, and waits for
 * its finished signal before comparing messages and requests.
 */
#include "administration/users/admin_tab.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/unanswered_write.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Logins and last login are the same for each user, so the label texts "3" and "15.12.2026 -
// 07:58:00" can be expected. The birthday is null and the number 0, as for a user whose details
// were never filled in.
QJsonObject user(int id, const QString& username, const QString& role, const QString& prename, const QString& name)
{
    return QJsonObject{{"id", id},         {"username", username}, {"title", ""},    {"prename", prename},
                       {"name", name},     {"birthday", QJsonValue()}, {"number", 0}, {"email", username + "@praxis.example"},
                       {"phone", ""},      {"mobil", ""},           {"fax", ""},      {"role", role},
                       {"logins", 3},      {"lastlogin", "2026-12-15T07:58:00"}};
}

// The practice server's users and settings, kept between requests.
struct Practice {
    // Each route handler that uses the fields below holds this lock while it does. It is not
    // recursive, so nobody holding it may call set_users(), users() or log_in().
    QMutex lock;
    QJsonArray users;
    bool roles_fail = false;
    // Makes both ways of writing the reminder fail; the stored value then stays as it was. Reading
    // it has its own switch below.
    bool reminder_fails = false;
    bool reminder_read_fails = false;
    // Kept just as it was sent: null for no account, an object with only an id, or a whole account
    // record as older clients stored it.
    QJsonValue reminder;
    // Above the ids the tests hand out themselves, which go up to 9, so a registered user never
    // meets an existing one.
    int next_id = 10;
};

} // namespace

class TestAdminTab : public QObject {
    Q_OBJECT

    FakeServer server;
    // Handlers hold their own copy of this pointer, so the data lives as long as any route that
    // uses it.
    std::shared_ptr<Practice> practice = std::make_shared<Practice>();
    // Read by the message hook at the moment a question is asked, so a test can set it at any time
    // before. init() puts it back to Yes.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    QStringList questions;

    void serve()
    {
        auto p = practice;
        // Finds a user's position by any field, with the value as it stands in the path. Numbers
        // are compared as text, so "2" finds id 2 and "arzt" finds a username with the same code;
        // -1 means nobody.
        const auto find = [](const QJsonArray& users, const QString& key, const QString& value) -> qsizetype {
            for (qsizetype i = 0; i < users.size(); ++i) {
                const QJsonValue v = users.at(i).toObject().value(key);
                if ((v.isDouble() ? QString::number(v.toInt()) : v.toString()) == value)
                    return i;
            }
            return -1;
        };
        server.on("GET", "users/", [p](const RecordedRequest&) {
            QMutexLocker lock(&p->lock);
            return Reply::json(p->users);
        });
        server.onRegex("GET", "username/([^/]+)", [p, find](const RecordedRequest& r) {
            QMutexLocker lock(&p->lock);
            const qsizetype i = find(p->users, "username", r.captures.value(0));
            return i < 0 ? Reply::error(404, "User not found") : Reply::json(p->users.at(i));
        });
        // The case of the role is ignored: a request for admin also finds a user whose role is
        // written "Admin".
        server.onRegex("GET", "usersrole/([^/]+)", [p](const RecordedRequest& r) {
            QMutexLocker lock(&p->lock);
            QJsonArray out;
            for (const QJsonValue& u : std::as_const(p->users))
                if (u.toObject().value("role").toString().compare(r.captures.value(0), Qt::CaseInsensitive) == 0)
                    out.append(u);
            return Reply::json(out);
        });
        // Read into a JSON object the keys would be sorted as a, m, z and the roles come out as
        // arzt, mfa, admin. rolesAndLoginFacts() expects admin first, the order in the text.
        server.on("GET", "roles/", [p](const RecordedRequest&) {
            QMutexLocker lock(&p->lock);
            if (p->roles_fail)
                return Reply::error(500, "kaputt");
            // An object keeps the server's order only in its text.
            return Reply::raw(R"({"z": "admin", "a": "arzt", "m": "mfa"})", "application/json");
        });
        server.onRegex("DELETE", "userid/([0-9]+)", [p, find](const RecordedRequest& r) {
            QMutexLocker lock(&p->lock);
            const qsizetype i = find(p->users, "id", r.captures.value(0));
            if (i < 0)
                return Reply::error(404, "User not found");
            p->users.removeAt(i);
            return Reply::json(QJsonObject{{"ok", true}});
        });
        // A user is changed under the id but read under the name, though both paths begin with
        // username/. The pattern takes digits only.
        server.onRegex("PATCH", "username/([0-9]+)", [p, find](const RecordedRequest& r) {
            QMutexLocker lock(&p->lock);
            const qsizetype i = find(p->users, "id", r.captures.value(0));
            if (i < 0)
                return Reply::error(404, "User not found");
            // The body is laid over the stored user: fields it leaves out keep their value. The
            // password is taken out first, so it never shows up in a later answer.
            QJsonObject u = p->users.at(i).toObject();
            QJsonObject body = r.jsonObject();
            body.remove("password");
            for (auto it = body.begin(); it != body.end(); ++it)
                u.insert(it.key(), it.value());
            p->users.replace(i, u);
            return Reply::json(u);
        });
        server.on("POST", "register", [p](const RecordedRequest& r) {
            QMutexLocker lock(&p->lock);
            QJsonObject u = r.jsonObject();
            u.remove("password");
            // The server gives the id and starts the login facts at 0 and null, whatever the
            // client sent.
            u.insert("id", p->next_id++);
            u.insert("logins", 0);
            u.insert("lastlogin", QJsonValue());
            p->users.append(u);
            return Reply::json(u, 201);
        });
        // The second account has no name and is to be listed by its address. The first carries a
        // password, so reminderAccounts() can check that it does not travel back with the choice.
        server.on("GET", "settings/usermail/all",
                  Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Berger"}, {"email", "berger@praxis.example"},
                                                     {"imap_user", "berger"}, {"imap_password", "geheim1"}},
                                         QJsonObject{{"id", 2}, {"name", ""}, {"email", "nur@praxis.example"}}}));
        // The first of these has neither name nor address, which the page has to show as
        // "Unbekannt".
        server.on("GET", "settings/praxismail/all",
                  Reply::json(QJsonArray{QJsonObject{{"id", 3}, {"email", ""}},
                                         QJsonObject{{"id", 4}, {"name", "Empfang"}, {"email", "empfang@praxis.example"},
                                                     {"imap_user", "empfang"}, {"imap_password", "geheim4"}}}));
        server.on("GET", "settings/config/task_reminder", [p](const RecordedRequest&) {
            QMutexLocker lock(&p->lock);
            if (p->reminder_read_fails)
                return Reply::error(500, "kaputt");
            return Reply::json(QJsonObject{{"task_reminder_email_account", p->reminder}});
        });
        // Both methods store the value alike. The page tries POST first and PATCH after it fails,
        // so both have to be there.
        for (const char* method : {"POST", "PATCH"})
            server.on(method, "settings/config/task_reminder", [p](const RecordedRequest& r) {
                QMutexLocker lock(&p->lock);
                if (p->reminder_fails)
                    return Reply::error(500, "kaputt");
                p->reminder = r.jsonObject().value("task_reminder_email_account");
                return Reply::json(QJsonObject{{"ok", true}});
            });
    }

    void set_users(const QJsonArray& users)
    {
        QMutexLocker lock(&practice->lock);
        practice->users = users;
    }

    // Gives back a copy, so a caller can go through it without holding the lock while the server
    // works on.
    QJsonArray users() const
    {
        QMutexLocker lock(&practice->lock);
        return practice->users;
    }

    // Sets the stored record of that name as the logged-in user; an unknown name leaves the
    // current one in place.
    void log_in(const QString& username)
    {
        for (const QJsonValue& u : users())
            if (u.toObject().value("username") == username)
                config::set_user(u.toObject());
    }

    std::pair<std::unique_ptr<FakeSettingsHost>, AdminTabUI*> page_in_host()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* page = new AdminTabUI(host.get(), FakeSettingsHost::page_args());
        // Wrapped in a void lambda because the macro returns without a value on failure. The page
        // is handed back even then, with the test already marked as failed.
        [&] { QTRY_VERIFY(page->loaded()); }();
        server.clearLog();
        return {std::move(host), page};
    }

    // Whatever was sent with a method other than GET. A refused action must leave this empty.
    QList<RecordedRequest> writes() const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : server.requests())
            if (r.method != "GET")
                out.append(r);
        return out;
    }

    // Looks at the username kept with the row and not at its text, which also holds the full name
    // and perhaps a mark. Null when the user has no row.
    static QListWidgetItem* row_of(AdminTabUI* page, const QString& username)
    {
        for (int i = 0; i < page->user_list()->count(); ++i)
            if (page->user_list()->item(i)->data(AdminTabUI::kUsernameRole).toString() == username)
                return page->user_list()->item(i);
        return nullptr;
    }

    // Returns once the user's details have arrived, so that what a test types afterwards is not
    // overwritten by them. The spy is made before the request starts.
    static void show_user(AdminTabUI* page, const QString& username)
    {
        QListWidgetItem* item = row_of(page, username);
        QVERIFY(item);
        page->user_list()->setCurrentItem(item);
        QSignalSpy shown(page, &AdminTabUI::detail_shown);
        page->get_user_detail(item);
        QVERIFY(shown.wait(5000));
    }

    // No message at all reads as an empty text, so a data row can expect silence with "".
    static QString last_text(const FakeSettingsHost& host)
    {
        return host.messages.isEmpty() ? QString() : host.messages.last().text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        logging::set_stderr_enabled(false);
        QVERIFY(server.start());
        serve();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        // The hook stays for the whole run. Tests change the answer variable instead of the hook
        // and read the questions from the list.
        msg::set_hook([this](const msg::Request& r) {
            questions << r.text;
            return answer;
        });
    }

    void init()
    {
        set_users({user(1, "admin", "admin", "Petra", "Hoffmann"), user(2, "arzt", "arzt", "Thomas", "Berger"),
                   user(3, "mfa", "MFA", "Julia", "Schneider")});
        // Taken only after set_users(), which locks the same mutex itself.
        QMutexLocker lock(&practice->lock);
        practice->roles_fail = practice->reminder_fails = practice->reminder_read_fails = false;
        practice->reminder = QJsonValue();
        // Let go by hand before log_in(), which reads the users under this lock and would
        // otherwise wait for itself for ever.
        lock.unlock();
        log_in("admin");
        // Lists cached by an earlier test would otherwise be used in place of the users just set.
        servcon::invalidate_cache();
        questions.clear();
        answer = QMessageBox::Yes;
        server.clearLog();
    }

    // Gives requests still under way time to end while the server is there to answer them.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    // ---- deleting ----

    void deleting_data()
    {
        QTest::addColumn<QString>("me");
        QTest::addColumn<bool>("second_admin");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("stale_cache");
        // An empty message means no refusal, and then exactly one question is asked. An empty path
        // in the next column means nothing may be written.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("deleted");

        // With no row chosen here, the refusals are those for the logged-in admin. Being the last
        // admin comes before deleting oneself: only with a second admin does the second reason
        // show.
        QTest::newRow("no row, sole admin") << "admin" << false << "" << true << false
                                            << "Löschen nicht möglich. Der Nutzer ist der letzte Administrator" << "";
        QTest::newRow("no row, two admins") << "admin" << true << "" << true << false
                                            << "Sie können sich nicht selbst löschen." << "";
        QTest::newRow("own row, two admins") << "admin" << true << "admin" << true << false
                                             << "Sie können sich nicht selbst löschen." << "";
        QTest::newRow("other admin, yes") << "admin" << true << "chef" << true << false << "" << "/userid/9";
        QTest::newRow("other admin, no") << "admin" << true << "chef" << false << false << "" << "";
        QTest::newRow("other user, yes") << "admin" << false << "arzt" << true << false << "" << "/userid/2";
        // chef was an admin when the list was cached; since then admin is the only one left.
        QTest::newRow("stale cached admin list") << "chef" << false << "admin" << true << true
                                                 << "Löschen nicht möglich. Der Nutzer ist der letzte Administrator" << "";
    }

    void deleting()
    {
        QFETCH(QString, me);
        QFETCH(bool, second_admin);
        QFETCH(QString, selected);
        QFETCH(bool, yes);
        QFETCH(bool, stale_cache);
        QFETCH(QString, message);
        QFETCH(QString, deleted);

        QJsonArray list = users();
        // chef becomes the fourth user, at index 3. The role is written "Admin" with a capital, so
        // counting the admins has to ignore case.
        list.append(user(9, "chef", second_admin || stale_cache ? "Admin" : "arzt", "Eva", "Chef"));
        set_users(list);
        if (stale_cache) {
            // This read puts a list of two admins into the client's cache. chef is then demoted on
            // the server alone; a page that trusted the cache would count two and let the last
            // admin go.
            QCOMPARE(servcon::get_jsondata("usersrole", "admin").toArray().size(), 2);
            list.replace(3, user(9, "chef", "arzt", "Eva", "Chef"));
            set_users(list);
        }
        // Before the page is built, so that it loads with this user logged in.
        log_in(me);
        answer = yes ? QMessageBox::Yes : QMessageBox::No;
        auto [host, page] = page_in_host();
        if (!selected.isEmpty())
            page->user_list()->setCurrentItem(row_of(page, selected));

        QSignalSpy done(page, &AdminTabUI::delete_finished);
        page->delete_user();
        // The signal also comes after a refusal and after No, so each row can wait for it.
        QVERIFY(done.wait(5000));
        QCOMPARE(last_text(*host), message);
        // A refusal comes without a question; otherwise the user is asked once, whatever the
        // answer.
        QCOMPARE(questions.size(), message.isEmpty() ? 1 : 0);
        if (deleted.isEmpty()) {
            QVERIFY(writes().isEmpty());
            return;
        }
        QCOMPARE(writes().size(), 1);
        QCOMPARE(writes().first().path, deleted);
        // The list is read again only after delete_finished, so this spy can still be made here.
        // The row has to disappear through that reload.
        QSignalSpy reloaded(page, &AdminTabUI::list_loaded);
        QVERIFY(reloaded.wait(5000));
        QVERIFY(!row_of(page, selected));
        QCOMPARE(page->user_list()->count(), users().size());
    }

    void failedDeleteIsShown()
    {
        // The reason given with the 409 must appear below the page's own sentence.
        server.onRegex("DELETE", "userid/([0-9]+)").reply(Reply::error(409, "Nutzer hat offene Aufgaben"));
        auto [host, page] = page_in_host();
        page->user_list()->setCurrentItem(row_of(page, "arzt"));
        QSignalSpy done(page, &AdminTabUI::delete_finished);
        page->delete_user();
        QVERIFY(done.wait(5000));
        QCOMPARE(done.first().first().toBool(), false);
        QCOMPARE(last_text(*host), QString("Der Nutzer konnte nicht gelöscht werden:\nNutzer hat offene Aufgaben"));
        // The user was not deleted, so all three rows remain.
        QCOMPARE(page->user_list()->count(), 3);
        // init() does not set the routes, so the failing one would stay for the tests that follow.
        server.resetRoutes();
        serve();
    }

    // ---- saving ----

    void saving_data()
    {
        QTest::addColumn<bool>("create");
        QTest::addColumn<QString>("shown");
        // Field names and the text to type into them; fields not named keep what the page shows.
        QTest::addColumn<QVariantMap>("typed");
        QTest::addColumn<QString>("role");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("written");
        // Only the keys listed here are compared. An invalid QVariant stands for a key that must
        // be missing, since the value of a missing key converts to just that.
        QTest::addColumn<QVariantMap>("sent");

        QTest::newRow("create with a taken name")
            << true << "" << QVariantMap{{"username", "arzt"}} << "arzt" << "Username wird bereits verwendet!" << ""
            << QVariantMap{};
        // "1.2.1980" goes out as "1980-2-1", turned round without padding zeros. Number and role
        // were not changed and must not be sent, while the id goes along.
        QTest::newRow("day.month.year") << false << "arzt" << QVariantMap{{"birthday", "1.2.1980"}} << "arzt"
                                        << "Änderungen erfolgreich gespeichert!" << "PATCH /username/2"
                                        << QVariantMap{{"birthday", "1980-2-1"}, {"id", 2}, {"number", QVariant()}, {"role", QVariant()}};
        // The ISO form is turned down before anything is sent, although dates go out with the year
        // first.
        QTest::newRow("ISO date refused")
            << false << "arzt" << QVariantMap{{"birthday", "1980-02-01"}} << "arzt"
            << "Datumsformat fehlerhaft. Geben sie das Datum bitte wie folgt ein:Tag.Monat.Jahr, wobei Tag und Monat "
               "als zweistellige Zahl, das Jahr vierstellige Zahl eingegeben werden muss."
            << "" << QVariantMap{};
        QTest::newRow("passwords differ") << false << "arzt" << QVariantMap{{"password", "geheim1"}, {"password2", "geheim2"}}
                                          << "arzt" << "Die Passwörter stimmen nicht überein!" << "" << QVariantMap{};
        QTest::newRow("password sent") << false << "arzt" << QVariantMap{{"password", "geheim1"}, {"password2", "geheim1"}}
                                       << "arzt" << "Änderungen erfolgreich gespeichert!" << "PATCH /username/2"
                                       << QVariantMap{{"password", "geheim1"}};
        // Nothing is typed; the changed role alone must trigger the refusal, as admin is the only
        // one with that role.
        QTest::newRow("sole admin demoted") << false << "admin" << QVariantMap{} << "arzt"
                                            << "Rollenzuweisung nicht möglich. Der Nutzer ist der letzte Administrator"
                                            << "" << QVariantMap{};
        // A taken name is reported as taken. A free one, in the next row, is refused too, because
        // renaming is not offered here; neither may write anything.
        QTest::newRow("renamed to another user") << false << "arzt" << QVariantMap{{"username", "mfa"}} << "arzt"
                                                 << "Username wird bereits verwendet!" << "" << QVariantMap{};
        QTest::newRow("renamed to a free name")
            << false << "arzt" << QVariantMap{{"username", "berger"}} << "arzt"
            << "Nutzernamen lassen sich hier nicht ändern. Es wurde nichts gespeichert." << "" << QVariantMap{};
        // The number is typed as text but has to go out as a JSON number. The birthday, left
        // empty, is sent as an empty text rather than left out.
        QTest::newRow("create") << true << "" << QVariantMap{{"username", "neu"}, {"prename", "Nina"}, {"name", "Neu"},
                                                             {"number", "4711"}, {"password", "pw"}, {"password2", "pw"}}
                                << "mfa" << "Änderungen erfolgreich gespeichert!" << "POST /register"
                                << QVariantMap{{"username", "neu"}, {"number", 4711}, {"role", "mfa"}, {"birthday", ""},
                                               {"password", "pw"}};
    }

    void saving()
    {
        QFETCH(bool, create);
        QFETCH(QString, shown);
        QFETCH(QVariantMap, typed);
        QFETCH(QString, role);
        QFETCH(QString, message);
        QFETCH(QString, written);
        QFETCH(QVariantMap, sent);

        auto [host, page] = page_in_host();
        // A new user starts from the create form; an existing one must have arrived before the
        // typing below.
        if (create)
            page->add_User();
        else
            show_user(page, shown);
        for (auto it = typed.begin(); it != typed.end(); ++it)
            page->field(it.key())->setText(it.value().toString());
        page->role_box()->setCurrentText(role);
        server.clearLog();

        QSignalSpy done(page, &AdminTabUI::save_finished);
        // The argument says whether to create, taken from the mode the page itself has reached, so
        // add_User() must really have switched it.
        page->patch_user(page->mode() == AdminTabUI::Mode::Create);
        QVERIFY(done.wait(5000));
        QCOMPARE(last_text(*host), message);
        // Writes to the settings, such as the reminder account, are set aside: exactly one write
        // may concern the user.
        QList<RecordedRequest> user_writes;
        for (const RecordedRequest& r : writes())
            if (!r.path.startsWith("/settings/"))
                user_writes.append(r);
        if (written.isEmpty()) {
            // A refusal holds for the whole save, the settings included.
            QVERIFY(writes().isEmpty());
            return;
        }
        QCOMPARE(user_writes.size(), 1);
        QCOMPARE(user_writes.first().method + " " + user_writes.first().path, written);
        const QJsonObject body = user_writes.first().jsonObject();
        for (auto it = sent.begin(); it != sent.end(); ++it)
            QCOMPARE(body.value(it.key()).toVariant(), it.value());
        // A password may be in the request only where the row expects one; an untouched field must
        // not send an empty one.
        QVERIFY(sent.contains("password") || !body.contains("password"));
        // After a save the password no longer stands in the form, and a page that was creating now
        // edits the user it made.
        QVERIFY(page->field("password")->text().isEmpty());
        QCOMPARE(page->mode(), AdminTabUI::Mode::Edit);
        if (create) {
            // The new row comes with a reload that may end after save_finished.
            QTRY_VERIFY(row_of(page, "neu"));
            QCOMPARE(page->field("username")->text(), QString("neu"));
        }
    }

    void saveWithoutAnswer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The change is stored and the connection drops before the answer: the
    // read after it tells; where it cannot, the page says it is unclear and
    // keeps what was typed.
    void saveWithoutAnswer()
    {
        QFETCH(bool, reads_fail);
        auto [host, page] = page_in_host();
        // Shown before the silent write is set up, so the details still load normally.
        show_user(page, "arzt");
        page->field("phone")->setText("0761 99");
        // Has to live until the save is over: it takes the place of the server's normal answers
        // and counts the writes.
        test::UnansweredWrite silent(server, "PATCH", "username/2", "username/arzt", reads_fail);
        QSignalSpy done(page, &AdminTabUI::save_finished);
        page->patch_user(false);
        QVERIFY(done.wait(10000));
        // One write only: a lost answer must not make the page send the change again.
        QCOMPARE(silent.writes(), 1);
        // arzt is at index 1. The change is stored in both rows; they differ only in whether the
        // page can find that out.
        QCOMPARE(users().at(1).toObject().value("phone").toString(), QString("0761 99"));
        if (reads_fail) {
            QCOMPARE(host->messages.last().title, QString("Warnung"));
            QCOMPARE(last_text(*host), edit::unknown_save_text());
        } else {
            QCOMPARE(last_text(*host), QString("Änderungen erfolgreich gespeichert!"));
        }
        QCOMPARE(page->field("phone")->text(), QString("0761 99"));
        // The user can try again even when the outcome is unknown.
        QVERIFY(page->save_button()->isEnabled());
    }

    // Without the server's roles the four fallback roles are offered and a
    // user's role is chosen without regard to case; a save without a change
    // sends nothing, and another role goes as shown.
    // Elements of the list that are no users get no row.
    void junkInTheUserList()
    {
        // Six elements, of which only arzt is a user: the others are an object without a username,
        // a number, a text, null and a record whose username is empty.
        set_users({user(2, "arzt", "arzt", "Thomas", "Berger"), QJsonObject{{"x", 1}}, 5, "mfa", QJsonValue(),
                   QJsonObject{{"username", ""}, {"name", "Leer"}}});
        auto [host, page] = page_in_host();
        QCOMPARE(page->user_list()->count(), 1);
        QVERIFY(row_of(page, "arzt"));
    }

    void fallbackRoles()
    {
        // Set before the page is built, since the roles are read while it loads.
        practice->roles_fail = true;
        auto [host, page] = page_in_host();
        QStringList offered;
        for (int i = 0; i < page->role_box()->count(); ++i)
            offered << page->role_box()->itemText(i);
        QCOMPARE(offered, (QStringList{"Admin", "Arzt", "MFA", "Verwaltung"}));
        show_user(page, "arzt");
        // The stored role is "arzt" and the box offers "Arzt". The difference in case must select
        // the entry but not count as a change, so the first save sends no PATCH.
        QCOMPARE(page->role_box()->currentText(), QString("Arzt"));
        QSignalSpy done(page, &AdminTabUI::save_finished);
        page->patch_user(false);
        QVERIFY(done.wait(5000));
        QVERIFY(server.requestsTo("PATCH", "/username/2").isEmpty());
        page->role_box()->setCurrentText("MFA");
        // The same spy serves for the second save, since wait() looks for a new signal.
        page->patch_user(false);
        QVERIFY(done.wait(5000));
        QCOMPARE(server.requestsTo("PATCH", "/username/2").value(0).jsonObject().value("role").toString(), QString("MFA"));
    }

    // The server's roles in the order written; a role missing from them
    // stays the user's own rather than becoming the one shown before.
    void rolesAndLoginFacts()
    {
        QJsonArray list = users();
        // helfer is not among the server's roles, and the login facts are null: they have to read
        // "0" and "Noch nie".
        QJsonObject helfer = user(5, "helfer", "helfer", "Lukas", "Wagner");
        helfer.insert("logins", QJsonValue());
        helfer.insert("lastlogin", QJsonValue());
        list.append(helfer);
        // A deactivated user is marked; one without the field is active.
        QJsonObject gone = user(6, "zeller", "mfa", "Zoe", "Zeller");
        gone.insert("is_active", false);
        list.append(gone);
        set_users(list);
        auto [host, page] = page_in_host();
        QCOMPARE(page->role_box()->itemText(0), QString("admin"));
        QCOMPARE(page->role_box()->itemText(2), QString("mfa"));
        QCOMPARE(page->user_list()->item(0)->text(), QString("Hoffmann, Petra(admin)"));
        // No row has been chosen yet; these facts belong to the logged-in admin.
        QCOMPARE(page->logins_label()->text(), QString("3"));
        QCOMPARE(page->lastlogin_label()->text(), QString("15.12.2026 - 07:58:00"));

        show_user(page, "helfer");
        QCOMPARE(page->logins_label()->text(), QString("0"));
        QCOMPARE(page->lastlogin_label()->text(), QString("Noch nie"));
        QCOMPARE(page->role_box()->currentText(), QString("helfer"));

        // The first click sorts by surname from Z to A, the second from A to Z. Before any click
        // the list stands in the server's order, Hoffmann first.
        page->sort_box()->click();
        QCOMPARE(page->user_list()->item(0)->text(), QString("Zeller, Zoe(zeller) – deaktiviert"));
        QCOMPARE(page->user_list()->item(1)->text(), QString("Wagner, Lukas(helfer)"));
        page->sort_box()->click();
        QCOMPARE(page->user_list()->item(0)->text(), QString("Berger, Thomas(arzt)"));
    }

    // ---- the task-reminder account ----

    // The choice names the account by its id; a value an older client stored
    // whole (with the password) is still read by its id.
    void reminderAccounts()
    {
        practice->reminder = QJsonObject{{"id", 4}, {"name", "Empfang"}, {"email", "empfang@praxis.example"},
                                         {"imap_user", "empfang"}, {"imap_password", "geheim4"}};
        auto [host, page] = page_in_host();
        QStringList shown;
        for (int i = 0; i < page->reminder_box()->count(); ++i)
            shown << page->reminder_box()->itemText(i);
        QCOMPARE(shown, (QStringList{"(Keine)", "Berger (berger@praxis.example) [User]",
                                     "nur@praxis.example (nur@praxis.example) [User]", "Unbekannt () [Praxis]",
                                     "Empfang (empfang@praxis.example) [Praxis]"}));
        // Entry 0 is "(Keine)" and the accounts follow, personal ones first, so with these ids the
        // entry number equals the account's id. The whole record stored above must lead to entry
        // 4.
        QCOMPARE(page->reminder_box()->currentIndex(), 4);

        page->reminder_box()->setCurrentIndex(1);
        QSignalSpy done(page, &AdminTabUI::save_finished);
        page->patch_user(false);
        QVERIFY(done.wait(5000));
        const RecordedRequest sent = server.requestsTo("POST", "/settings/config/task_reminder").value(0);
        // Entry 1 is the account with id 1, and nothing but that id may be stored.
        QCOMPARE(sent.jsonObject(), (QJsonObject{{"task_reminder_email_account", QJsonObject{{"id", 1}}}}));
        // The raw body is searched as well, so that neither a password nor a mail login can slip
        // through under another key.
        QVERIFY(!sent.body.contains("geheim"));
        QVERIFY(!sent.body.contains("imap_user"));
    }

    // A save of user data leaves the reminder alone unless its choice was
    // changed here: a colleague's choice made meanwhile stays. A choice
    // changed here over a colleague's asks.
    void reminderColleagueMeanwhile_data()
    {
        QTest::addColumn<bool>("chosen_here");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QJsonValue>("stored");
        const QJsonValue theirs = QJsonObject{{"id", 2}};
        // No question is expected here, so NoButton is only a placeholder.
        QTest::newRow("user data only") << false << int(QMessageBox::NoButton) << theirs;
        QTest::newRow("chosen here, Abbrechen") << true << int(QMessageBox::Cancel) << theirs;
        QTest::newRow("chosen here, Speichern") << true << int(QMessageBox::Save) << QJsonValue(QJsonObject{{"id", 1}});
    }
    void reminderColleagueMeanwhile()
    {
        QFETCH(bool, chosen_here);
        QFETCH(int, answer);
        QFETCH(QJsonValue, stored);
        // The fetched value hides the member of the same name, hence this->.
        this->answer = QMessageBox::StandardButton(answer);
        practice->reminder = QJsonObject{{"id", 4}};
        auto [host, page] = page_in_host();
        {
            QMutexLocker lock(&practice->lock);
            // The page loaded with account 4 and still believes in it, while the server now holds
            // 2. Only a new read before writing can show the difference.
            practice->reminder = QJsonObject{{"id", 2}}; // the colleague's choice
        }
        // Entry 1 is account 1, so three values are in play: 4 as loaded, 2 as stored and 1 as
        // chosen. Cancel must leave 2, Save must store 1.
        if (chosen_here)
            page->reminder_box()->setCurrentIndex(1);
        page->field("phone")->setText("0761 555");
        QSignalSpy done(page, &AdminTabUI::save_finished);
        page->patch_user(false);
        QVERIFY(done.wait(5000));
        // The texts of the questions are printed on failure, to show which one came unexpectedly.
        QVERIFY2(questions.size() == (chosen_here ? 1 : 0), qPrintable(questions.join(" / ")));
        if (chosen_here)
            QVERIFY2(questions[0].startsWith("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert ("),
                     qPrintable(questions[0]));
        else
            QVERIFY(server.requestsTo("POST", "/settings/config/task_reminder").isEmpty());
        // The stored value is what counts in the end, whatever was sent on the way.
        QMutexLocker lock(&practice->lock);
        QCOMPARE(practice->reminder, stored);
    }

    void reminderFailsAfterUserData()
    {
        // Only the reminder fails. The user's data is written first and stays stored, so the page
        // may neither report full success nor a complete failure.
        practice->reminder_fails = true;
        auto [host, page] = page_in_host();
        page->field("phone")->setText("0761 1");
        page->reminder_box()->setCurrentIndex(1);
        QSignalSpy done(page, &AdminTabUI::save_finished);
        page->patch_user(false);
        QVERIFY(done.wait(5000));
        QCOMPARE(host->messages.last().kind, QString("warning"));
        QCOMPARE(last_text(*host),
                 QString("Benutzerdaten gespeichert, aber Task-Reminder Einstellung konnte nicht gespeichert werden."));
        QCOMPARE(server.requestsTo("PATCH", "/username/1").size(), 1);
        // One try with each method, and no more, before the page gives up.
        QCOMPARE(server.requestsTo("POST", "/settings/config/task_reminder").size(), 1);
        QCOMPARE(server.requestsTo("PATCH", "/settings/config/task_reminder").size(), 1);
    }

    // A stored account the page could not read is not overwritten by a
    // user save that never touched the choice.
    void unreadReminderKept()
    {
        // With the read failed the page does not know the stored account, so its box says nothing
        // about it. Writing what the box shows could wipe out a choice; the save must leave it
        // alone and still report success.
        practice->reminder_read_fails = true;
        auto [host, page] = page_in_host();
        QSignalSpy done(page, &AdminTabUI::save_finished);
        page->patch_user(false);
        QVERIFY(done.wait(5000));
        QCOMPARE(last_text(*host), QString("Änderungen erfolgreich gespeichert!"));
        QVERIFY(server.requestsTo("POST", "/settings/config/task_reminder").isEmpty());
        QVERIFY(server.requestsTo("PATCH", "/settings/config/task_reminder").isEmpty());
    }

    // ---- the mail cache ----

    void clearingTheCache_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QStringList>("left");
        // Only names ending in .cache go: of these four files two are deleted, and the key and the
        // unrelated file stay.
        const QStringList all{"a.cache", "b.cache", "cache.key", "other.txt"};
        QTest::newRow("two files") << true << true
                                   << "✓ 2 Cache-Datei(en) wurden gelöscht.\n\nDie E-Mails werden beim nächsten Öffnen neu geladen."
                                   << QStringList{"cache.key", "other.txt"};
        // The question still comes first; that the folder is missing is reported only after Yes.
        QTest::newRow("no folder") << false << true << "Cache-Verzeichnis existiert nicht." << QStringList{};
        QTest::newRow("answered no") << true << false << "" << all;
    }

    void clearingTheCache()
    {
        QFETCH(bool, folder);
        QFETCH(bool, yes);
        QFETCH(QString, message);
        QFETCH(QStringList, left);
        QTemporaryDir home;
        const QByteArray old_home = qgetenv("HOME");
        // HOME points to a temporary folder while the page clears the cache, so the files of the
        // person running the tests are not touched.
        qputenv("HOME", home.path().toUtf8());
        const QString dir = home.path() + "/.quendal/mail_cache";
        if (folder) {
            QVERIFY(QDir().mkpath(dir));
            for (const char* name : {"a.cache", "b.cache", "cache.key", "other.txt"}) {
                QFile f(dir + "/" + name);
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("x");
            }
        }
        answer = yes ? QMessageBox::Yes : QMessageBox::No;
        auto [host, page] = page_in_host();
        page->clear_email_cache();
        // clear_email_cache() has done its work when it returns, so HOME can be put back at once,
        // before a failing check could leave the function.
        qputenv("HOME", old_home);
        QCOMPARE(questions.size(), 1);
        QCOMPARE(last_text(*host), message);
        // Sorted by name to match the order of the expected list. A missing folder gives an empty
        // list, which is what the row without one expects.
        QCOMPARE(QDir(dir).entryList(QDir::Files, QDir::Name), left);
    }
};

// The test class is declared here and not in a header, so its generated meta-object code is
// included below.
QTEST_MAIN(TestAdminTab)
#include "test_admin_tab.moc"
