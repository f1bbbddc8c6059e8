/*
 * Exercises PatientEmailTabUI, the page listing the e-mails filed to a patient, against a
 * FakeServer whose routes each test sets up before it builds the page. Input goes in through real
 * widgets and page methods; results are read back from labels, signals such as emails_loaded and
 * the requests the server recorded. The server, the recorded message boxes and the answer given to
 * questions are shared by the test class, so init() resets them before each test row. Because
 * reads and saves run on workers, tests wait on signals, poll with QTRY macros or let WorkerKeeper
 * go idle before they count anything. Timing is steered by interval overrides and delayed replies.
 */
#include "communication/compose/email_compose_dialog.h"
#include "communication/mailtab/email_tab.h"
#include "communication/patientmail/patient_email_tab.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/connection_monitor.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/ui/load_slot.h"
#include "core/worker_keeper.h"
#include "patient/colortag/colortag.h"
#include "tests/support/fakeserver.h"

#include <QMutex>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTest>
#include <QSignalSpy>

#include <atomic>
#include <ctime>
#include <memory>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Reply is a column type in status_and_empty_list_data() and removal_data(); Qt Test keeps such
// columns by metatype, which this declares.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Everything that tells filings apart is derived from the id: filing(2, ...) has email_id "20",
// subject "Betreff 2" and body "Text 2". As id and email_id differ, a request path built from the
// wrong one would miss the routes for patient/emails/2.
QJsonObject filing(int id, const QString& sender, const QString& notes = {})
{
    // The date is the same for each filing, 08:12 UTC in winter, and so appears as 09:12 in the
    // time zone set by initTestCase().
    return {{"id", id},
            {"patnum", 1001},
            {"email_id", QString::number(id * 10)},
            {"account_email", "praxis@demo-praxis.example"},
            {"subject", QString("Betreff %1").arg(id)},
            {"sender", sender},
            {"recipient", "praxis@demo-praxis.example"},
            {"cc", ""},
            {"date", "2026-12-15T08:12:00Z"},
            {"body", QString("Text %1").arg(id)},
            {"body_html", ""},
            {"notes", notes}};
}

// The patient number must match the 1001 in the routes that serve() registers.
const QJsonObject kPatient{{"patnum", "1001"}, {"nr", "1001"}, {"name", "Müller"}, {"prename", "Anna"}};

// The id doubles as sort order, so tags created with rising ids are also listed in rising order.
QJsonObject tag(int id, const QString& name, const QString& icon)
{
    return {{"id", id}, {"name", name}, {"color", "#cc0000"}, {"icon", icon}, {"order", id}};
}

} // namespace

// Qt Test calls init() before each data row, not just once per function, and pairs a slot with the
// slot of the same name ending in _data. State that must survive from one row to the next has no
// place in the members.
class TestPatientEmailTab : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the hook from initTestCase() in the order the boxes were asked for. Some tests
    // clear it midway so that later comparisons start from an empty list.
    QList<msg::Request> boxes;
    // Reply given to boxes of kind Question; other kinds get Ok. init() sets it back to No, so a
    // test that wants another button must set it before the action that asks.
    QMessageBox::StandardButton answer = QMessageBox::No;

    // Joins title and text of each recorded box, for example "Hinweis: Bitte wählen Sie zuerst
    // eine E-Mail aus.", so that wording, order and number of boxes are compared in one step.
    QStringList texts() const
    {
        QStringList t;
        for (const msg::Request& r : boxes)
            t << r.title + ": " + r.text;
        return t;
    }
    // The page with the patient's list put up.
    std::unique_ptr<PatientEmailTabUI> loaded_page(const QJsonObject& patient = kPatient)
    {
        // Routes must be registered before this is called. The spy exists before set_patient()
        // starts the read, so the signal cannot be missed. A null result means no emails_loaded
        // within five seconds; as failed reads emit that signal too, a page returned is no proof
        // that the list was read.
        auto page = std::make_unique<PatientEmailTabUI>();
        QSignalSpy spy(page.get(), &PatientEmailTabUI::emails_loaded);
        page->set_patient(patient);
        if (!spy.wait(5000))
            return nullptr;
        return page;
    }
    // The argument is the filing's id as it stands in the request path, not its row in the list.
    QList<test::RecordedRequest> patches(int id) const
    {
        return server.requestsTo("PATCH", QString("patient/emails/%1").arg(id));
    }
    QList<test::RecordedRequest> all_patches() const
    {
        // Looks at ids 1 to 3, the ones the tests file. The result is grouped by id and not in the
        // order of arrival, so use it for counting; a test filing a higher id must extend the
        // list.
        QList<test::RecordedRequest> out;
        for (int id : {1, 2, 3})
            out << patches(id);
        return out;
    }
    // Tags are keyed by the filing's id as a string, as in {"1": [tag, ...]}; the default leaves
    // every filing untagged. A later registration for the same path takes the place of the earlier
    // one, which tests use to change the answer midway.
    void serve(const QJsonArray& mails, const QJsonObject& tags = {})
    {
        server.on("GET", "patient/1001/emails", Reply::json(mails));
        server.on("POST", "color-tags/items/bulk", Reply::json(tags));
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Expected times are written for Berlin. The zone is set before the first conversion, and
        // tzset() makes the C library take it over; otherwise the results would depend on the
        // machine.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Answers take the place of a user's click, so no test stops at a modal box. The hook
        // captures this and stays set for the whole run, writing into boxes from whichever test is
        // active.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    void init()
    {
        config::reset_for_tests();
        // The base URL is known only after server.start() has succeeded, which is why it is
        // written here after the reset and not kept as a constant.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        // The id "7" turns up again in the path settings/usermail/user/7, from which replying and
        // forwarding read the sender accounts.
        config::set_user(QJsonObject{{"id", "7"}, {"username", "arzt"}, {"role", "arzt"}});
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        answer = QMessageBox::No;
        // Hooks set by the reply tests capture their local variables by reference and must not be
        // called once those tests have returned.
        dialogs::set_modal_hook(nullptr);
        // Drops the send service a former test registered, whose callback also refers to that
        // test's locals. The row "no e-mail page" further relies on finding no service at all.
        Registry::instance().clear();
        // Without this, the 60000 ms notes delay of notes_typed_then_left() would carry over into
        // later tests.
        clear_interval_overrides();
    }

    // Gives requests still running on workers up to five seconds to end before the test object and
    // its server go away.
    void cleanupTestCase() { WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)); }

    void shown_date_data()
    {
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("shown");
        QTest::newRow("UTC in winter") << "2026-12-15T08:12:00Z" << "15.12.2026 09:12";
        // Summer time adds two hours, so 22:30 UTC on 1 July becomes 00:30 on 2 July: the day must
        // move along with the hour.
        QTest::newRow("UTC in summer") << "2026-07-01T22:30:00Z" << "02.07.2026 00:30";
        // 08:12 at +03:00 is 05:12 UTC, which is 06:12 in Berlin in winter.
        QTest::newRow("offset") << "2026-12-15T08:12:00+03:00" << "15.12.2026 06:12";
        // A time without zone counts as local and is not shifted; the fraction of a second is
        // dropped.
        QTest::newRow("local, milliseconds") << "2026-12-15T08:12:00.250" << "15.12.2026 08:12";
        QTest::newRow("blank separator") << "2026-12-15 08:12:00" << "15.12.2026 08:12";
        // Text that is no ISO date is shown as it came, without an attempt to read the time inside
        // it.
        QTest::newRow("mail header text") << "Tue, 15 Dec 2026 08:12:00 +0000 (UTC), weitergeleitet"
                                          << "Tue, 15 Dec 2026 08:12:00 +0000 (UTC), weitergeleitet";
        // Has the shape of an ISO date, but month 13 and hour 99 cannot be converted, so the raw
        // text stays rather than an empty field or a corrected date.
        QTest::newRow("broken ISO") << "2026-13-45T99:00:00" << "2026-13-45T99:00:00";
        QTest::newRow("empty") << "" << "";
    }
    void shown_date()
    {
        QFETCH(QString, date);
        QFETCH(QString, shown);
        QCOMPARE(patientmail::shown_date(date), shown);
    }

    void status_and_empty_list_data()
    {
        // The status line changes only when the list was read; after a failure it keeps the
        // patient heading, while the reason goes to the load slot.
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("reason"); // empty: the list was read
        const QString heading = "Patient: 1001 - Müller, Anna";
        QTest::newRow("no filings") << Reply::json(QJsonArray()) << "Keine E-Mails für Patient 1001" << "";
        // A failed read is no "no mails": the list's place says why.
        QTest::newRow("server error") << Reply::error(500, "kaputt") << heading << "kaputt";
        QTest::newRow("not a list") << Reply::json(QJsonObject{{"detail", "x"}}) << heading
                                    << "Unerwartete Antwort des Servers.";
        // Status 200 alone is no success: a login page put in by a proxy has to end in the same
        // failure as JSON of the wrong shape.
        QTest::newRow("proxy page") << Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200) << heading
                                    << "Unerwartete Antwort des Servers.";
    }
    void status_and_empty_list()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, status);
        QFETCH(QString, reason);
        // No route for the tags is registered, as an empty or failed list must not ask for them.
        server.on("GET", "patient/1001/emails", reply);
        PatientEmailTabUI page;
        QCOMPARE(page.status_text(), QString("Kein Patient ausgewählt"));
        QSignalSpy spy(&page, &PatientEmailTabUI::emails_loaded);
        page.set_patient(kPatient);
        // Heading and loading state are set inside set_patient() itself. They are checked before
        // the event loop runs again, so the answer cannot have replaced them yet.
        QCOMPARE(page.status_text(), QString("Patient: 1001 - Müller, Anna"));
        QCOMPARE(page.load_slot()->state(), LoadSlot::State::Loading);
        QCOMPARE(page.load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(spy.wait(5000));
        QCOMPARE(page.status_text(), status);
        // An empty list is a finished read, not a failure; the state tells the two apart although
        // the list has no rows in either case.
        QCOMPARE(page.load_slot()->state(), reason.isEmpty() ? LoadSlot::State::Done : LoadSlot::State::Failed);
        if (!reason.isEmpty())
            QCOMPARE(page.load_slot()->text(), reason);
        QCOMPARE(page.list()->count(), 0);
        // No tag read for nothing.
        QCOMPARE(server.requestsTo("POST", "color-tags/items/bulk").size(), 0);
        // An empty object means no patient: the page returns to its first state at once and needs
        // no request for it.
        page.set_patient({});
        QCOMPARE(page.status_text(), QString("Kein Patient ausgewählt"));
        // The page is never shown here, so isVisible() would be false whatever the slot's state.
        // isVisibleTo() asks whether it would appear if the page did.
        QVERIFY(!page.load_slot()->isVisibleTo(&page));
    }

    // The same patient read again and failing keeps the rows it showed.
    void failed_refresh_keeps_the_rows()
    {
        // The second filing's row matters as much as the first: after the failed read both have to
        // be there still.
        serve({filing(1, "Labor <labor@example.org>"), filing(2, "Praxis <p@example.org>")});
        auto page = loaded_page();
        QVERIFY(page);
        QCOMPARE(page->list()->count(), 2);
        // Replaces just the list route; the route for the tags stays as serve() left it.
        server.on("GET", "patient/1001/emails", Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        QSignalSpy spy(page.get(), &PatientEmailTabUI::emails_loaded);
        page->refresh_emails();
        QVERIFY(spy.wait(5000));
        QCOMPARE(page->load_slot()->state(), LoadSlot::State::Failed);
        QCOMPARE(page->load_slot()->text(), QString("Unerwartete Antwort des Servers."));
        QCOMPARE(page->list()->count(), 2);
        // Read again when the server is back (it is not yet: still failed).
        Q_EMIT connection::get_signal_emitter()->connection_changed(true, false);
        // The signal that the connection is back starts a read by itself, without a click. The
        // route still gives the proxy page, so this read must end in Failed again instead of
        // clearing the earlier error.
        QVERIFY(spy.wait(5000));
        QCOMPARE(page->load_slot()->state(), LoadSlot::State::Failed);
        // "Erneut laden": the old reason goes while the read runs, and the
        // list comes.
        serve({filing(3, "Labor <labor@example.org>")});
        // Replaces the undelayed route serve() has just set. The 300 ms hold the read open long
        // enough to see the loading text after the click.
        server.on("GET", "patient/1001/emails", Reply::json(QJsonArray{filing(3, "Labor <labor@example.org>")}).withDelay(300));
        page->load_slot()->retry_button()->click();
        QCOMPARE(page->load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(spy.wait(5000));
        QCOMPARE(page->load_slot()->state(), LoadSlot::State::Done);
        // The two old rows are replaced by the one new filing, not added to.
        QCOMPARE(page->list()->count(), 1);
        QCOMPARE(page->status_text(), QString("1 E-Mail(s) für Patient 1001"));
    }

    void rows_and_details()
    {
        // The text has 60 characters, and leftJustified() would pad it if it were shorter. That
        // puts it past the 50 the row shows, so the row has to cut it while the detail pane shows
        // it whole.
        const QString long_sender = QString("Dr. med. Konstantin Wiesenthal-Brückner <k.wiesenthal@kl.de>").leftJustified(60, 'x');
        QCOMPARE(long_sender.size(), 60);
        // An empty subject gets a placeholder in the row, while a date that cannot be read, here
        // "gestern", is shown unchanged.
        QJsonObject untitled = filing(2, "Labor <labor@example.org>");
        untitled.insert("subject", "");
        untitled.insert("date", "gestern");
        // The answer to the bulk read names filing 1 only; a filing absent from it counts as
        // untagged.
        serve({filing(1, long_sender), untitled}, QJsonObject{{"1", QJsonArray{tag(5, "Dringend", "🔴")}}});
        auto page = loaded_page();
        QVERIFY(page);
        QCOMPARE(page->status_text(), QString("2 E-Mail(s) für Patient 1001"));
        // One bulk read for every listed filing.
        const auto bulk = server.requestsTo("POST", "color-tags/items/bulk");
        // One request carries the ids of both filings in list order, so the number of requests
        // does not grow with the number of rows.
        QCOMPARE(bulk.size(), 1);
        QCOMPARE(bulk[0].jsonObject().value("item_type").toString(), QString("email"));
        QCOMPARE(bulk[0].jsonObject().value("item_ids").toArray(), (QJsonArray{1, 2}));

        QWidget* row = page->row_widget(0);
        QCOMPARE(row->findChild<QLabel*>("sender")->text(), long_sender.left(50));
        QCOMPARE(row->findChild<QLabel*>("subject")->text(), QString("Betreff 1"));
        QCOMPARE(row->findChild<QLabel*>("date")->text(), QString("15.12.2026 09:12"));
        QCOMPARE(page->list()->item(0)->sizeHint().height(), 85);
        // row_tags() gives null for a row without tags, so check the pointer before asking for
        // badges, as is done here and for row 1 below.
        QVERIFY(page->row_tags(0));
        QCOMPARE(page->row_tags(0)->badges().size(), 1);
        QCOMPARE(page->row_widget(1)->findChild<QLabel*>("subject")->text(), QString("(Kein Betreff)"));
        QCOMPARE(page->row_widget(1)->findChild<QLabel*>("date")->text(), QString("gestern"));
        QVERIFY(!page->row_tags(1));

        page->list()->setCurrentRow(0);
        QCOMPARE(page->from_label()->text(), long_sender);
        // The sender contains an address in angle brackets. With automatic or rich text format a
        // label could take it for markup and swallow it.
        QCOMPARE(page->from_label()->textFormat(), Qt::PlainText);
        QCOMPARE(page->subject_label()->text(), QString("Betreff 1"));
        QCOMPARE(page->date_label()->text(), QString("15.12.2026 09:12"));
        // Selecting a row points both the tag display and the tag button at the filing's id. A
        // stale id in the button would assign tags to the mail selected before.
        QCOMPARE(page->tag_display()->item_id, 1);
        QCOMPARE(page->tag_display()->badges().size(), 1);
        QCOMPARE(page->tag_button()->item_id, 1);
        QCOMPARE(page->tag_button()->assigned_tags().size(), 1);
    }

    void body_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("has_link");
        // Both parts are present here, and the text of the HTML part is shown, with the address
        // kept as the link's target.
        QTest::newRow("HTML wins") << "Nur Text" << "<html><body><p>Befund <a href=\"https://example.org/b\">hier</a></p></body></html>"
                                   << "Befund hier" << true;
        // Without an HTML part the body is inserted as text, so tags in it appear literally
        // instead of making the words bold.
        QTest::newRow("plain") << "<b>kein HTML</b>" << "" << "<b>kein HTML</b>" << false;
        QTest::newRow("neither") << "" << "" << "(Kein Inhalt)" << false;
    }
    void body()
    {
        QFETCH(QString, body);
        QFETCH(QString, html);
        QFETCH(QString, shown);
        QFETCH(bool, has_link);
        QJsonObject m = filing(1, "a@b.de");
        m.insert("body", body);
        m.insert("body_html", html);
        serve({m});
        auto page = loaded_page();
        QVERIFY(page);
        // Opens the mail by its row directly, without going through a selection in the list.
        page->show_email(0);
        QCOMPARE(page->body()->toPlainText().trimmed(), shown);
        // toPlainText() loses link targets, so the address is looked for in the HTML the pane
        // holds.
        QCOMPARE(page->body()->toHtml().contains("https://example.org/b"), has_link);
        // Links go to the desktop's handlers, never followed in the pane.
        QVERIFY(!page->body()->openLinks());
    }

    void notes_one_save_after_the_last_keystroke()
    {
        // Must be in place before the page is used. The waits below are chosen around it: 450 ms
        // is past it, the 100 ms between keys are well within it.
        set_interval_override("patient_email.notes_delay", 300);
        serve({filing(1, "a@b.de", "alt")});
        auto page = loaded_page();
        QVERIFY(page);
        page->show_email(0);
        QCOMPARE(page->notes_field()->toPlainText(), QString("alt"));
        // Filling the field from the record also changes its text. Waiting past the delay shows
        // that this is not taken for typing.
        QTest::qWait(450);
        QVERIFY2(all_patches().isEmpty(), "showing a mail sends its notes");
        server.on("PATCH", "patient/emails/1", Reply::json(QJsonObject{{"success", true}}));
        // The keys have to land behind the stored "alt"; otherwise the expected "alt!?!" would not
        // come about.
        page->notes_field()->moveCursor(QTextCursor::End);
        for (const char* key : {"!", "?", "!"}) {
            QTest::keyClicks(page->notes_field(), key);
            QTest::qWait(100);
        }
        // Each key starts the wait anew. With keys at about 0, 100 and 200 ms the check falls at
        // about 300 ms, while the save is due at about 500. Counted from the first key, it would
        // already have gone out.
        QVERIFY(page->notes_pending());
        QTRY_COMPARE_WITH_TIMEOUT(patches(1).size(), 1, 3000);
        QCOMPARE(patches(1)[0].jsonObject(), (QJsonObject{{"notes", "alt!?!"}}));
        // Waits past the delay once more, as a second save would otherwise come after the count.
        QTest::qWait(450);
        QCOMPARE(patches(1).size(), 1);
        // The shown record keeps what was saved.
        page->show_email(-1);
        // Row -1 stands for no mail, so coming back fills the field anew from the page's record.
        // That record must hold the saved text, and refilling must not send another PATCH.
        page->show_email(0);
        QCOMPARE(page->notes_field()->toPlainText(), QString("alt!?!"));
        QCOMPARE(all_patches().size(), 1);
    }

    // Text typed into A and left within the wait goes to A at once.
    void notes_typed_then_left_data()
    {
        QTest::addColumn<QString>("leave");
        QTest::newRow("other mail") << "mail";
        QTest::newRow("other patient") << "patient";
        QTest::newRow("refresh") << "refresh";
        QTest::newRow("page closed") << "destroyed";
    }
    void notes_typed_then_left()
    {
        QFETCH(QString, leave);
        // With a delay of one minute the timer cannot run out during the test, so a PATCH that
        // arrives in time was caused by leaving the mail.
        set_interval_override("patient_email.notes_delay", 60000);
        serve({filing(1, "a@b.de", ""), filing(2, "c@d.de", "Notiz B")});
        server.on("GET", "patient/1002/emails", Reply::json(QJsonArray()));
        // Accepts a PATCH for any filing, so that notes sent to the wrong one are recorded and
        // show up in the counts below.
        server.onRegex("PATCH", "patient/emails/\\d+", [](const test::RecordedRequest&) {
            return Reply::json(QJsonObject{{"success", true}});
        });
        auto page = loaded_page();
        QVERIFY(page);
        page->list()->setCurrentRow(0);
        QTest::keyClicks(page->notes_field(), "Termin vereinbart");
        QVERIFY(all_patches().isEmpty());
        if (leave == "mail") {
            page->list()->setCurrentRow(1);
            // The field already holds the other mail's notes, so the text to save must have been
            // taken from it, together with its filing's id, before the switch.
            QCOMPARE(page->notes_field()->toPlainText(), QString("Notiz B"));
        } else if (leave == "patient") {
            page->set_patient({{"patnum", "1002"}, {"name", "Weber"}, {"prename", "Paul"}});
        } else if (leave == "refresh") {
            page->refresh_button()->click();
        } else {
            // Destroying the page must hand the typed text over as well, although nothing is left
            // to receive the answer.
            page.reset();
        }
        // Counting over all filings and then for filing 1 rules out both a second PATCH and one
        // addressed to the newly shown mail.
        QTRY_COMPARE(all_patches().size(), 1); // sent on a worker
        QCOMPARE(patches(1).size(), 1);
        QCOMPARE(patches(1)[0].jsonObject(), (QJsonObject{{"notes", "Termin vereinbart"}}));
        // page is null in the "page closed" row; the other rows let the save and any reload finish
        // while the page still exists.
        if (page) {
            QVERIFY(!page->notes_pending());
            WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
        }
    }

    // A colleague saved the notes after this page read them: the page asks
    // before writing over them, and each answer does what it says.
    void notes_colleague_meanwhile_data()
    {
        // Buttons travel as int and are cast back in the test. "stored" is what the server holds
        // at the end, "shown" what the notes field holds.
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Speichern") << int(QMessageBox::Save) << "alt, von mir" << "alt, von mir";
        QTest::newRow("Neu laden") << int(QMessageBox::Reset) << "Kollege" << "Kollege";
        // Cancel resolves nothing: the colleague's text stays on the server and the typed text
        // stays in the field, so the two differ here.
        QTest::newRow("Abbrechen") << int(QMessageBox::Cancel) << "Kollege" << "alt, von mir";
    }
    void notes_colleague_meanwhile()
    {
        QFETCH(int, answer);
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        set_interval_override("patient_email.notes_delay", 100);
        // The handlers stay registered until the next init(), longer than this function runs, so
        // they share ownership of the list and its lock instead of referring to locals.
        auto list = std::make_shared<QJsonArray>(QJsonArray{filing(1, "a@b.de", "alt")});
        auto lock = std::make_shared<QMutex>();
        server.on("GET", "patient/1001/emails", [list, lock](const test::RecordedRequest&) {
            QMutexLocker l(lock.get());
            return Reply::json(*list);
        });
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject()));
        // Writes into the same list the GET route answers from, so a read after the save sees what
        // was saved.
        server.on("PATCH", "patient/emails/1", [list, lock](const test::RecordedRequest& r) {
            QMutexLocker l(lock.get());
            QJsonObject f = (*list)[0].toObject();
            f.insert("notes", r.jsonObject().value("notes"));
            (*list)[0] = f;
            return Reply::json(QJsonObject{{"success", true}});
        });
        auto page = loaded_page();
        QVERIFY(page);
        page->show_email(0);
        {
            // Changes the server's copy after the page has read "alt". The block ends before any
            // typing, as the handlers need the same lock to answer the page.
            QMutexLocker l(lock.get());
            QJsonObject f = (*list)[0].toObject();
            f.insert("notes", "Kollege");
            (*list)[0] = f;
        }
        // The fetched column hides the member of the same name, hence this->. It is set before
        // typing, since the box may come up 100 ms after the last key.
        this->answer = QMessageBox::StandardButton(answer);
        page->notes_field()->moveCursor(QTextCursor::End);
        QTest::keyClicks(page->notes_field(), ", von mir");
        QTRY_COMPARE_WITH_TIMEOUT(boxes.size(), 1, 5000);
        QVERIFY2(boxes[0].text.startsWith("Dieser Eintrag wurde inzwischen an einem anderen Arbeitsplatz geändert (Notizen)"),
                 qPrintable(boxes[0].text));
        // The answer may start another request, a write for Save or a read for Reset, so workers
        // must come to rest before the field is judged.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTRY_COMPARE_WITH_TIMEOUT(page->notes_field()->toPlainText(), shown, 5000);
        // Three times the notes delay, enough for a second save or a repeated question to appear.
        // The box count below would catch the latter.
        QTest::qWait(300);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QMutexLocker l(lock.get());
        QCOMPARE((*list)[0].toObject().value("notes").toString(), stored);
        QCOMPARE(boxes.size(), 1);
    }

    // The PATCH of the notes got no answer: the filing read again settles
    // it. Stored, they count as saved and go no second time; not stored,
    // they stay owed and the next try looks before it writes.
    void notes_without_answer_data()
    {
        // "stores" decides whether the first PATCH takes effect before its connection is dropped;
        // the client sees the same in both rows.
        QTest::addColumn<bool>("stores");
        QTest::newRow("stored, connection dropped") << true;
        QTest::newRow("not stored, connection dropped") << false;
    }

    void notes_without_answer()
    {
        QFETCH(bool, stores);
        set_interval_override("patient_email.notes_delay", 100);
        // Shortened so that the second attempt, or its absence, can be observed within the test.
        set_interval_override("patient_email.notes_retry", 300);
        auto list = std::make_shared<QJsonArray>(QJsonArray{filing(1, "a@b.de", "")});
        auto lock = std::make_shared<QMutex>();
        server.on("GET", "patient/1001/emails", [list, lock](const test::RecordedRequest&) {
            QMutexLocker l(lock.get());
            return Reply::json(*list);
        });
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject()));
        // exchange() returns true for the first PATCH only, so just one answer is dropped and
        // later ones are normal.
        auto first = std::make_shared<std::atomic_bool>(true);
        server.on("PATCH", "patient/emails/1", [list, lock, stores, first](const test::RecordedRequest& r) {
            const bool drop = first->exchange(false);
            // With stores the first PATCH is written although its answer is lost. Without it the
            // first is discarded and the second, no longer dropped, is written.
            if (stores || !drop) {
                QMutexLocker l(lock.get());
                QJsonObject f = (*list)[0].toObject();
                f.insert("notes", r.jsonObject().value("notes"));
                (*list)[0] = f;
            }
            return drop ? Reply::dropConnection() : Reply::json(QJsonObject{{"success", true}});
        });
        auto page = loaded_page();
        QVERIFY(page);
        page->show_email(0);
        QTest::keyClicks(page->notes_field(), "Rueckruf erledigt");
        QTRY_VERIFY_WITH_TIMEOUT(patches(1).size() >= 1, 3000);
        if (stores) {
            // Three retry intervals of 300 ms: a repeated PATCH would have arrived by now.
            QTest::qWait(900); // past the retry interval
            QCOMPARE(patches(1).size(), 1);
            QVERIFY(!page->notes_unsaved(1));
        } else {
            // The first attempt left no trace, so exactly one more is needed. The unsaved mark
            // goes later than the request arrives, as it waits for the answer.
            QTRY_COMPARE_WITH_TIMEOUT(patches(1).size(), 2, 5000);
            QTRY_VERIFY_WITH_TIMEOUT(!page->notes_unsaved(1), 5000);
        }
        QCOMPARE(patches(1).last().jsonObject(), (QJsonObject{{"notes", "Rueckruf erledigt"}}));
        // The page's own text found on the server, or the old text still there, is no colleague's
        // change and must not raise a question.
        QVERIFY(boxes.isEmpty());
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(5));
    }

    // Notes the server did not take stay in the field, are said to be
    // unsaved beside it and go out again until the server takes them; a
    // proxy's page in place of the answer is no save.
    void notes_failure_is_kept_and_saved_later_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // The bodies differ as well as the status: the error comes as JSON, while the 200 carries
        // HTML and so lacks the expected confirmation.
        QTest::newRow("server error") << 500 << QByteArray("{\"detail\": \"kaputt\"}");
        QTest::newRow("proxy page") << 200 << QByteArray("<html><body>Anmeldung am Proxy</body></html>");
    }

    void notes_failure_is_kept_and_saved_later()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        set_interval_override("patient_email.notes_delay", 100);
        set_interval_override("patient_email.notes_retry", 300);
        serve({filing(1, "a@b.de", ""), filing(2, "c@d.de", "alt")});
        // Switches the route between refusing and accepting; atomic, as the handler reads it while
        // the test body changes it.
        std::atomic<bool> away{true};
        server.on("PATCH", "patient/emails/1", [&](const test::RecordedRequest&) {
            if (away)
                return Reply::raw(body, status == 200 ? "text/html" : "application/json", status);
            return Reply::json(QJsonObject{{"success", true}});
        });
        auto page = loaded_page();
        QVERIFY(page);
        // Needed for isVisible() below, which is false for a child as long as its window is not
        // shown.
        page->show();
        page->show_email(0);
        QTest::keyClicks(page->notes_field(), "Befund besprochen");
        // notes_unsaved() takes the filing's id and show_email() the row, so this 1 is the filing
        // in row 0.
        QTRY_VERIFY_WITH_TIMEOUT(page->notes_unsaved(1), 3000);
        QVERIFY(page->notes_state()->isVisible());
        QVERIFY(page->notes_state()->text().startsWith("⚠ Notizen nicht gespeichert"));
        QCOMPARE(page->notes_field()->toPlainText(), QString("Befund besprochen"));
        // A failed save is reported beside the field only; with a retry every 300 ms, a box per
        // failure would interrupt the user again and again.
        QVERIFY(boxes.isEmpty());

        // Another mail and back: the text typed is there, still said unsaved.
        page->show_email(1);
        // The warning belongs to the mail on display. Filing 1 is still owed at this point, but
        // row 1 holds filing 2, which has nothing unsaved.
        QVERIFY(!page->notes_state()->isVisible());
        QCOMPARE(page->notes_field()->toPlainText(), QString("alt"));
        page->show_email(0);
        // The text comes from what the page keeps as unsaved, since the server's record still has
        // empty notes.
        QCOMPARE(page->notes_field()->toPlainText(), QString("Befund besprochen"));
        QVERIFY(page->notes_state()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(patches(1).size() >= 2, 3000); // tried again

        away = false;
        QTRY_VERIFY_WITH_TIMEOUT(!page->notes_unsaved(1), 5000);
        // Compares the last request, as the number of refused attempts before it depends on
        // timing.
        QCOMPARE(patches(1).last().jsonObject(), (QJsonObject{{"notes", "Befund besprochen"}}));
        QVERIFY(!page->notes_state()->isVisible());
        // Takes the count as it stands instead of a fixed number; what matters is that it does not
        // rise afterwards.
        const int sent = int(patches(1).size());
        // Longer than two retry intervals, so a timer left running would have sent again.
        QTest::qWait(700);
        QCOMPARE(patches(1).size(), sent); // nothing more owed
        page->show_email(1);
        page->show_email(0);
        QCOMPARE(page->notes_field()->toPlainText(), QString("Befund besprochen"));
    }

    void late_answer_for_the_previous_patient_is_dropped()
    {
        // The 400 ms make the first patient's answer arrive after the second one's, the order in
        // which a late answer could overwrite the right list.
        server.on("GET", "patient/1001/emails", Reply::json(QJsonArray{filing(1, "alt@b.de")}).withDelay(400));
        server.on("GET", "patient/1002/emails", Reply::json(QJsonArray{filing(3, "neu@b.de")}));
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject{}));
        PatientEmailTabUI page;
        QSignalSpy spy(&page, &PatientEmailTabUI::emails_loaded);
        page.set_patient(kPatient);
        // Follows without a return to the event loop, so the first patient's read cannot have been
        // delivered before the switch.
        page.set_patient({{"patnum", "1002"}, {"name", "Weber"}, {"prename", "Paul"}});
        QVERIFY(spy.wait(5000));
        // Lets the delayed read finish on its worker. The short wait after it runs the event loop,
        // so a result queued for the page would be delivered before the checks.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50);
        // A dropped answer must not emit emails_loaded either, or listeners would take it for a
        // completed load.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(page.row_count(), 1);
        QCOMPARE(page.email_at(0).value("sender").toString(), QString("neu@b.de"));
        QCOMPARE(page.status_text(), QString("1 E-Mail(s) für Patient 1002"));
    }

    // While the next patient's list is read, the rows shown are no one's:
    // the last patient's never stand under the next one's heading.
    void next_patient_shows_no_earlier_rows()
    {
        serve({filing(1, "alt@b.de"), filing(2, "alt2@b.de")});
        auto page = loaded_page();
        QVERIFY(page);
        QCOMPARE(page->list()->count(), 2);
        // Keeps the second read open, so the state between the two lists can be examined.
        server.on("GET", "patient/1002/emails", Reply::json(QJsonArray{filing(3, "neu@b.de")}).withDelay(400));
        QSignalSpy spy(page.get(), &PatientEmailTabUI::emails_loaded);
        page->set_patient({{"patnum", "1002"}, {"name", "Weber"}, {"prename", "Paul"}});
        QCOMPARE(page->status_text(), QString("Patient: 1002 - Weber, Paul"));
        // Checked before the event loop runs again: the rows must go inside set_patient(), not
        // when the new list arrives.
        QCOMPARE(page->list()->count(), 0);
        QCOMPARE(page->load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(spy.wait(5000));
        QCOMPARE(page->list()->count(), 1);
    }

    void removal_data()
    {
        // "deletes" is the number of DELETE requests, "box" the message that follows the question,
        // empty if there is none, and "rows" the count of filings left on display.
        QTest::addColumn<int>("button");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<int>("deletes");
        QTest::addColumn<QString>("box");
        QTest::addColumn<int>("rows");
        QTest::newRow("No") << int(QMessageBox::No) << Reply::json(QJsonObject{}) << 0 << "" << 2;
        QTest::newRow("Yes") << int(QMessageBox::Yes) << Reply::json(QJsonObject{{"success", true}}) << 1
                             << "Erfolg: Zuordnung wurde entfernt." << 1;
        // A 204 has no body and still counts as success, so the removal must not insist on a JSON
        // confirmation.
        QTest::newRow("Yes, no content") << int(QMessageBox::Yes) << Reply::empty(204) << 1
                                         << "Erfolg: Zuordnung wurde entfernt." << 1;
        QTest::newRow("Yes, refused") << int(QMessageBox::Yes) << Reply::error(404, "Nicht gefunden") << 1
                                      << "Fehler: Zuordnung konnte nicht entfernt werden." << 2;
        // The route leaves the filing in place here, so the page reports failure and keeps both
        // rows.
        QTest::newRow("Yes, no answer") << int(QMessageBox::Yes) << Reply::dropConnection() << 1
                                        << "Fehler: Zuordnung konnte nicht entfernt werden." << 2;
    }
    void removal()
    {
        QFETCH(int, button);
        QFETCH(Reply, reply);
        QFETCH(int, deletes);
        QFETCH(QString, box);
        QFETCH(int, rows);
        auto list = std::make_shared<QJsonArray>(QJsonArray{filing(1, "a@b.de"), filing(2, "c@d.de")});
        server.on("GET", "patient/1001/emails", [list](const test::RecordedRequest&) { return Reply::json(*list); });
        server.on("POST", "color-tags/items/bulk", Reply::json(QJsonObject{}));
        server.on("DELETE", "patient/emails/2", [list, reply](const test::RecordedRequest&) {
            // Keeps the stored list in step with the answer. Index 1 is filing 2, which goes only
            // on a success status that is actually delivered; a dropped reply is excluded whatever
            // its status says.
            if (reply.status < 300 && !reply.drop)
                list->removeAt(1);
            return reply;
        });
        auto page = loaded_page();
        QVERIFY(page);
        // With no row selected there must be a hint and nothing else, neither a question nor a
        // request.
        page->remove_assignment();
        QCOMPARE(texts(), QStringList{"Hinweis: Bitte wählen Sie zuerst eine E-Mail aus."});
        boxes.clear();
        page->list()->setCurrentRow(1);
        // Has to be set before remove_assignment(), which asks the question at once.
        answer = QMessageBox::StandardButton(button);
        // Created after the first load, so it holds only reloads caused by the removal.
        QSignalSpy reloaded(page.get(), &PatientEmailTabUI::emails_loaded);
        page->remove_assignment();
        QCOMPARE(boxes[0].kind, msg::Kind::Question);
        QCOMPARE(boxes[0].title, QString("Zuordnung entfernen"));
        QCOMPARE(boxes[0].text, QString("Möchten Sie die Zuordnung dieser E-Mail zum Patienten wirklich entfernen?\n\n"
                                        "Die E-Mail wird nicht gelöscht, nur die Zuordnung."));
        // No as default keeps a hasty Enter from removing the assignment.
        QCOMPARE(boxes[0].default_button, QMessageBox::No);
        if (deletes) // the removal runs on a worker
            QTRY_COMPARE(texts().size(), 2);
        QCOMPARE(server.requestsTo("DELETE", "patient/emails/2").size(), deletes);
        // Skips the question; with no further box the join gives "", matching the "No" row.
        QCOMPARE(texts().mid(1).join(""), box);
        if (rows != 2)
            QTRY_VERIFY_WITH_TIMEOUT(!reloaded.isEmpty(), 5000);
        // The list reads that go with this are one for "No" and the 404, just the first load, and
        // two after a success, which reloads. The dropped answer also takes two although both rows
        // stay, because the outcome has to be looked up.
        QCOMPARE(page->row_count(), rows);
        // A removal without answer reads the list to see whether it arrived.
        QCOMPARE(server.requestsTo("GET", "patient/1001/emails").size(), rows == 2 && !reply.drop ? 1 : 2);
    }

    void reply_offers_the_default_account_and_sends_through_the_service()
    {
        serve({filing(1, "Frau Müller <mueller@example.org>")});
        // The default account is the second entry on purpose of the check below: taking simply the
        // first would give "Praxis".
        server.on("GET", "settings/usermail/user/7",
                  Reply::json(QJsonArray{QJsonObject{{"id", 1}, {"name", "Praxis"}, {"email", "praxis@example.org"}},
                                         QJsonObject{{"id", 2}, {"name", "Dr. Weber"}, {"email", "weber@example.org"},
                                                     {"is_default", true}}}));
        QList<QPair<QJsonObject, QString>> sent;
        // Stands in for the page that sends mail: it records message and mode, and true tells the
        // caller that the message was taken.
        Registry::instance().set_service<patientmail::SendService>(
            keys::service::kEmailSend, [&sent](const QJsonObject& m, const QString& mode) {
                sent.append({m, mode});
                return true;
            });
        QString offered, to, subject;
        int choices = 0;
        // Plays the user in the compose dialog: reads what was offered, types a text and accepts.
        // Other dialogs are rejected, so an unexpected one sends nothing.
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* compose = qobject_cast<EmailComposeDialog*>(d);
            if (!compose)
                return int(QDialog::Rejected);
            offered = compose->sender_list()->currentText();
            choices = compose->sender_list()->count();
            to = compose->to_field()->text();
            subject = compose->subject_field()->text();
            compose->text_field()->setPlainText("Danke, wir melden uns.");
            return int(QDialog::Accepted);
        });
        auto page = loaded_page();
        QVERIFY(page);
        // Without a mail on display the button gives the hint and opens no dialog.
        page->reply_button()->click();
        QCOMPARE(texts(), QStringList{"Hinweis: Bitte wählen Sie zuerst eine E-Mail aus."});
        boxes.clear();
        page->show_email(0);
        page->reply_button()->click(); // the accounts are read on a worker
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 1, 10000);
        // The dialog preselects the account marked is_default and still offers both.
        QCOMPARE(offered, QString("Dr. Weber (weber@example.org)"));
        QCOMPARE(choices, 2);
        QCOMPARE(to, QString("Frau Müller <mueller@example.org>"));
        QCOMPARE(subject, QString("Re: Betreff 1"));
        QCOMPARE(texts(), QStringList{"Info: E-Mail-Antwort wird vorbereitet..."});
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent[0].second, QString("reply"));
        QCOMPARE(sent[0].first.value("body").toString(), QString("Danke, wir melden uns."));
        // The message carries the chosen account as an object, so the sending side needs no second
        // lookup; id 2 is the preselected one.
        QCOMPARE(sent[0].first.value("selected_account").toObject().value("id").toInt(), 2);

        boxes.clear();
        // Forwarding takes the same path and the same hook, which overwrites the captured values;
        // the mode and the subject prefix tell the two apart.
        page->forward_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(sent.size(), 2, 10000);
        QCOMPARE(subject, QString("Fwd: Betreff 1"));
        QCOMPARE(texts(), QStringList{"Info: E-Mail wird weitergeleitet..."});
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[1].second, QString("forward"));
    }

    void reply_without_account_or_e_mail_page_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QJsonArray>("accounts");
        // The last row also uses -1, which makes the accounts route answer 503 and registers no
        // service.
        QTest::addColumn<int>("service"); // 0 none, 1 refusing, 2 taking
        QTest::addColumn<QStringList>("shown");
        const QJsonArray one{QJsonObject{{"id", 1}, {"name", "Praxis"}, {"email", "praxis@example.org"}}};
        // The service would accept here, so the lack of an account alone must stop the reply.
        QTest::newRow("reply, no account") << "reply" << QJsonArray() << 2
                                           << QStringList{"Fehler: Sie haben kein E-Mail-Konto konfiguriert.\nBitte "
                                                          "konfigurieren Sie zuerst ein Konto in den Einstellungen."};
        QTest::newRow("forward, no account") << "forward" << QJsonArray() << 2
                                             << QStringList{"Fehler: Sie haben kein E-Mail-Konto konfiguriert."};
        QTest::newRow("no e-mail page") << "reply" << one << 0
                                        << QStringList{"Info: E-Mail-Antwort wird vorbereitet...",
                                                       "Hinweis: Email-Client-Tab nicht verfügbar."};
        QTest::newRow("e-mail page refuses") << "forward" << one << 1
                                             << QStringList{"Info: E-Mail wird weitergeleitet...",
                                                            "Hinweis: Email-Client-Tab nicht verfügbar."};
        // An unread list is no "no account".
        QTest::newRow("accounts unread") << "reply" << QJsonArray() << -1 << QStringList{"Fehler: Wartung"};
    }
    void reply_without_account_or_e_mail_page()
    {
        QFETCH(QString, mode);
        QFETCH(QJsonArray, accounts);
        QFETCH(int, service);
        QFETCH(QStringList, shown);
        serve({filing(1, "a@b.de")});
        // A failed read and an empty list must lead to different messages: the first shows the
        // server's reason, the second asks for an account to be set up.
        server.on("GET", "settings/usermail/user/7", service < 0 ? Reply::error(503, "Wartung") : Reply::json(accounts));
        int calls = 0;
        // Values of 0 and below leave the registry without a service, as init() has cleared it.
        if (service > 0)
            Registry::instance().set_service<patientmail::SendService>(
                keys::service::kEmailSend, [&calls, service](const QJsonObject&, const QString&) {
                    ++calls;
                    return service == 2;
                });
        bool opened = false;
        // Accepts without typing anything, so what happens afterwards depends on accounts and
        // service alone.
        dialogs::set_modal_hook([&opened](QDialog*) {
            opened = true;
            return int(QDialog::Accepted);
        });
        auto page = loaded_page();
        QVERIFY(page);
        page->show_email(0);
        mode == "reply" ? page->reply_to_email() : page->forward_email();
        // Compares the boxes in order: the information comes first, and the hint follows once the
        // message could not be handed over.
        QTRY_COMPARE_WITH_TIMEOUT(texts(), shown, 10000);
        // Without an account to send from, or with the accounts unread, the compose dialog must
        // not open at all.
        QCOMPARE(opened, !accounts.isEmpty());
        // The refusing service is asked once and not again. In the rows with an accepting service
        // the accounts are empty, so it is never reached.
        QCOMPARE(calls, service == 1 ? 1 : 0);
    }

    void tag_change_rebuilds_with_one_bulk_read()
    {
        // Shared with the route, which reads it at each request, so a later insert changes the
        // next answer without a new registration.
        auto tags = std::make_shared<QJsonObject>();
        server.on("GET", "patient/1001/emails", Reply::json(QJsonArray{filing(1, "a@b.de"), filing(2, "c@d.de")}));
        server.on("POST", "color-tags/items/bulk", [tags](const test::RecordedRequest&) { return Reply::json(*tags); });
        auto page = loaded_page();
        QVERIFY(page);
        page->list()->setCurrentRow(1);
        QVERIFY(!page->row_tags(1));
        QCOMPARE(server.requestsTo("POST", "color-tags/items/bulk").size(), 1);
        // What the button's menu assigned on the server.
        tags->insert("2", QJsonArray{tag(5, "Dringend", "🔴"), tag(6, "Labor", "🧪")});
        // The menu itself is not opened; emitting tags_changed with the filing's id stands for it.
        // The spy has to exist before that.
        QSignalSpy tagged(page.get(), &PatientEmailTabUI::tags_loaded);
        Q_EMIT page->tag_button()->tags_changed("email", 2);
        QVERIFY(tagged.wait(10000)); // read on a worker
        // The change costs one more bulk read and no second read of the mails, since only the tags
        // can have changed.
        QCOMPARE(server.requestsTo("POST", "color-tags/items/bulk").size(), 2);
        QCOMPARE(server.requestsTo("GET", "patient/1001/emails").size(), 1);
        QVERIFY(page->row_tags(1));
        QCOMPARE(page->row_tags(1)->badges().size(), 2);
        QCOMPARE(page->row_tags(1)->badges()[0]->text(), QString("🔴"));
        // The new tags must reach the detail pane and the button as well as the row, or the
        // button's menu would start from an outdated selection.
        QCOMPARE(page->tag_display()->badges().size(), 2);
        QCOMPARE(page->tag_button()->assigned_tags().size(), 2);
        // The shown mail stays shown and selected.
        QCOMPARE(page->list()->currentRow(), 1);
        QCOMPARE(page->current_email().value("id").toInt(), 2);
    }
};

// The widgets need a QApplication, which this main() creates. The moc output is included after it
// because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_MAIN(TestPatientEmailTab)
#include "test_patient_email_tab.moc"
