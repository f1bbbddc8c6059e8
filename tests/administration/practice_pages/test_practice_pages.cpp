/*
 * Runs the settings pages for the user's own account, the practice and the chat against a fake
 * server that keeps its records in memory. Each test starts from the state init() sets up, builds
 * a page through page_in_host(), fills in fields and calls the page's save method. It then
 * compares the host's messages and accept count, the recorded requests and the stored records. The
 * routes are set once and share one Stored object, so a test that replaces a route calls serve()
 * to put the usual ones back. Besides plain saves, the tests cover refused writes, lost or late
 * answers, a proxy's HTML and a full disk.
 */
#include "administration/practice_pages/practice_pages.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/session/user_prefs.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/unanswered_write.h"
#include "tests/support/full_disk.h"
#include "core/fileutil.h"
#include "core/paths.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// What the fake practice server keeps between requests.
struct Stored {
    // The handlers that serve() installs hold this while they read or change the fields below.
    QMutex lock;
    // Empty stands for a deleted or unknown account: reading it then gives 404.
    QJsonObject user;
    // Empty stands for a practice not yet entered. Reading then gives an empty object with a
    // normal status, while PATCH gives 404, so a first record has to go through POST.
    QJsonObject practice;
    // A key that is not in here is answered with 404, which is how a setting that was never stored
    // looks to the chat page.
    QHash<QString, QString> system;
    QString refused_key; // a system setting whose PUT fails
};

} // namespace

class TestPracticePages : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    FakeServer server;
    // The handlers copy this pointer, so the records stay valid for them however the members are
    // destroyed.
    std::shared_ptr<Stored> stored = std::make_shared<Stored>();

    // Puts the usual handler in the place of one a test has set. init() does not call this, so a
    // test that swaps a route has to do so itself before it ends.
    void serve()
    {
        auto s = stored;
        // One path serves two kinds of key: reading goes by the user name ("anna"), writing by the
        // numeric id ("7").
        server.onRegex("GET", "username/([^/]+)", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (s->user.isEmpty() || r.captures.value(0) != s->user.value("username").toString())
                return Reply::error(404, "Benutzer nicht gefunden");
            return Reply::json(s->user);
        });
        server.onRegex("PATCH", "username/([^/]+)", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (r.captures.value(0) != QString::number(s->user.value("id").toInt()))
                return Reply::error(404, "Benutzer nicht gefunden");
            QJsonObject body = r.jsonObject();
            // The password is taken out before the merge, so it does not come back in a later
            // read; a test sees it only in the recorded request.
            body.remove("password");
            // Keys that are sent overwrite, the others stay. The page can therefore send only what
            // was changed.
            for (auto it = body.begin(); it != body.end(); ++it)
                s->user.insert(it.key(), it.value());
            return Reply::json(s->user);
        });
        server.on("GET", "settings/praxis/1", [s](const RecordedRequest&) {
            QMutexLocker lock(&s->lock);
            return Reply::json(s->practice);
        });
        server.on("PATCH", "settings/praxis/1", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (s->practice.isEmpty())
                return Reply::error(404, "Keine Praxisdaten");
            // Unlike the user's route, this one replaces the whole record by the body and then
            // sets the id again, so a field left out of the request is gone afterwards.
            s->practice = r.jsonObject();
            s->practice.insert("id", 1);
            return Reply::json(s->practice);
        });
        server.on("POST", "settings/praxis", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            s->practice = r.jsonObject();
            s->practice.insert("id", 1);
            return Reply::json(s->practice, 201);
        });
        server.onRegex("GET", "system-settings/([^/]+)", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            if (!s->system.contains(r.captures.value(0)))
                return Reply::error(404, "Not found");
            return Reply::json(QJsonObject{{"value", s->system.value(r.captures.value(0))}});
        });
        server.onRegex("PUT", "system-settings/([^/]+)", [s](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            // Answers with an error before anything is inserted, so a refused setting keeps its
            // earlier state.
            if (r.captures.value(0) == s->refused_key)
                return Reply::error(422, "ungültig");
            s->system.insert(r.captures.value(0), r.jsonObject().value("value").toString());
            return Reply::json(QJsonObject{{"value", s->system.value(r.captures.value(0))}});
        });
    }

    // The rows and checks below rest on these values: the id 7 in the write path, "number" as JSON
    // null and not as empty text, and the birthday in year-month-day form.
    QJsonObject anna() const
    {
        return QJsonObject{{"id", 7},          {"username", "anna"},   {"title", "Dr."},
                           {"prename", "Anna"}, {"name", "Berg"},       {"birthday", "1970-05-31"},
                           {"number", QJsonValue()}, {"email", "berg@praxis.example"}, {"phone", "1"},
                           {"mobil", ""},       {"fax", ""},            {"role", "Arzt"},
                           {"logins", 4},       {"lastlogin", "2026-12-15T07:58:00"}};
    }

    // The page type is named by the caller, as it cannot be deduced. The page works on the host it
    // was given, so the host must be kept while the page is used.
    template <class Page>
    std::pair<std::unique_ptr<FakeSettingsHost>, Page*> page_in_host()
    {
        auto host = std::make_unique<FakeSettingsHost>();
        auto* page = new Page(host.get(), FakeSettingsHost::page_args());
        // The lambda gives the macro a void function to return from; when the time runs out the
        // failure is recorded and the page is returned all the same.
        [&] { QTRY_VERIFY(page->loaded()); }();
        return {std::move(host), page};
    }

    // The log is not cleared after a load here, so the reads are filtered out instead; an empty
    // list means that nothing was sent to be stored.
    QList<RecordedRequest> writes() const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest& r : server.requests())
            if (r.method != "GET")
                out.append(r);
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Comes first, so that settings files are looked up in the temporary directory and not in
        // the home of whoever runs the tests.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        set_secret_store(std::make_shared<MemorySecretStore>());
        QVERIFY(server.start());
        serve();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("anna"));
        // Answers message boxes with Yes in code; a real one would wait for a click that never
        // comes.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
    }

    // QtTest calls this before each test function, and before each row of one with data, so rows
    // do not see one another's changes.
    void init()
    {
        QMutexLocker lock(&stored->lock);
        stored->user = anna();
        stored->practice = QJsonObject();
        stored->system.clear();
        stored->refused_key.clear();
        // Let go before the calls that follow, as none of them needs the records and a handler
        // still at work could be waiting for the lock.
        lock.unlock();
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "arzt"}});
        // Answers kept from the previous test would otherwise be shown in place of the records
        // just set.
        servcon::invalidate_cache();
        server.clearLog();
        user_prefs::reset();
        // A known colour other than the default, so that a test can tell a stored value from a
        // missing one.
        user_prefs::update(QJsonObject{{"chat_bubble_color", "#123456"}}, false);
    }

    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)); }

    // ---- user page ----

    void birthday_data()
    {
        // For each row: what the server has, what the field shows, what is put in and what the
        // request should carry.
        QTest::addColumn<QString>("kept");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("date") << "1970-05-31" << "31.05.1970" << "31.05.1970" << "1970-05-31";
        // The field's form has dots. Without them the text counts as no date, and an empty
        // birthday goes out.
        QTest::newRow("typed with dashes") << "1970-05-31" << "31.05.1970" << "31-05-1970" << "";
        // A stored value without three parts is shown as empty. The typed text has the parts 31,
        // 05 and an empty one; reversed and joined by dashes they give "-05-31".
        QTest::newRow("two parts") << "1970-05" << "" << "31.05." << "-05-31";
        QTest::newRow("empty") << "" << "" << "" << "";
    }

    void birthday()
    {
        QFETCH(QString, kept);
        QFETCH(QString, shown);
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QJsonObject user = anna();
        // The row "empty" stores JSON null, as a record without a birthday has it, and not an
        // empty text.
        user.insert("birthday", QTest::currentDataTag() == QByteArray("empty") ? QJsonValue() : QJsonValue(kept));
        stored->user = user;
        auto [host, page] = page_in_host<UserSettingsPage>();
        QCOMPARE(page->field("birthday")->text(), shown);
        page->field("birthday")->setText(typed);
        page->usersubmit();
        QTRY_COMPARE(host->messages.size(), 1);
        const QJsonObject body = server.requestsTo("PATCH", "/username/7").value(0).jsonObject();
        // In the first row 31.05.1970 becomes 1970-05-31 again, equal to the stored value, so the
        // key must be absent. The same goes for the last row, where both are empty.
        if (sent == kept) // unchanged: not sent
            QVERIFY(!body.contains("birthday"));
        else
            QCOMPARE(body.value("birthday").toString(), sent);
    }

    // What was changed goes back, with the role as the server has it; the
    // password once and then gone from the form.
    void userSaved()
    {
        auto [host, page] = page_in_host<UserSettingsPage>();
        QCOMPARE(page->field("username")->text(), QString("anna"));
        QVERIFY(page->field("username")->isReadOnly());
        // The null in the record shows as an empty field, and it must not count as a change when
        // saving, which the check on the request's keys below confirms.
        QCOMPARE(page->field("number")->text(), QString());
        QCOMPARE(page->fact("logins")->text(), QString("4"));
        QCOMPARE(page->fact("lastlogin")->text(), QString("15.12.2026 - 07:58:00"));
        QCOMPARE(page->colour_field()->text(), QString("#123456"));

        page->field("prename")->setText("Anne");
        page->field("password")->setText("neu-geheim");
        page->field("password2")->setText("neu-geheim");
        // The page has loaded "Arzt" by now. It can send "Admin" only if it reads the account
        // again before it writes, so an old page does not undo a new role.
        stored->user.insert("role", "Admin"); // changed on the server meanwhile
        page->usersubmit();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Userupdate"));
        QCOMPARE(host->messages[0].text, QString("Änderungen erfolgreich gespeichert!"));
        const QJsonObject body = server.requestsTo("PATCH", "/username/7").value(0).jsonObject();
        QCOMPARE(body.value("prename").toString(), QString("Anne"));
        QVERIFY2(!body.contains("number") && !body.contains("email"), body.keys().join(',').toUtf8()); // unchanged
        QCOMPARE(body.value("role").toString(), QString("Admin"));
        QCOMPARE(body.value("password").toString(), QString("neu-geheim"));
        QVERIFY(page->field("password")->text().isEmpty());
        QVERIFY(page->field("password2")->text().isEmpty());
        // Saving the account leaves the dialog open, unlike a successful save of the practice
        // data.
        QCOMPARE(host->accepts, 0);
    }

    // The account is saved, but the language copy that the next start's
    // login dialog reads was not written: said in the same box, the old
    // setting intact.
    void languageCopyOnFullDisk()
    {
        QUENDAL_FULL_DISK(disk, 256 * 1024, config_dir());
        // Written while there is still room, so that there is an old setting which the failed
        // write could damage.
        QVERIFY(write_json_file(config_dir() + "/settings.json", QJsonObject{{"language", "de"}}));
        auto [host, page] = page_in_host<UserSettingsPage>();
        auto* language = page->findChild<QComboBox*>("language");
        // Looked up by the language code behind the entry, not by the visible name.
        const int english = language->findData("en");
        QVERIFY(english >= 0);
        language->setCurrentIndex(english);
        // Changes the account as well, so that the message has both a success and a failure to
        // report.
        page->field("prename")->setText("Anne");
        // Filled only after the page has loaded, directly before the save, so that the copy of the
        // language is what meets the full disk.
        disk.fill();
        page->usersubmit();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].kind, QString("warning"));
        QCOMPARE(host->messages[0].text, QString("Änderungen erfolgreich gespeichert!\n"
                                                 "Die Sprache wurde auf diesem Rechner nicht gespeichert: "
                                                 "Auf dem Datenträger ist kein Platz mehr."));
        // The file must still be readable and hold "de": a write that fails may not leave it empty
        // or cut short.
        QCOMPARE(read_json_object(config_dir() + "/settings.json").value("language").toString(), QString("de"));
        disk.clear();
    }

    // Picked colour stored; the default, chosen or reset, removes the key.
    void bubbleColour()
    {
        auto [host, page] = page_in_host<UserSettingsPage>();
        // Takes the place of the colour dialog and returns a fixed colour. It is removed right
        // after the choice, so that it does not act on a later one.
        dialogs::set_color_hook([](QWidget*, const QColor&, const QString&) { return QColor("#a1b2c3"); });
        page->choose_bubble_color();
        dialogs::set_color_hook({});
        QCOMPARE(page->colour_field()->text(), QString("#a1b2c3"));
        page->save_personal_display();
        QCOMPARE(user_prefs::get("chat_bubble_color").toString(), QString("#a1b2c3"));

        // Choosing the default by hand must end like a reset: no key is stored, so the user goes
        // on following the default.
        dialogs::set_color_hook([page](QWidget*, const QColor&, const QString&) { return QColor(page->default_colour()); });
        page->choose_bubble_color();
        dialogs::set_color_hook({});
        page->save_personal_display();
        // Asks for the key itself, since a stored copy of the default colour would look the same
        // by its value.
        QVERIFY(!user_prefs::all_prefs().contains("chat_bubble_color"));

        // The step before has removed the key; without a new one the reset would have nothing to
        // remove and the check would pass by itself.
        user_prefs::update(QJsonObject{{"chat_bubble_color", "#123456"}}, false);
        page->reset_bubble_color();
        page->save_personal_display();
        QVERIFY(!user_prefs::all_prefs().contains("chat_bubble_color"));

        // Only a colour code reaches the style sheet.
        user_prefs::update(QJsonObject{{"chat_bubble_color", "red; background-image: url(x)"}}, false);
        auto [host2, page2] = page_in_host<UserSettingsPage>();
        QCOMPARE(page2->colour_field()->text(), page2->default_colour());
        QVERIFY(!page2->colour_field()->styleSheet().contains("url"));
    }

    // An empty title marks the row whose message comes through the global message hook and not
    // through the host.
    void userRefused_data()
    {
        QTest::addColumn<QString>("password2");
        QTest::addColumn<bool>("record");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("passwords differ") << "anders" << true << "Passwort" << "Die Passwörter stimmen nicht überein!";
        QTest::newRow("deleted meanwhile") << "geheim" << false << "" << edit::deleted_text();
    }

    // Refused: nothing sent, but the display values are stored.
    void userRefused()
    {
        QFETCH(QString, password2);
        QFETCH(bool, record);
        auto [host, page] = page_in_host<UserSettingsPage>();
        // The account goes only after the page has loaded, as if somebody had deleted it while the
        // form was open.
        if (!record)
            stored->user = QJsonObject();
        // The save has to meet the 404; an account still in the cache would hide the deletion.
        servcon::invalidate_cache();
        dialogs::set_color_hook([](QWidget*, const QColor&, const QString&) { return QColor("#00aa00"); });
        page->choose_bubble_color();
        dialogs::set_color_hook({});
        page->field("password")->setText("geheim");
        page->field("password2")->setText(password2);
        QList<msg::Request> asked;
        // Collects the boxes in a local list in place of the standing hook, so that their number
        // and text can be checked.
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r;
            return QMessageBox::Yes;
        });
        // Set up before the save starts, so that a quick end is not missed.
        QSignalSpy done(page, &UserSettingsPage::save_finished);
        page->usersubmit();
        QFETCH(QString, title);
        if (title.isEmpty()) { // the save helper's own message
            QVERIFY(done.wait(5000));
            QCOMPARE(asked.size(), 1);
            QTEST(asked[0].text, "text");
            QVERIFY(host->messages.isEmpty());
        } else {
            QTRY_COMPARE(host->messages.size(), 1);
            QCOMPARE(host->messages[0].title, title);
            QTEST(host->messages[0].text, "text");
        }
        // Puts the standing hook back, as the one above refers to the local list.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        QVERIFY(writes().isEmpty());
        QCOMPARE(user_prefs::get("chat_bubble_color").toString(), QString("#00aa00"));
        // After a refusal the password stays in the form for another try; only a successful save
        // empties it.
        QCOMPARE(page->field("password")->text(), QString("geheim"));
    }

    // ---- practice page ----

    // No record yet: created with POST, the dialog ends, and a new page reads
    // the stored record, not the cached empty answer.
    void practiceCreated()
    {
        // init() logs in with the role "arzt", for which the fields are read only.
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "Admin"}});
        auto [host, page] = page_in_host<PracticeSettingsPage>();
        QCOMPARE(page->field("name")->text(), QString());
        QVERIFY(!page->field("name")->isReadOnly());
        page->field("name")->setText("Praxis am Markt");
        page->field("email")->setText("  info@markt.example ");
        page->field("street")->setText(" Markt 1 ");
        page->praxisupdate();
        QTRY_COMPARE(host->accepts, 1);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Erfolg"));
        QCOMPARE(host->messages[0].text, QString("Praxisdaten erfolgreich erstellt!"));
        QCOMPARE(server.requestsTo("PATCH", "/settings/praxis/1").size(), 0);
        const QJsonObject sent = server.requestsTo("POST", "/settings/praxis").value(0).jsonObject();
        // The e-mail address loses its outer spaces, while the street goes out exactly as typed.
        QCOMPARE(sent.value("email").toString(), QString("info@markt.example"));
        QCOMPARE(sent.value("street").toString(), QString(" Markt 1 "));

        auto [host2, page2] = page_in_host<PracticeSettingsPage>();
        QCOMPARE(page2->field("name")->text(), QString("Praxis am Markt"));
        // The record exists now, so the same button leads to a PATCH, and the message says
        // "gespeichert" where it said "erstellt" before.
        page2->field("name")->setText("Praxis am Markt 2");
        page2->praxisupdate();
        QTRY_COMPARE(host2->accepts, 1);
        QCOMPARE(host2->messages[0].text, QString("Praxisdaten erfolgreich gespeichert!"));
        QCOMPARE(server.requestsTo("PATCH", "/settings/praxis/1").size(), 1);
    }

    // Not an administrator: read only; the server's refusal shows the card.
    void practiceRefused()
    {
        stored->practice = QJsonObject{{"id", 1}, {"name", "Praxis"}};
        server.on("PATCH", "settings/praxis/1", Reply::error(403, "Keine Berechtigung"));
        auto [host, page] = page_in_host<PracticeSettingsPage>();
        QVERIFY(page->field("name")->isReadOnly());
        // Read only stops typing but not setText(), so the test can still bring about a change and
        // reach the server's refusal.
        page->field("name")->setText("Praxis Nord");
        page->praxisupdate();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].kind, QString("critical"));
        // The server answered: its reason, not "no answer".
        QVERIFY2(host->messages[0].text.contains("Keine Berechtigung"), qPrintable(host->messages[0].text));
        QCOMPARE(host->accepts, 0);
        // init() sets only the records, so without this the next tests would still get the 403.
        serve();
    }

    // Read only (not an administrator), "speichern" sends nothing: no
    // success, the dialog stays.
    void practiceUnchangedIsNoSuccess()
    {
        stored->practice = QJsonObject{{"id", 1}, {"name", "Praxis"}};
        auto [host, page] = page_in_host<PracticeSettingsPage>();
        QVERIFY(page->field("name")->isReadOnly());
        QSignalSpy finished(page, &PracticeSettingsPage::save_finished);
        page->praxisupdate();
        QTRY_COMPARE(host->messages.size(), 1);
        // Nothing was changed in the form, so the page has to say so; a message of success would
        // suggest that the data had been written.
        QCOMPARE(host->messages[0].text, QString("Keine Änderungen – es wurde nichts gespeichert."));
        QCOMPARE(host->accepts, 0);
        QCOMPARE(writes().size(), 0);
    }

    // The PATCH reached the server (or not) and its answer never came: the
    // record read again settles it; only a read that fails leaves it open.
    void practiceAnswerLost_data()
    {
        // "told" has two uses: "Erfolg" is compared with the title of the message, anything else
        // with its text.
        QTest::addColumn<bool>("stores");
        QTest::addColumn<bool>("late"); // answered after the time-out, else the connection drops
        QTest::addColumn<bool>("read_fails");
        QTest::addColumn<QString>("told");
        QTest::newRow("stored, dropped") << true << false << false << "Erfolg";
        QTest::newRow("stored, late") << true << true << false << "Erfolg";
        // The second read still shows the old name, so the page can say for certain that the
        // change did not arrive.
        QTest::newRow("not stored, dropped") << false << false << false << edit::not_arrived_text();
        QTest::newRow("stored, dropped, read fails") << true << false << true << edit::unknown_save_text();
    }

    void practiceAnswerLost()
    {
        QFETCH(bool, stores);
        QFETCH(bool, late);
        QFETCH(bool, read_fails);
        QFETCH(QString, told);
        stored->practice = QJsonObject{{"id", 1}, {"name", "Praxis"}};
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "admin"}});
        // Half a second, against an answer held back for 1.5 seconds in the "late" row: the client
        // gives up first, though the server has stored the change.
        set_interval_override("servcon.REQUEST_TIMEOUT", 500);
        auto [host, page] = page_in_host<PracticeSettingsPage>();
        auto s = stored;
        // Set by the PATCH handler and read by the GET handler. Reads before the write are
        // answered normally, and with read_fails those after it get the 503.
        auto written = std::make_shared<std::atomic_bool>(false);
        server.on("GET", "settings/praxis/1", [s, written, read_fails](const RecordedRequest&) {
            if (read_fails && *written)
                return Reply::error(503, "Wartung");
            QMutexLocker lock(&s->lock);
            return Reply::json(s->practice);
        });
        server.on("PATCH", "settings/praxis/1", [s, stores, late, written](const RecordedRequest& r) {
            QMutexLocker lock(&s->lock);
            // Without "stores" the old record stays, which is what the read after the lost answer
            // then finds.
            if (stores) {
                s->practice = r.jsonObject();
                s->practice.insert("id", 1);
            }
            *written = true;
            return late ? Reply::json(s->practice).withDelay(1500) : Reply::dropConnection();
        });
        page->field("name")->setText("Praxis Ost");
        page->praxisupdate();
        // Longer than the usual five seconds, as the time-out and the second read come before the
        // message.
        QTRY_COMPARE_WITH_TIMEOUT(host->messages.size(), 1, 10000);
        // Back to ten seconds, so that the following tests do not run with the short limit.
        set_interval_override("servcon.REQUEST_TIMEOUT", 10000);
        // The page settles the matter by reading; it does not send the change again.
        QCOMPARE(server.requestsTo("PATCH", "/settings/praxis/1").size(), 1);
        if (told == "Erfolg") {
            QCOMPARE(host->messages[0].title, QString("Erfolg"));
            QCOMPARE(host->accepts, 1);
        } else {
            QCOMPARE(host->messages[0].text, told);
            QCOMPARE(host->accepts, 0);
            QCOMPARE(page->field("name")->text(), QString("Praxis Ost"));
        }
        serve();
    }

    // A stored record that could not be read is not created a second time;
    // a save the proxy answered keeps the dialog open.
    void practiceBehindAProxy()
    {
        stored->practice = QJsonObject{{"id", 1}, {"name", "Praxis"}};
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "admin"}});
        auto [host, page] = page_in_host<PracticeSettingsPage>();
        const Reply proxy = Reply::raw("<html>Anmeldung</html>", "text/html");
        // Swapped after the page has loaded, so that the read which the save does gets the HTML.
        server.on("GET", "settings/praxis/1", proxy);
        page->field("name")->setText("Praxis Süd");
        page->praxisupdate();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].kind, QString("critical"));
        QCOMPARE(host->accepts, 0);
        // "Could not be read" must not be taken for "does not exist", otherwise the save would
        // create a second record.
        QCOMPARE(server.requestsTo("POST", "/settings/praxis").size(), 0);
        serve();
        // Reading works again and only the write gets HTML. The typed name is still in the field,
        // so the same change is simply saved once more.
        server.on("PATCH", "settings/praxis/1", proxy);
        page->praxisupdate();
        QTRY_COMPARE(host->messages.size(), 2);
        QCOMPARE(host->accepts, 0);
        QCOMPARE(page->field("name")->text(), QString("Praxis Süd"));
        // The replaced route does not touch the record, so the old name shows that no other write
        // got through.
        QCOMPARE(stored->practice.value("name").toString(), QString("Praxis"));

        // A page whose read the proxy answered shows no empty practice and
        // offers no save.
        server.on("GET", "settings/praxis/1", proxy);
        // Otherwise the new page could fill itself from an earlier good answer and would not
        // notice the proxy.
        servcon::invalidate_cache();
        auto [host2, page2] = page_in_host<PracticeSettingsPage>();
        QCOMPARE(page2->load_status()->text(), QString("Unerwartete Antwort des Servers."));
        QVERIFY(!page2->save_button()->isEnabled());
        config::set_user({});
        serve();
    }

    // ---- chat page ----

    void saveWithoutAnswer_data()
    {
        // The third column matters only to the chat rows; the user rows ignore it.
        QTest::addColumn<bool>("chat");       // the chat settings, else the user's own data
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::addColumn<bool>("seeded");     // chat: all three settings stored before
        QTest::newRow("user, unclear") << false << true << true;
        QTest::newRow("user, stored, answer lost") << false << false << true;
        QTest::newRow("chat, unclear") << true << true << true;
        QTest::newRow("chat, stored, answer lost") << true << false << true;
        // A failed read is no "nothing stored": never "not arrived".
        QTest::newRow("chat, none stored before, unclear") << true << true << false;
    }

    // The change is stored and the connection drops before the answer: the
    // read after it tells; where it cannot, the page says it is unclear and
    // keeps what was entered.
    void saveWithoutAnswer()
    {
        QFETCH(bool, chat);
        QFETCH(bool, reads_fail);
        QFETCH(bool, seeded);
        // Declared outside the two branches, because the page and the widgets that "typed" and
        // "save" point to are still used after them.
        std::unique_ptr<FakeSettingsHost> host;
        QLineEdit* typed = nullptr;
        QPushButton* save = nullptr;
        // Optional, because it may exist only once the page has loaded, and each branch gives it
        // other paths.
        std::optional<test::UnansweredWrite> silent;
        if (chat) {
            config::set_user(QJsonObject{{"username", "anna"}, {"role", "admin"}});
            if (seeded) { // all three stored: the retention alone is written
                QMutexLocker lock(&stored->lock);
                // Same values as the page's defaults, so changing 365 to 30 leaves one difference
                // to write. With nothing stored, the untouched values would be sent as well.
                stored->system = {{"chat_name_format", "Vorname Nachname"},
                                  {"chat_retention_days", "365"},
                                  {"chat_create_rooms_permission", "admin"}};
            }
            auto [h, page] = page_in_host<ChatSettingsPage>();
            host = std::move(h);
            silent.emplace(server, "PUT", "system-settings/chat_retention_days", "system-settings/.*", reads_fail);
            typed = page->retention();
            save = page->save_button();
            typed->setText("30");
            page->chat_settings_update();
        } else {
            auto [h, page] = page_in_host<UserSettingsPage>();
            host = std::move(h);
            // The write is matched by the id and the read by the name, as the account uses both.
            silent.emplace(server, "PATCH", "username/7", "username/anna", reads_fail);
            typed = page->field("prename");
            save = page->save_button();
            typed->setText("Anne");
            page->usersubmit();
        }
        QTRY_COMPARE_WITH_TIMEOUT(host->messages.size(), 1, 10000);
        QCOMPARE(silent->writes(), 1);
        {
            // The server has the change in every row, even where the page can only say that it is
            // unclear.
            QMutexLocker lock(&stored->lock);
            if (chat)
                QCOMPARE(stored->system.value("chat_retention_days"), QString("30"));
            else
                QCOMPARE(stored->user.value("prename").toString(), QString("Anne"));
        }
        if (reads_fail) {
            QCOMPARE(host->messages[0].title, QString("Warnung"));
            QCOMPARE(host->messages[0].text, edit::unknown_save_text());
        } else {
            QCOMPARE(host->messages[0].text, chat ? QString("Chat-Einstellungen erfolgreich gespeichert!")
                                                  : QString("Änderungen erfolgreich gespeichert!"));
        }
        // The input must stay in both outcomes, so that after a warning the user can compare it or
        // save again.
        QCOMPARE(typed->text(), QString(chat ? "30" : "Anne"));
        // Waits, because the button may be released a little after the message has appeared.
        QTRY_VERIFY(save->isEnabled());
        silent.reset();
    }

    void chatDefaults()
    {
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "admin"}});
        auto [host, page] = page_in_host<ChatSettingsPage>();
        // With no setting stored, each read gives 404 and the page falls back on its own values.
        // The data behind the entry is compared, not its text, which depends on the language.
        QCOMPARE(page->name_format()->currentData().toString(), QString("Vorname Nachname"));
        QCOMPARE(page->retention()->text(), QString("365"));
        QCOMPARE(page->rooms()->currentData().toString(), QString("admin"));
        QVERIFY(page->retention()->isEnabled());
    }

    // The retention refused: the name format stays stored, the permission is
    // not sent, the dialog stays open.
    void chatRetentionRefused()
    {
        // Capitalised here and in small letters in chatDefaults(): the page takes both for an
        // administrator.
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "Admin"}});
        stored->refused_key = "chat_retention_days";
        auto [host, page] = page_in_host<ChatSettingsPage>();
        page->name_format()->setCurrentIndex(1);
        // The page does not check the number itself; the text goes to the server as it is, and the
        // refusal comes from there.
        page->retention()->setText("abc");
        page->rooms()->setCurrentIndex(1);
        page->chat_settings_update();
        QTRY_COMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Fehler"));
        QCOMPARE(host->messages[0].text,
                 QString("Fehler beim Speichern der Chat-Einstellungen:\nFehler beim Speichern der Chat-Retention"));
        // The settings are sent one after the other, name format first, and the first refusal ends
        // the row. What was stored before it is not taken back.
        QCOMPARE(stored->system.value("chat_name_format"), QString("Nachname, Vorname"));
        QCOMPARE(server.requestsTo("PUT", "/system-settings/chat_retention_days").value(0).jsonObject().value("value"),
                 QJsonValue("abc"));
        QCOMPARE(server.requestsTo("PUT", "/system-settings/chat_create_rooms_permission").size(), 0);
        QCOMPARE(host->accepts, 0);
    }

    // In English the stored value stays German, and is preselected again.
    void chatEnglish()
    {
        config::set_user(QJsonObject{{"username", "anna"}, {"role", "admin"}});
        // Before the page is built, so that its list is filled with the English texts.
        i18n::install(qApp, "en");
        auto [host, page] = page_in_host<ChatSettingsPage>();
        page->name_format()->setCurrentIndex(1);
        const QString shown = page->name_format()->currentText();
        page->chat_settings_update();
        QTRY_COMPARE(host->accepts, 1);
        QCOMPARE(host->messages.value(0).kind, QString("information"));
        QCOMPARE(stored->system.value("chat_name_format"), QString("Nachname, Vorname"));
        // Not touched by the test, but nothing was stored yet, so the preset value is written
        // along with the rest.
        QCOMPARE(stored->system.value("chat_create_rooms_permission"), QString("admin"));
        auto [host2, page2] = page_in_host<ChatSettingsPage>();
        // The second page has to find the entry by its German value although its label is English.
        QCOMPARE(page2->name_format()->currentIndex(), 1);
        // Goes back to German before the last check, so that the language is restored even if that
        // one fails.
        i18n::install(qApp, "de");
        // Proves that the label was translated at all; with a German label the checks above would
        // say nothing about the difference between text and value.
        QVERIFY(shown != "Nachname, Vorname");
    }

    void chatNotAdmin()
    {
        // Differs from the preset 365, so the field shows that the value was read even without the
        // right to change it.
        stored->system.insert("chat_retention_days", "30");
        auto [host, page] = page_in_host<ChatSettingsPage>();
        QCOMPARE(page->retention()->text(), QString("30"));
        QVERIFY(!page->name_format()->isEnabled() && !page->retention()->isEnabled() && !page->rooms()->isEnabled());
        // Called directly, past the disabled controls: the page has to check the role itself as
        // well. The message is there on return, as no request is made.
        page->chat_settings_update();
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Keine Berechtigung"));
        QCOMPARE(host->messages[0].text, QString("Nur Administratoren können Chat-Einstellungen ändern."));
        QVERIFY(writes().isEmpty());
    }
};

// As in any test whose Q_OBJECT class stands in the source file, the moc code has to come after
// the class.
QTEST_MAIN(TestPracticePages)
#include "test_practice_pages.moc"
