/*
 * Drives a TropmedTabUI through its own widgets against a local FakeServer, then compares what the
 * tab shows, what it sent and what it told the user. Message boxes, the viewer, the file dialog
 * and the clock are replaced once for the whole run, and their results land in members that the
 * tests read. A test installs its routes first, acts on the tab, calls settle() so that worker
 * results reach the window, and only then compares. Each data row gets a newly built tab, a
 * cleared route table and an empty request log. Time-outs and delays are shortened by named
 * overrides, which a test that changes them puts back for the next one.
 */
#include "core/clock.h"
#include "core/edit/create_once.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "core/worker_keeper.h"
#include "patient/travel/tropmed_tab.h"
#include "core/ui/load_slot.h"
#include "tests/support/fakeserver.h"
#include "tests/support/full_disk.h"
#include "core/fileutil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QScopeGuard>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {
// Turns a literal into an array or object value. Text that does not parse gives a null document,
// which ends up here as an empty object and not as an error, so a typo in a test's JSON shows only
// in its later comparisons.
QJsonValue json(const char* text)
{
    const QJsonDocument d = QJsonDocument::fromJson(text);
    return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
}
// The birthday lies one day after the fixed date of 5 October 2026, so the expected age is 45 and
// not 46. The gender value "2" is the one for which the pregnancy box is expected to be shown.
const QJsonObject kEva{{"patnum", "7"}, {"name", "Schmidt"}, {"prename", "Eva"}, {"birthday", "1980-10-06T00:00:00"}, {"gender", "2"}};
} // namespace

// One object serves the whole run: the server, the clock and the hooks stay, while the tab is made
// anew around each test row. The hooks capture this object, so whatever they append to must be a
// member and not a local of one test.
class TestTropmedTab : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the message hook in the order the messages appear. A question counts as an entry
    // too, so a confirmed action that reports its result leaves two.
    QList<msg::Request> messages;
    // What the hook answers to a question; other kinds get Ok. It is read when the question is
    // asked, so a test sets it before the click.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    // Records what the tab hands to the viewer, so that a PDF is checked without a program being
    // started.
    QList<viewer::OpenRequest> opened;
    // The one path the file hook returns. init() does not reset it, so a test that saves sets its
    // own path first.
    QString save_path;
    // Today for the tab is 5 October 2026, 09:00. The expected ages, the default travel period,
    // the consultation date and the creation times in the canned lists are all worked out from
    // this moment.
    FixedClock fixed{QDateTime(QDate(2026, 10, 5), QTime(9, 0))};
    // Declared last and therefore destroyed first, while the server and the clock it relies on
    // still exist.
    std::unique_ptr<TropmedTabUI> tab;

    // The protection of step 4 came (it is read on a worker).
    bool protection_read()
    {
        // True once the loading text is gone, false after ten seconds. The text is escaped before
        // the comparison because the label holds it as HTML. It is also true when no loading text
        // was there to begin with, so it tells something only after the step has been entered.
        return QTest::qWaitFor(
            [this] { return !tab->vaccination_summary->text().contains(LoadSlot::loading_text().toHtmlEscaped()); }, 10000);
    }
    // Waits for the workers, then runs the event loop, because their results reach the widgets as
    // events of this thread. The second pass takes up what the first one posted. A failing QVERIFY
    // leaves only this helper: the test is marked as failed, but its caller goes on.
    void settle() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); QCoreApplication::processEvents(); QCoreApplication::processEvents(); }
    // Adds a destination without the search: it plants one hit, clicks it and presses the add
    // button. Tests that are not about searching thereby need neither a route nor the typing
    // delay.
    void add_country(const char* name, const char* iso)
    {
        // The row added below carries only the name, so the ISO code has to come in through this
        // property. It is what later appears as "KE" in the saved consultation.
        tab->country_results->setProperty("records", QVariantList{QVariantMap{{"name_de", name}, {"iso_code", iso}}});
        tab->country_results->clear();
        tab->country_results->addItem(name);
        // The tab lives in this thread, so the call runs at once and the country is chosen before
        // the add button is clicked.
        QMetaObject::invokeMethod(tab.get(), [this] { Q_EMIT tab->country_results->itemClicked(tab->country_results->item(0)); });
        QCoreApplication::processEvents();
        tab->add_destination->click();
    }

private Q_SLOTS:
    // Installs what lasts for the whole run. It has to precede the first tab, since the tests
    // expect dates and messages to go through these replacements from the start.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // The clock is handed over by pointer, so it is a member and not a local of this function.
        set_clock(&fixed);
        // Stands in for the message boxes: it notes the request and returns at once, where a real
        // modal box would wait for a user and stop the run.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
        viewer::set_opener([this](const viewer::OpenRequest& r) { opened << r; });
        dialogs::set_file_hook([this](QWidget*, const dialogs::FileRequest&) { return QStringList{save_path}; });
        // 60 ms is long enough for country_search() to type again after 30 ms and still be within
        // the delay, and short enough that its 120 ms wait is sure to outlast it.
        set_interval_override("tropmed.SEARCH_DELAY", 60);
        set_interval_override("tropmed.SEARCH_RETRY", 20);
    }

    // Runs before each data row. Configuration, user and routes are set before the tab is built,
    // so that nothing the tab reads at its creation comes from the row before.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        // The role "arzt" may approve protocols. protocols() changes it to "mfa" towards its end,
        // and this line undoes that for the next test.
        config::set_user({{"username", "arzt"}, {"display_name", "Dr. Arzt"}, {"role", "arzt"}});
        server.resetRoutes();
        server.clearLog();
        messages.clear();
        opened.clear();
        // A test that answered No, Save or Open would otherwise decide the questions of the one
        // after it.
        answer = QMessageBox::Yes;
        tab = std::make_unique<TropmedTabUI>();
    }
    // Lets running workers finish and deliver their results while the tab still exists, and
    // destroys it afterwards. It runs after a failed test as well, so an early return from a test
    // skips none of this.
    void cleanup()
    {
        settle();
        tab.reset();
    }

    void set_patient_data()
    {
        QTest::addColumn<QJsonObject>("patient");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("age");
        QTest::addColumn<int>("pregnancy"); // -1 hidden, 1 shown, 0 unchanged
        // From 6 October 1980 to 5 October 2026 one day is missing to the 46th birthday, hence 45.
        QTest::newRow("server keys, birthday tomorrow") << kEva << "Patient: Eva Schmidt (geb. 06.10.1980)" << 45 << 1;
        // Both key sets are present here: "vorname" wins over "prename", so the line reads Max and
        // not X. Born on 5 October 1990, he turns 36 on the fixed date itself, the other side of
        // the limit tested above.
        QTest::newRow("tab keys first, male")
            << QJsonObject{{"nr", "8"}, {"vorname", "Max"}, {"prename", "X"}, {"nachname", "Berg"}, {"geburtsdatum", "05.10.1990"}, {"geschlecht", "1"}}
            << "Patient: Max Berg (geb. 05.10.1990)" << 36 << -1;
        // A birthday that is no date is shown as it came, and the age stays at its default of 35.
        // Without a gender the test makes no claim about the pregnancy box.
        QTest::newRow("no gender, bad date") << QJsonObject{{"patnum", "9"}, {"name", "Ott"}, {"prename", "Ute"}, {"birthday", "?"}}
                                             << "Patient: Ute Ott (geb. ?)" << 35 << 0;
        QTest::newRow("empty") << QJsonObject() << "Kein Patient ausgewählt" << 35 << 0;
    }
    // Compares the header line, the age and the pregnancy box for one patient record from the
    // table.
    void set_patient()
    {
        QFETCH(QJsonObject, patient);
        QFETCH(QString, line);
        QFETCH(int, age);
        QFETCH(int, pregnancy);
        tab->show();
        // Ticked beforehand so that the male row shows the tick being removed together with the
        // box. A tick left in a hidden box could still go into the evaluation unseen.
        tab->pregnant->setChecked(true);
        tab->set_patient(patient);
        QCOMPARE(tab->patient_line->text(), line);
        QCOMPARE(tab->age->value(), age);
        if (pregnancy == 1)
            QVERIFY(!tab->pregnant->isHidden());
        if (pregnancy == -1) {
            QVERIFY(tab->pregnant->isHidden());
            QVERIFY(!tab->pregnant->isChecked());
        }
        // The search field is there exactly as long as no patient is chosen, so only the "empty"
        // row expects it to be visible.
        QCOMPARE(!tab->patient_search->isHidden(), patient.isEmpty());
    }

    // Health data belongs to one patient and must not pass to the next, whereas the destinations
    // may be kept. The test fills both, sets the same patient again, and then another one.
    void another_patient_resets_health()
    {
        server.on("GET", "patients/7/problems", Reply::json(json(R"({"chronic":[{"name":"Epilepsie"}],"acute":[]})")));
        tab->set_patient(kEva);
        settle();
        QCOMPARE(tab->health_chronic->text(), QString("Epilepsie"));
        // The box is ticked from the name in the problem list; nothing in this test clicks it.
        QVERIFY(tab->health_epilepsy->isChecked());
        QVERIFY(tab->prefill_label->text().contains("Epilepsie"));
        add_country("Kenia", "KE");
        // This tick, the allergy and the age of 50 are entered by hand after the prefill, so they
        // show whether setting the same patient again overwrites a user's input.
        tab->vaccine_boxes[0]->setChecked(true);
        tab->health_allergies->setText("Penicillin");
        tab->age->setValue(50);
        // The same patient again keeps everything.
        tab->set_patient(kEva);
        QCOMPARE(tab->health_allergies->text(), QString("Penicillin"));
        // Whatever the repeated call started ends here, so that it cannot mix with the change of
        // patient that follows.
        settle();
        // Another one: health goes, destinations stay.
        tab->set_patient({{"patnum", "8"}, {"name", "Berg"}, {"prename", "Max"}});
        QVERIFY(tab->health_allergies->text().isEmpty());
        QVERIFY(tab->health_chronic->text().isEmpty());
        QVERIFY(!tab->health_epilepsy->isChecked());
        QVERIFY(!tab->vaccine_boxes[0]->isChecked());
        // Patient 8 comes without a birthday, so the age goes back to the default of 35 and keeps
        // neither the 50 typed in nor Eva's 45.
        QCOMPARE(tab->age->value(), 35);
        QCOMPARE(tab->destinations().size(), 1);
        // A destination alone is not enough for a PDF; no evaluation was made in this test.
        QVERIFY(!tab->pdf_button->isEnabled());
    }

    // Checks that typing is gathered into one request, that a text which is too short withdraws
    // it, and that the typed text arrives at the server unchanged.
    void country_search()
    {
        server.on("GET", "api/tropenmedizin/countries/search", Reply::json(json(R"([{"name_de":"Kenia","iso_code":"KE"}])")));
        tab->country_edit->setText("Ke");
        // Half of the 60 ms delay: the search for "Ke" is waiting but not yet sent when the next
        // letter comes.
        QTest::qWait(30);
        tab->country_edit->setText("Ken"); // restarts the wait
        QTRY_VERIFY(server.requestCount() == 1);
        // Twice the delay after the first request, so a search for "Ke" that was postponed instead
        // of replaced would show up as a second one.
        QTest::qWait(120);
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.lastRequest().queryValue("q"), QString("Ken"));
        QTRY_COMPARE(tab->country_results->count(), 1);
        QCOMPARE(tab->country_results->item(0)->text(), QString("Kenia (KE)"));
        Q_EMIT tab->country_results->itemClicked(tab->country_results->item(0));
        QCOMPARE(tab->chosen_country->text(), QString("Kenia (KE)"));
        QVERIFY(tab->country_edit->text().isEmpty());
        // One letter cancels a pending search.
        server.clearLog();
        // Two letters start the delay and the single one must stop it. After 150 ms, well over the
        // 60 ms delay, the log has to be still empty.
        tab->country_edit->setText("ab");
        tab->country_edit->setText("a");
        QTest::qWait(150);
        QCOMPARE(server.requestCount(), 0);
        // "a&b=c" travels as one q.
        tab->country_edit->setText("a&b=c");
        QTRY_VERIFY(server.requestCount() == 1);
        // Sent without encoding, the text would split at "&" into two parameters, "q=a" and "b=c";
        // the count of one rules that out.
        QCOMPARE(server.lastRequest().query.size(), 1);
        QCOMPARE(server.lastRequest().queryValue("q"), QString("a&b=c"));
        settle();
    }

    // Walks the steps from 0 to 4 and enters the vaccination step twice with different answers.
    // This separates ticks the tab made from the record, which follow the record, from ticks the
    // user made, which stay.
    void wizard_and_step4()
    {
        // Without a destination the first step cannot be left; the tab says why and stays at 0.
        tab->next_button->click();
        QCOMPARE(messages.last().title, QString("Kein Reiseziel"));
        QCOMPARE(tab->current_step(), 0);
        // Typhus, Tetanus and Diphtherie are protected, Poliomyelitis is due for a booster and
        // Tollwut has no protection. That is enough for the Typhus, basic immunisation and booster
        // boxes, while Tollwut must not be named in the summary.
        server.on("GET", "patients/7/vaccinations/travel", Reply::json(json(R"({"vaccinations":3,"review_count":1,"hint":"h","items":[
            {"name":"Typhus","status":"geschuetzt","doses":1,"last":"2024-05-01"},
            {"name":"Tetanus","status":"geschuetzt"},{"name":"Diphtherie","status":"geschuetzt"},{"name":"Poliomyelitis","status":"auffrischen"},
            {"name":"Tollwut","status":"keine"}]})")));
        tab->set_patient(kEva);
        settle();
        add_country("Kenia", "KE");
        // The period was not touched, so it begins and ends on the fixed date.
        QCOMPARE(tab->destination_list->item(0)->text(), QString("Kenia – 05.10.2026 bis 05.10.2026 [mittel]"));
        tab->vaccine_boxes[0]->setChecked(true); // the user's Hepatitis A
        // Three clicks lead from step 0 to step 3, the one that reads the vaccination record.
        for (int i = 0; i < 3; ++i)
            tab->next_button->click();
        QCOMPARE(tab->current_step(), 3);
        QVERIFY(protection_read());
        // One read for entering the step. Choosing the patient must not have asked for it already,
        // or there would be two.
        QCOMPARE(server.requestsTo("GET", "/patients/7/vaccinations/travel").size(), 1);
        QCOMPARE(server.lastRequest().queryValue("on"), QString("2026-10-05"));
        QCheckBox* typhus = tab->vaccine_boxes[2];
        QVERIFY(typhus->isChecked());
        QVERIFY(tab->basic_immunisation->isChecked());
        QVERIFY(tab->boosters_current->isChecked());
        // The server's "2024-05-01" appears in German notation, next to the number of doses.
        QVERIFY(tab->vaccination_summary->text().contains("1×, zuletzt 01.05.2024"));
        QVERIFY(tab->vaccination_summary->text().contains("1 Eintrag/Einträge im Impfpass sind noch zu prüfen"));
        QVERIFY(!tab->vaccination_summary->text().contains("Tollwut"));
        // A second entry without Typhus: the auto-tick goes, the user's tick stays.
        server.on("GET", "patients/7/vaccinations/travel", Reply::json(json(R"({"vaccinations":1,"items":[{"name":"Tetanus","status":"geschuetzt"}]})")));
        // Leaving the step and coming back is what makes the tab read the record again, now from
        // the new route.
        tab->back_button->click();
        tab->next_button->click();
        QVERIFY(protection_read());
        QVERIFY(!typhus->isChecked());
        // Tetanus alone is not enough for the basic immunisation; Diphtherie and Poliomyelitis are
        // missing from the second answer.
        QVERIFY(!tab->basic_immunisation->isChecked());
        QVERIFY(tab->vaccine_boxes[0]->isChecked());
        tab->next_button->click();
        QCOMPARE(tab->current_step(), 4);
        // Step 4 is the last one, so there is nowhere further to go; one step back switches the
        // button on again.
        QVERIFY(!tab->next_button->isEnabled());
        tab->back_button->click();
        QVERIFY(tab->next_button->isEnabled());
    }

    // An answer without its items is no TravelProtection: "not loaded" with
    // the unexpected answer, never "nothing recorded", and no box ticked.
    void step4_answer_shapes_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("shown");
        // Valid JSON with a list, but under another key. Reading it as an empty record would tell
        // the doctor that nothing was recorded although something was.
        QTest::newRow("older server's shape")
            << QByteArray(R"({"on":"2026-10-05","protections":[{"antigen":"T","last":"2016-03-14"}]})")
            << "Impfpass nicht geladen: Unerwartete Antwort des Servers.";
        // A count of 3 and a name are there, but "items" is an object. The Typhus in it must not
        // tick the Typhus box.
        QTest::newRow("items not a list") << QByteArray(R"({"items":{"name":"Typhus"},"vaccinations":3})")
                                          << "Impfpass nicht geladen: Unerwartete Antwort des Servers.";
        // The counterpart to the rows above: the list is present and empty, which is a real answer
        // and is worded differently.
        QTest::newRow("empty record") << QByteArray(R"({"items":[],"vaccinations":0})")
                                      << "Im Impfpass dieses Patienten ist noch nichts erfasst";
    }

    // Enters the vaccination step with one of the answers and checks the wording and that no box
    // was ticked. A wrong "nothing recorded" and a wrong tick would both mislead whoever advises
    // the patient.
    void step4_answer_shapes()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QString, shown);
        server.on("GET", "patients/7/vaccinations/travel", Reply::json(json(answer)));
        tab->set_patient(kEva);
        settle();
        if (tab->destination_list->count() == 0)
            add_country("Kenia", "KE");
        while (tab->current_step() > 0)
            tab->back_button->click();
        for (int i = 0; i < 3; ++i)
            tab->next_button->click();
        QCOMPARE(tab->current_step(), 3);
        QVERIFY(protection_read());
        // The whole summary is printed when this fails, since a failed comparison of a mere
        // boolean would not show which text came instead.
        QVERIFY2(tab->vaccination_summary->text().contains(shown), qPrintable(tab->vaccination_summary->text()));
        QVERIFY(!tab->basic_immunisation->isChecked());
        QVERIFY(!tab->vaccine_boxes[2]->isChecked());
        while (tab->current_step() > 0)
            tab->back_button->click();
    }

    // Follows one consultation from the evaluation over its PDF to the saved draft. The order
    // matters: the PDF and save buttons depend on a finished evaluation, so each part builds on
    // the one before.
    void evaluation_pdf_and_save()
    {
        server.on("POST", "api/tropenmedizin/evaluate", Reply::json(json(R"({"vaccinations":[{"impfung":"Gelbfieber","empfehlung":"pflicht"}]})")));
        // The file name carries a directory part and a suffix on purpose. The viewer's label is
        // expected to be "Reise Eva", so both are gone and the server's name cannot point to
        // another folder.
        server.on("POST", "api/tropenmedizin/evaluate/pdf",
                  Reply::raw("%PDF-1.4 x", "application/pdf").withHeader("Content-Disposition", "attachment; filename=\"../Reise Eva.pdf\""));
        server.on("POST", "api/tropenmedizin/consultations", Reply::json(json(R"({"id":5})")));
        tab->set_patient(kEva);
        settle();
        add_country("Kenia", "KE");
        tab->evaluate_button->click();
        settle();
        QCOMPARE(tab->eval_status->text(), QString("Auswertung abgeschlossen."));
        // One recommendation in the answer gives one card.
        QCOMPARE(tab->findChildren<QGroupBox*>("travel_card").size(), 1);
        const auto posted = server.requestsTo("POST", "/api/tropenmedizin/evaluate");
        QCOMPARE(posted.size(), 1);
        // The body sent equals what the tab would send now. This holds because the form was not
        // changed between the click and the comparison.
        QCOMPARE(posted[0].jsonObject(), tab->consultation_request());
        QCOMPARE(posted[0].jsonObject().value("health").toObject().value("age").toInt(), 45);

        // The tab asks what to do with the finished PDF; this answer leads to the viewer, and Save
        // further down leads to the file dialog.
        answer = QMessageBox::Open;
        tab->pdf_button->click();
        settle();
        const auto pdf = server.requestsTo("POST", "/api/tropenmedizin/evaluate/pdf");
        QCOMPARE(pdf.size(), 1);
        // The request asks for a PDF by its header, unlike the plain evaluation, whose answer is
        // read as JSON.
        QCOMPARE(pdf[0].header("accept"), QByteArray("application/pdf"));
        QCOMPARE(pdf[0].jsonObject().value("patient").toObject().value("prename").toString(), QString("Eva"));
        QCOMPARE(opened.size(), 1);
        QCOMPARE(opened[0].label, QString("Reise Eva"));
        QCOMPARE(tab->eval_status->text(), QString("PDF erstellt und geöffnet."));

        QTemporaryDir dir;
        save_path = dir.filePath("out.pdf");
        answer = QMessageBox::Save;
        // Called directly with its own bytes, so that saving is tested without another round to
        // the server. The file must then hold exactly these bytes.
        QCOMPARE(tab->_offer_pdf("%PDF-2", "a.pdf"), TropmedTabUI::Offered::Saved);
        QFile f(save_path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("%PDF-2"));

        tab->save_button->click();
        settle();
        // value(0) gives an empty request when none was sent, so the comparisons fail with a
        // readable difference where an index would run past the end of the list.
        const QJsonObject body = server.requestsTo("POST", "/api/tropenmedizin/consultations").value(0).jsonObject();
        QCOMPARE(body.value("patient_name").toString(), QString("Eva Schmidt"));
        QCOMPARE(body.value("doctor_name").toString(), QString("Dr. Arzt"));
        QCOMPARE(body.value("consultation_date").toString(), QString("2026-10-05"));
        // A new consultation is stored as a draft; its approval is a separate step in the protocol
        // list.
        QCOMPARE(body.value("status").toString(), QString("ki_entwurf"));
        QCOMPARE(body.value("destinations").toArray().at(0).toObject().value("iso_code").toString(), QString("KE"));
        QCOMPARE(messages.last().title, QString("Gespeichert"));
        // An answer of status 200 without an id does not count as saved, and the tab must not say
        // "Gespeichert".
        server.on("POST", "api/tropenmedizin/consultations", Reply::json(QJsonObject()));
        tab->save_button->click();
        settle();
        QCOMPARE(messages.last().text, QString("Beratung konnte nicht gespeichert werden."));
    }

    // Saving a consultation runs on a worker, the button off meanwhile, and
    // a send whose answer came late or never is settled by the list before
    // the tab says anything: found, it was saved (once); not found, it was
    // not; the list unreadable, it is unclear. The form stays either way.
    void save_without_answer_data()
    {
        QTest::addColumn<QString>("post"); // stored, late, stored-dropped, dropped, page
        QTest::addColumn<bool>("list_readable");
        QTest::addColumn<int>("held");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        const QString saved = "Die Beratung wurde als KI-Entwurf gespeichert.\nSie können sie im Tab 'Protokolle' freigeben.";
        // The columns after the kind of answer say whether the list can be read, how many
        // consultations the server ends up with, and which message is due.
        QTest::newRow("stored") << "stored" << true << 1 << int(msg::Kind::Information) << saved;
        // The server stores the consultation but answers after the client has given up. The list
        // then shows the entry, so the user is told that it was saved and has no reason to send it
        // twice.
        QTest::newRow("answer after the time-out") << "late" << true << 1 << int(msg::Kind::Information) << saved;
        QTest::newRow("dropped after storing") << "stored-dropped" << true << 1 << int(msg::Kind::Information) << saved;
        // Here the list can be read and does not hold the consultation, so "not created" is
        // certain and the message is an error.
        QTest::newRow("dropped before storing") << "dropped" << true << 0 << int(msg::Kind::Critical)
                                                << "Fehler beim Speichern:\n" + edit::not_created_text();
        // The server did store it, hence one held, but the tab cannot find that out. It must claim
        // neither success nor failure.
        QTest::newRow("list unreadable") << "stored-dropped" << false << 1 << int(msg::Kind::Warning)
                                         << edit::unknown_create_text();
        // An HTML page with status 200 is an answer, though not from the application. Nothing was
        // stored, and the message says that saving failed, not that the result is unclear.
        QTest::newRow("proxy page") << "page" << true << 0 << int(msg::Kind::Warning)
                                    << "Beratung konnte nicht gespeichert werden.";
    }
    // Builds a small server with a memory of its own, sends one consultation and compares the
    // message with what that memory holds afterwards.
    void save_without_answer()
    {
        QFETCH(QString, post);
        QFETCH(bool, list_readable);
        QFETCH(int, held);
        QFETCH(int, kind);
        QFETCH(QString, text);
        server.on("POST", "api/tropenmedizin/evaluate", Reply::json(json(R"({"vaccinations":[]})")));
        // Shared with the route handlers, which stay installed until the next init() clears them
        // and so outlive this function. The mutex keeps storing and listing apart.
        auto stored = std::make_shared<QJsonArray>();
        auto lock = std::make_shared<QMutex>();
        server.on("POST", "api/tropenmedizin/consultations", [stored, lock, post](const RecordedRequest& r) {
            if (post == "page")
                return Reply::raw("<html><body>Anmeldung</body></html>", "text/html; charset=utf-8", 200);
            if (post == "dropped")
                return Reply::dropConnection();
            QJsonObject p = r.jsonObject();
            QMutexLocker l(lock.get());
            // Ids start at 30, so they cannot meet the ids 1 and 2 of the two entries that the
            // list adds.
            p.insert("id", 30 + int(stored->size()));
            // Thirty seconds before the tab's fixed 09:00. The entry must still be recognised as
            // the one just sent, although the creation time lies slightly before the tab's own
            // clock.
            p.insert("created_at", "2026-10-05T08:59:30");
            stored->append(p);
            if (post == "stored-dropped")
                return Reply::dropConnection();
            // The entry is already stored when the delay begins. 2000 ms against a time-out of 400
            // ms makes sure that the client has stopped waiting.
            return post == "late" ? Reply::json(p, 201).withDelay(2000) : Reply::json(p, 201);
        });
        // Another patient's protocol, and this patient's from an hour ago,
        // are not the one sent.
        server.on("GET", "api/tropenmedizin/consultations", [stored, lock, list_readable](const RecordedRequest&) {
            if (!list_readable)
                return Reply::error(503, "Wartung");
            QMutexLocker l(lock.get());
            QJsonArray list = *stored;
            // In the "dropped" row these two are the whole list. Taking either for the
            // consultation just sent would report a save that did not happen: one has another
            // patient number, the other was created an hour before 09:00.
            list << QJsonObject{{"id", 2}, {"patient_number", "8"}, {"consultation_date", "2026-10-05"},
                                {"created_at", "2026-10-05T08:59:00"}}
                 << QJsonObject{{"id", 1}, {"patient_number", "7"}, {"consultation_date", "2026-10-05"},
                                {"created_at", "2026-10-05T08:00:00"}};
            return Reply::json(list);
        });
        tab->set_patient(kEva);
        settle();
        add_country("Kenia", "KE");
        // The save button is off until there is an evaluation, and an empty list of
        // recommendations is enough for that.
        tab->evaluate_button->click();
        settle();
        QVERIFY(tab->save_button->isEnabled());
        messages.clear();
        // Set only now, so that the patient's prefill and the evaluation above ran with the normal
        // time-out.
        set_interval_override("servcon.REQUEST_TIMEOUT", 400);
        // A guard and not a line at the end, because a failing check returns at once and would
        // leave 400 ms to the tests that follow.
        const auto restore = qScopeGuard([] { set_interval_override("servcon.REQUEST_TIMEOUT", int(servcon::REQUEST_TIMEOUT.count())); });
        int ticks = 0;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        // The timer ticks only while this thread's event loop runs. A wait of 400 ms leaves room
        // for about twenty ticks; a blocked window would give next to none.
        probe.start(20);
        tab->save_button->click();
        // Checked directly after the click, before any event has run, so there is no gap in which
        // a second click could send the consultation again.
        QVERIFY(!tab->save_button->isEnabled()); // a second click sends nothing
        // The first message to arrive must be the final one. The list is read in between without a
        // word to the user.
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 10000);
        if (post == "late")
            QVERIFY2(ticks > 5, qPrintable(QString::number(ticks))); // the tab took input while it waited
        // An unanswered send is looked up in the list and not repeated; a second POST could store
        // the consultation twice.
        QCOMPARE(server.requestsTo("POST", "/api/tropenmedizin/consultations").size(), 1);
        QCOMPARE(int(stored->size()), held);
        QCOMPARE(int(messages[0].kind), kind);
        QCOMPARE(messages[0].text, text);
        QVERIFY(tab->save_button->isEnabled());
        QCOMPARE(tab->destinations().size(), 1); // the form stays
        QVERIFY(!tab->evaluation().isEmpty());
        settle();
    }

    // Saved on a full disk: said with its reason, never "Saved", the PDF
    // that was there unchanged.
    void pdf_on_full_disk()
    {
        QUENDAL_FULL_DISK(disk);
        save_path = disk.file("out.pdf");
        // The older PDF is written while there is still room, so that there is something to lose
        // when the next write fails.
        QVERIFY(write_file_atomic(save_path, "%PDF-alt"));
        disk.fill();
        answer = QMessageBox::Save;
        // The method reports Nothing and not Saved. The 3009 bytes offered are far more than the
        // old file holds.
        QCOMPARE(tab->_offer_pdf("%PDF-1.4 " + QByteArray(3000, 'p'), "a.pdf"), TropmedTabUI::Offered::Nothing);
        QCOMPARE(messages.last().text, QString("PDF konnte nicht gespeichert werden:\nAuf dem Datenträger ist kein Platz mehr."));
        QFile f(save_path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("%PDF-alt"));
        // The old file is the only entry, so no half-written temporary file is left beside it.
        QCOMPARE(disk.entries(), QStringList{"out.pdf"});
    }

    // An array where an object is expected counts as an error. The button has to come back on so
    // that the user can try again, and without an evaluation there is no PDF to ask for.
    void evaluation_error()
    {
        server.on("POST", "api/tropenmedizin/evaluate", Reply::json(QJsonArray{1}));
        add_country("Kenia", "KE");
        tab->evaluate_button->click();
        settle();
        QCOMPARE(tab->eval_status->text(), QString("Fehler: Unerwartete Serverantwort"));
        QVERIFY(tab->evaluate_button->isEnabled());
        QVERIFY(!tab->pdf_button->isEnabled());
    }

    void prefill_collect_data()
    {
        QTest::addColumn<QByteArray>("problems");
        QTest::addColumn<QByteArray>("meds");
        QTest::addColumn<QString>("chronic");
        QTest::addColumn<QString>("medication");
        // Double spaces are collapsed and names compared without regard to case, so the two
        // entries for asthma become one. "5 mg" is already part of the Ramipril name and is not
        // added again, while Metformin gets its "500 mg". The comma in "A,B" turns into a space
        // because the list itself is joined with commas.
        QTest::newRow("dedupe, strength")
            << QByteArray(R"({"chronic":[{"name":"Asthma  bronchiale"},{"name":"asthma bronchiale"}],"acute":[{"name":"Otitis"}]})")
            << QByteArray(R"({"current":[{"name":"Ramipril 5 mg","strength":"5 mg"},{"product":"Metformin","strength":"500 mg"},{"name":"A,B"}]})")
            << "Asthma bronchiale, Otitis" << "Ramipril 5 mg, Metformin 500 mg, A B";
        // Objects that carry an error in place of the lists give empty results and do not stop the
        // remaining source from being used.
        QTest::newRow("failed sources") << QByteArray(R"({"error":"x"})") << QByteArray(R"({"detail":"nope"})") << "" << "";
    }
    // Tests the two halves apart from the tab's own timing: collect() reads the sources, and
    // apply() writes the result into the form and returns the hint.
    void prefill_collect()
    {
        QFETCH(QByteArray, problems);
        QFETCH(QByteArray, meds);
        QFETCH(QString, chronic);
        QFETCH(QString, medication);
        server.on("GET", "patients/7/problems", Reply::raw(problems, "application/json"));
        server.on("GET", "patients/7/medications", Reply::raw(meds, "application/json"));
        server.on("GET", "patients/7/reported", Reply::json(json(R"({"vaccinations":[{"text":"Gelbfieber 2019"}]})")));
        const QJsonObject r = travel_prefill::collect("7");
        QStringList got;
        for (const QJsonValue& v : r.value("conditions").toArray())
            got << v.toString();
        QCOMPARE(got.join(", "), chronic);
        got.clear();
        for (const QJsonValue& v : r.value("medications").toArray())
            got << v.toString();
        QCOMPARE(got.join(", "), medication);
        // None of the sources says anything about allergies, so what was typed before must still
        // be there after apply().
        tab->health_allergies->setText("vorher");
        const QString hint = travel_prefill::apply(tab->prefill_target(), r);
        // Expected in the "failed sources" row too: the patient's own report is read independently
        // of problems and medication.
        QVERIFY(hint.contains("Impfungen laut Patient: Gelbfieber 2019"));
        QCOMPARE(tab->health_allergies->text(), QString("vorher"));
        QCOMPARE(tab->health_chronic->text(), chronic);
    }

    // Covers three limits of the prefill: an answer for a patient who is no longer chosen, a list
    // that is too long, and a patient number that is none.
    void prefill_cut_and_stale()
    {
        QJsonArray many;
        for (int i = 0; i < 13; ++i)
            many << QJsonObject{{"name", QString("D%1").arg(i)}};
        // The delay keeps this answer out until after the change to patient 8 below.
        server.on("GET", "patients/7/problems", Reply::json(QJsonObject{{"chronic", many}}).withDelay(200));
        tab->set_patient(kEva);
        tab->set_patient({{"patnum", "8"}, {"name", "B"}}); // 7's answer arrives late
        settle();
        // Longer than the 200 ms delay, so patient 7's answer has certainly come before the field
        // is checked for being empty.
        QTest::qWait(300);
        settle();
        QVERIFY(tab->health_chronic->text().isEmpty());
        // Thirteen conditions were offered, D0 to D12; the result stops at twelve.
        QCOMPARE(travel_prefill::collect("7").value("conditions").toArray().size(), 12);
        server.clearLog();
        // "7a" would become part of a request path; nothing may be sent for it.
        travel_prefill::start(tab.get(), "7a");
        settle();
        QCOMPARE(server.requestCount(), 0);
    }

    // Goes through the protocol list from loading and filtering to approval, failed reads and the
    // rights of an assistant. The sections depend on each other, since each one uses the rows the
    // previous one left.
    void protocols()
    {
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(json(R"([
            {"id":1,"patient_name":"Eva Schmidt","created_at":"2026-10-01T08:00:00","destinations":[{"country":"Kenia"},{"country":"Peru"}],"status":"ki_entwurf"},
            {"id":2,"consultation_date":"2026-09-01","status":"freigegeben","destinations":"Laos"}])")));
        server.on("PUT", "api/tropenmedizin/consultations/1/approve", Reply::json(json(R"({"archiving":true})")));
        tab->show();
        // Switching to the second inner tab is what loads the list; the test does not call
        // load_protocols() for it.
        tab->inner_tabs->setCurrentIndex(1);
        settle();
        QCOMPARE(tab->count_line->text(), QString("2 Protokoll(e)"));
        // This entry has no consultation date, so the date part of its creation time is shown.
        QCOMPARE(tab->protocol_table->item(0, 0)->text(), QString("2026-10-01"));
        QCOMPARE(tab->protocol_table->item(0, 2)->text(), QString("Kenia, Peru"));
        QCOMPARE(tab->protocol_table->item(0, 4)->text(), QString("KI-Entwurf"));
        // The draft has one button more than the released protocol. The extra one is for approving
        // and comes first, which the lookups with first() in this and later tests rely on.
        QCOMPARE(tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().size(), 3);
        QCOMPARE(tab->protocol_table->cellWidget(1, 6)->findChildren<QPushButton*>().size(), 2);
        server.clearLog();
        tab->status_filter->setCurrentIndex(3);
        settle();
        // The umlaut goes out as the two UTF-8 bytes C3 BC, percent-encoded. Compared in raw form,
        // because the decoded text would hide a wrong encoding.
        QCOMPARE(server.lastRequest().rawQuery, QByteArray("status=durchgef%C3%BChrt"));
        tab->status_filter->setCurrentIndex(0);
        settle();
        // The first filter entry sends no status parameter at all, not an empty one.
        QVERIFY(server.lastRequest().rawQuery.isEmpty());

        // Fetched after the last filter change, since a reload may replace the cell's buttons and
        // leave an older pointer dangling.
        QPushButton* approve = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first();
        const int told = messages.size();
        approve->click();
        // Counted from the number before the click: one more is the question, two more means that
        // the server's result was reported as well.
        QTRY_VERIFY(messages.size() > told + 1); // the question, then the answer's word
        const auto put = server.requestsTo("PUT", "/api/tropenmedizin/consultations/1/approve");
        QCOMPARE(put.size(), 1);
        QCOMPARE(put[0].jsonObject(), (QJsonObject{{"status", "freigegeben"}, {"approved_by", "arzt"}}));
        // This wording belongs to "archiving":true in the answer: the document is on its way to
        // the patient's file but not there yet.
        QVERIFY(messages.last().text.contains("in wenigen Sekunden in der Patientenakte"));
        settle();

        // A refused read or a proxy's page says so and keeps the rows.
        const int shown = tab->protocol_table->rowCount();
        // From here on the routes fail. The rows must survive, as an empty table would look as if
        // there were no protocols.
        server.on("GET", "api/tropenmedizin/consultations", Reply::error(500, "kaputt"));
        tab->load_protocols();
        settle();
        QCOMPARE(tab->count_line->text(), QString("Fehler: kaputt"));
        QCOMPARE(tab->protocol_table->rowCount(), shown);
        server.on("GET", "api/tropenmedizin/consultations",
                  Reply::text("<html>Anmeldung</html>").withHeader("Content-Type", "text/html"));
        tab->load_protocols();
        settle();
        QCOMPARE(tab->count_line->text(), QString("Fehler: Unerwartete Antwort des Servers."));
        QCOMPARE(tab->protocol_table->rowCount(), shown);

        // An assistant may not approve.
        config::set_user({{"username", "mfa"}, {"role", "mfa"}});
        // The list is loaded again so that the row is built under the new role. The button stays
        // visible, switched off, with the reason in its tooltip.
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(json(R"([{"id":1,"status":"ki_entwurf"}])")));
        tab->load_protocols();
        settle();
        QPushButton* disabled = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first();
        QVERIFY(!disabled->isEnabled());
        QCOMPARE(disabled->toolTip(), QString("Protokolle freigeben dürfen nur Ärztinnen und Ärzte."));
    }

    // Two clicks in a row must give one request, and an empty PDF must be reported instead of
    // opened.
    void protocol_pdf_once()
    {
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(json(R"([{"id":3,"status":"freigegeben"}])")));
        // The delay keeps the first request under way while the second click follows; the empty
        // body is the second thing under test.
        server.on("GET", "api/tropenmedizin/consultations/3/pdf", Reply::raw("", "application/pdf").withDelay(200));
        tab->load_protocols();
        settle();
        QPushButton* pdf = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().last();
        pdf->click();
        pdf->click();
        // The progress text takes the place of the count and has to give it back in the end, even
        // though the PDF failed.
        QCOMPARE(tab->count_line->text(), QString("PDF wird erstellt …"));
        settle();
        // A second request, had one been queued, would have enough time here to reach the log.
        QTest::qWait(250);
        settle();
        QCOMPARE(server.requestsTo("GET", "/api/tropenmedizin/consultations/3/pdf").size(), 1);
        QCOMPARE(messages.last().text, QString("Der Server hat ein leeres PDF geliefert."));
        QCOMPARE(tab->count_line->text(), QString("1 Protokoll(e)"));
    }

    void ai_status_data()
    {
        QTest::addColumn<int>("status"); // 0: the route answers nothing
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("good");
        QTest::newRow("AI and database") << 200 << QByteArray(R"({"ai_available":true,"db_available":true})") << "  ✓ KI verfügbar" << true;
        QTest::newRow("database only") << 200 << QByteArray(R"({"ai_available":false,"db_available":true})")
                                       << "  ⚠ KI nicht konfiguriert (nur Regelwerk)" << false;
        // A missing field counts as false, and a missing database outweighs an available AI.
        QTest::newRow("no database") << 200 << QByteArray(R"({"ai_available":true})") << "  ✗ Länderdatenbank fehlt" << false;
        // An object without either field says nothing about the server, so it is shown like a
        // failed connection and not like a missing database.
        QTest::newRow("empty answer") << 200 << QByteArray("{}") << "  ✗ Server nicht erreichbar" << false;
        QTest::newRow("server error") << 500 << QByteArray(R"({"detail":"kaputt"})") << "  ✗ Server nicht erreichbar" << false;
        QTest::newRow("connection dropped") << 0 << QByteArray() << "  ✗ Server nicht erreichbar" << false;
    }
    // The label starts with a waiting text and changes after the first showing. The test compares
    // text and colour for one answer and then makes sure that a second showing does not ask again.
    void ai_status()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, text);
        QFETCH(bool, good);
        server.on("GET", "api/tropenmedizin/status",
                  status ? Reply::raw(answer, "application/json", status) : Reply::dropConnection());
        set_interval_override("tropmed.STATUS_DELAY", 0);
        // The destructor also runs when a check fails and returns, so the delay does not stay at 0
        // for the tests that follow.
        struct Restore {
            ~Restore() { set_interval_override("tropmed.STATUS_DELAY", 500); }
        } restore;
        QCOMPARE(tab->ai_status->text(), QString("  ⏳ KI: prüfe..."));
        tab->show();
        QTRY_COMPARE(tab->ai_status->text(), text);
        const travel::Palette p = travel::palette(false);
        // Only a fully available AI gets the success colour; working from the rules alone is a
        // warning as well.
        QVERIFY(tab->ai_status->styleSheet().contains("color:" + (good ? p.success : p.warning) + ";"));
        // Asked on the first showing only.
        const qsizetype asked = server.requestsTo("GET", "/api/tropenmedizin/status").size();
        tab->hide();
        tab->show();
        // With the delay at 0, a second question would have been sent within these 20 ms.
        QTest::qWait(20);
        QCOMPARE(server.requestsTo("GET", "/api/tropenmedizin/status").size(), asked);
    }

    // Follows the built-in patient search from the typed text to the chosen record. The requests
    // are checked right after each signal without settle(), so the test also relies on search and
    // loading being done when the signal returns.
    void local_patient_search()
    {
        // One patient number comes as a JSON number, the other as a string; both must appear in
        // the list the same way.
        server.on("GET", "patpaged/Eva", Reply::json(json(R"([{"patnum":7,"name":"Schmidt","prename":"Eva"},{"patnum":"12","name":"Ott","prename":"Eva"}])")));
        server.on("GET", "patientnum/7", Reply::json(json(R"({"patnum":7,"name":"Schmidt","prename":"Eva","birthday":"1980-10-06T00:00:00","gender":"2"})")));
        server.on("GET", "patientnum/12", Reply::error(404, "unbekannt"));
        QVERIFY(!tab->patient_search->isHidden());
        // One character searches nothing.
        tab->patient_search->setText(" E ");
        Q_EMIT tab->patient_search->returnPressed();
        // Spaces around the text do not count: " E " is one character, too short to search for.
        QCOMPARE(server.requestCount(), 0);
        // A text with a slash stays one segment; no hit keeps the list closed.
        tab->patient_search->setText("a/b");
        Q_EMIT tab->patient_search->returnPressed();
        // The raw path is compared because a decoded one would show "a/b" for both the escaped
        // slash and a real separator.
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/patpaged/a%2Fb"));
        QVERIFY(tab->patient_results->isHidden());

        // Shown, the hits lie over the form below the search field: the
        // form stays where the user is about to click.
        set_interval_override("tropmed.STATUS_DELAY", 0);
        tab->resize(1200, 700);
        tab->show();
        // The positions compared further down are meaningful only once the window is on the screen
        // and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(tab.get()));
        // The status read of the first showing is done before the search.
        QTRY_VERIFY(tab->ai_status->text() != QString("  ⏳ KI: prüfe..."));
        set_interval_override("tropmed.STATUS_DELAY", 500);
        // Taken before the search, as the place the form must still have when the hits are shown.
        const QRect form = tab->inner_tabs->geometry();
        tab->patient_search->setText(" Eva ");
        Q_EMIT tab->patient_search->returnPressed();
        QCOMPARE(server.lastRequest().path, QString("/patpaged/Eva"));
        QCOMPARE(server.lastRequest().queryValue("skip"), QString("0"));
        QCOMPARE(server.lastRequest().queryValue("limit"), QString("20"));
        QVERIFY(!tab->patient_results->isHidden());
        // Carries out waiting layout changes now. Without this, a form that was about to be pushed
        // down would still be in its old place and the comparison would pass too early.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCOMPARE(tab->inner_tabs->geometry(), form);
        QVERIFY(tab->rect().contains(tab->patient_results->geometry()));
        // The lower edge of the search field is converted to the tab's coordinates, because the
        // field may sit inside another widget whereas the list is placed in the tab itself.
        QVERIFY(tab->patient_results->y() >= tab->patient_search->mapTo(tab.get(), QPoint(0, tab->patient_search->height())).y());
        QCOMPARE(tab->patient_results->count(), 2);
        QCOMPARE(tab->patient_results->item(0)->text(), QString("Schmidt, Eva (7)"));
        QCOMPARE(tab->patient_results->item(1)->text(), QString("Ott, Eva (12)"));

        // A record that does not load changes nothing.
        Q_EMIT tab->patient_results->itemClicked(tab->patient_results->item(1));
        // This record answers with 404. Text, hits and patient stay, so the user can pick the
        // other hit without searching again.
        QCOMPARE(server.lastRequest().path, QString("/patientnum/12"));
        QCOMPARE(tab->patient_line->text(), QString("Kein Patient ausgewählt"));
        QCOMPARE(tab->patient_search->text(), QString(" Eva "));
        QVERIFY(!tab->patient_results->isHidden());
        QVERIFY(tab->current_patient.isEmpty());

        Q_EMIT tab->patient_results->itemClicked(tab->patient_results->item(0));
        QCOMPARE(tab->patient_line->text(), QString("Patient: Eva Schmidt (geb. 06.10.1980)"));
        QVERIFY(tab->patient_search->text().isEmpty());
        QVERIFY(tab->patient_search->isHidden());
        QVERIFY(tab->patient_results->isHidden());
        // The record is kept under the tab's own keys: "patnum" 7 becomes "nr" "7", "prename"
        // becomes "vorname" and "name" becomes "nachname".
        QCOMPARE(tab->current_patient.value("nr").toString(), QString("7"));
        QCOMPARE(tab->current_patient.value("vorname").toString(), QString("Eva"));
        QCOMPARE(tab->current_patient.value("nachname").toString(), QString("Schmidt"));
        QCOMPARE(tab->age->value(), 45);
        QVERIFY(!tab->pregnant->isHidden());
    }

    void new_consultation_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("Yes starts anew") << true;
        QTest::newRow("No keeps everything") << false;
    }
    // Fills every part of a consultation, asks for a new one and compares the result for both
    // answers. What is discarded depends on the answer, while the later checks hold in either
    // case.
    void new_consultation()
    {
        QFETCH(bool, confirm);
        server.on("POST", "api/tropenmedizin/evaluate", Reply::json(json(R"({"vaccinations":[{"impfung":"Gelbfieber","empfehlung":"pflicht"}]})")));
        tab->set_patient(kEva);
        settle();
        add_country("Kenia", "KE");
        // Kind, period, allergy and vaccination are set to values that differ from the defaults,
        // so that a reset of any of them would be noticed.
        tab->travel_type->setCurrentIndex(2);
        tab->period_to->setDate(QDate(2026, 11, 1));
        tab->health_allergies->setText("Penicillin");
        tab->vaccine_boxes[4]->setChecked(true);
        // Moves to step 1, since at step 0 the return to the start would not be visible.
        tab->next_button->click();
        tab->evaluate_button->click();
        settle();
        QVERIFY(tab->pdf_button->isEnabled());
        messages.clear();
        answer = confirm ? QMessageBox::Yes : QMessageBox::No;
        tab->new_button->click();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages[0].title, QString("Neue Beratung"));
        QCOMPARE(messages[0].text, QString("Aktuelle Beratungsdaten verwerfen und eine neue Beratung starten?"));
        // With Yes the destinations are gone, with No they remain; the comparisons below follow
        // the same pattern.
        QCOMPARE(tab->destinations().isEmpty(), confirm);
        QCOMPARE(tab->destination_list->count(), confirm ? 0 : 1);
        QCOMPARE(tab->evaluation().isEmpty(), confirm);
        QCOMPARE(tab->findChildren<QGroupBox*>("travel_card").size(), confirm ? 0 : 1);
        QCOMPARE(tab->pdf_button->isEnabled(), !confirm);
        QCOMPARE(tab->save_button->isEnabled(), !confirm);
        QCOMPARE(tab->current_step(), confirm ? 0 : 1);
        QCOMPARE(tab->back_button->isEnabled(), !confirm);
        QCOMPARE(tab->eval_status->text(), confirm ? QString("Bereit zur Auswertung.") : QString("Auswertung abgeschlossen."));
        // Period, kind, health and vaccination boxes stay either way.
        QCOMPARE(tab->travel_type->currentIndex(), 2);
        QCOMPARE(tab->period_to->date(), QDate(2026, 11, 1));
        QCOMPARE(tab->health_allergies->text(), QString("Penicillin"));
        QVERIFY(tab->vaccine_boxes[4]->isChecked());
    }

    void details_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("message"); // empty: the window opens
        QTest::addColumn<QString>("notes");
        // The notes contain markup and a line break and are expected back character by character,
        // so they have to be shown as plain text.
        QTest::newRow("with notes") << 200 << QByteArray(R"({"id":4,"patient_name":"Eva","notes":"Bitte <b>nachimpfen</b>\nin 4 Wochen"})")
                                    << QString() << "Bitte <b>nachimpfen</b>\nin 4 Wochen";
        QTest::newRow("without notes") << 200 << QByteArray(R"({"id":4,"patient_name":"Eva","notes":""})") << QString() << QString();
        // Status 200 with an empty object is treated like a failed read; a window without any data
        // would look like an empty consultation.
        QTest::newRow("empty answer") << 200 << QByteArray("{}") << "Beratungsdaten konnten nicht geladen werden." << QString();
        QTest::newRow("server error") << 500 << QByteArray(R"({"detail":"x"})") << "Beratungsdaten konnten nicht geladen werden." << QString();
    }
    // Opens one protocol and looks into the window through a hook. The rows without a message
    // expect the window, the others a message and no window.
    void details()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, message);
        QFETCH(QString, notes);
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(json(R"([{"id":4,"status":"freigegeben"}])")));
        server.on("GET", "api/tropenmedizin/consultations/4", Reply::raw(answer, "application/json", status));
        int shown = 0;
        QString heading, text;
        bool read_only = false;
        int max_height = 0;
        // Called with the finished dialog in place of showing it, and it returns the result a
        // closed window would give. It writes into locals of this function by reference.
        dialogs::set_modal_hook([&](QDialog* d) {
            ++shown;
            for (QLabel* l : d->findChildren<QLabel*>())
                if (l->text().contains("Arzt-Notizen"))
                    heading = l->text();
            if (auto* edit = d->findChild<QPlainTextEdit*>()) {
                text = edit->toPlainText();
                read_only = edit->isReadOnly();
                max_height = edit->maximumHeight();
            }
            return int(QDialog::Rejected);
        });
        tab->load_protocols();
        settle();
        QPushButton* view = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first();
        QCOMPARE(view->text(), QString("Ansehen"));
        view->click();
        // Taken out before the function can return, because the hook refers to its locals. This
        // also shows that the click handles the window before it returns.
        dialogs::set_modal_hook(nullptr);
        if (!message.isEmpty()) {
            QCOMPARE(shown, 0);
            QCOMPARE(messages.last().title, QString("Fehler"));
            QCOMPARE(messages.last().text, message);
            return;
        }
        QCOMPARE(shown, 1);
        QCOMPARE(text, notes);
        // The heading appears together with the notes; without notes neither is built into the
        // window as far as the hook finds, and both texts stay empty.
        QCOMPARE(heading.isEmpty(), notes.isEmpty());
        if (!notes.isEmpty()) {
            QVERIFY(read_only);
            QCOMPARE(max_height, 150);
        }
    }

    // An approval answered after the time-out: the tab took input meanwhile,
    // a second click sent nothing, and it says that it is unclear whether the
    // approval arrived.
    void late_approval_holds_nothing()
    {
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(json(R"([{"id":1,"status":"ki_entwurf"}])")));
        // The approval is answered after 2000 ms, long after the shortened time-out of 400 ms.
        server.on("PUT", "api/tropenmedizin/consultations/1/approve", Reply::json(QJsonObject{}).withDelay(2000));
        tab->load_protocols();
        settle();
        server.clearLog();
        messages.clear();
        answer = QMessageBox::Yes;
        set_interval_override("servcon.REQUEST_TIMEOUT", 400);
        int ticks = 0;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start(20);
        QPushButton* approve = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first();
        approve->click();
        // The question of the first click was answered by the hook at once, so its request is
        // already out when this click comes.
        approve->click(); // asks nothing and sends nothing while the first is out
        // The question and the outcome. A second question from the second click would make it
        // three.
        QTRY_COMPARE(messages.size(), 2);
        QVERIFY(ticks > 5);
        // Whether the approval arrived cannot be known after a time-out, so the text claims
        // neither success nor failure.
        QCOMPARE(messages.last().text, servcon::unknown_outcome_text());
        QCOMPARE(server.requestsTo("PUT", "/api/tropenmedizin/consultations/1/approve").size(), 1);
        set_interval_override("servcon.REQUEST_TIMEOUT", int(servcon::REQUEST_TIMEOUT.count()));
        settle();
    }

    void approval_failures_data()
    {
        QTest::addColumn<QMessageBox::StandardButton>("confirm");
        QTest::addColumn<int>("status"); // 0: the connection drops
        QTest::addColumn<QString>("message");
        // The server would accept here; what is tested is that it is not asked.
        QTest::newRow("No sends nothing") << QMessageBox::No << 200 << QString();
        QTest::newRow("refused") << QMessageBox::Yes << 409 << "Freigabe fehlgeschlagen.";
        QTest::newRow("forbidden") << QMessageBox::Yes << 403 << "Freigabe fehlgeschlagen.";
        // A dropped connection leaves the outcome open, unlike 409 and 403, with which the server
        // clearly refused.
        QTest::newRow("no answer") << QMessageBox::Yes << 0 << servcon::unknown_outcome_text();
    }
    // Counts questions, requests and reloads for an approval that does not succeed. The log is
    // emptied after the first load, so a list request counted at the end is a reload.
    void approval_failures()
    {
        QFETCH(QMessageBox::StandardButton, confirm);
        QFETCH(int, status);
        QFETCH(QString, message);
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(json(R"([{"id":1,"status":"ki_entwurf"}])")));
        server.on("PUT", "api/tropenmedizin/consultations/1/approve",
                  status ? Reply::error(status, "nein") : Reply::dropConnection());
        tab->load_protocols();
        settle();
        server.clearLog();
        messages.clear();
        answer = confirm;
        tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first()->click();
        if (!message.isEmpty())
            QTRY_COMPARE(messages.size(), 2); // the answer's word comes from a worker
        QCOMPARE(messages.first().title, QString("Protokoll freigeben"));
        QCOMPARE(server.requestsTo("PUT", "/api/tropenmedizin/consultations/1/approve").size(), confirm == QMessageBox::Yes ? 1 : 0);
        if (message.isEmpty()) {
            QCOMPARE(messages.size(), 1);
        } else {
            QCOMPARE(messages.last().kind, msg::Kind::Critical);
            QCOMPARE(messages.last().title, QString("Fehler"));
            QCOMPARE(messages.last().text, message);
        }
        settle();
        // Only a successful approval, or one without an answer, loads the list again.
        QCOMPARE(server.requestsTo("GET", "/api/tropenmedizin/consultations").size(), status == 0 && confirm == QMessageBox::Yes ? 1 : 0);
        // A failed approval takes no row away, whether or not the list was read again.
        QCOMPARE(tab->protocol_table->rowCount(), 1);
    }

    void overlapping_list_loads_data()
    {
        QTest::addColumn<int>("older_delay");
        QTest::addColumn<int>("newer_delay");
        // The first request takes 400 ms and the second none, so its answer comes when the newer
        // rows are already shown and must be dropped.
        QTest::newRow("older answer arrives last") << 400 << 0;
        QTest::newRow("older answer arrives first") << 0 << 400;
    }
    // Two filters are chosen in quick succession. The rows of the last choice have to remain,
    // whichever answer comes in last.
    void overlapping_list_loads()
    {
        QFETCH(int, older_delay);
        QFETCH(int, newer_delay);
        // The routes differ by the status parameter, so each request gets its own delay and the
        // rows tell which one was used: two rows with "Alt" or one with "Neu".
        server.on("GET", "api/tropenmedizin/consultations")
            .query("status", "ki_entwurf")
            .reply(Reply::json(json(R"([{"id":1,"patient_name":"Alt","status":"ki_entwurf"},{"id":2,"status":"ki_entwurf"}])")).withDelay(older_delay));
        server.on("GET", "api/tropenmedizin/consultations")
            .query("status", "freigegeben")
            .reply(Reply::json(json(R"([{"id":3,"patient_name":"Neu","status":"freigegeben"}])")).withDelay(newer_delay));
        tab->status_filter->setCurrentIndex(1);
        tab->status_filter->setCurrentIndex(2);
        QTRY_COMPARE(server.requestsTo("GET", "/api/tropenmedizin/consultations").size(), 2);
        settle();
        // Longer than the greater delay of 400 ms, so both answers are in before the table is
        // compared.
        QTest::qWait(450);
        settle();
        QCOMPARE(tab->count_line->text(), QString("1 Protokoll(e)"));
        QCOMPARE(tab->protocol_table->rowCount(), 1);
        QCOMPARE(tab->protocol_table->item(0, 1)->text(), QString("Neu"));
    }

    // "Aktionen" keeps its buttons whole: the column is as wide as the widest
    // cell plus 16 px (at least the header plus 30 px), rows at least 40 px
    // and the cell plus 14 px, each button at least its text at 11 px plus 26 px.
    void actions_column_sizing()
    {
        // An empty list first: without any buttons the column falls back to the minimum given by
        // its header.
        server.on("GET", "api/tropenmedizin/consultations", Reply::json(QJsonArray()));
        tab->resize(1000, 600);
        tab->show();
        tab->inner_tabs->setCurrentIndex(1);
        settle();
        QHeaderView* header = tab->protocol_table->horizontalHeader();
        const int header_min = tab->protocol_table->fontMetrics().horizontalAdvance("Aktionen") + 30;
        QCOMPARE(header->sectionSize(6), header_min);
        QCOMPARE(header->sectionResizeMode(6), QHeaderView::Fixed);
        QCOMPARE(header->sectionResizeMode(1), QHeaderView::Stretch);
        QCOMPARE(header->sectionResizeMode(2), QHeaderView::Stretch);
        for (int c : {0, 3, 4, 5})
            QCOMPARE(header->sectionResizeMode(c), QHeaderView::ResizeToContents);

        // Now one row with the additional approval button and one without, so the widest cell
        // decides and not the first or the last.
        server.on("GET", "api/tropenmedizin/consultations",
                  Reply::json(json(R"([{"id":1,"status":"ki_entwurf"},{"id":2,"status":"freigegeben"}])")));
        tab->load_protocols();
        settle();
        // Leaves the event loop time for sizing that is done after the rows are in place.
        QTest::qWait(20);
        QFont small = tab->protocol_table->font();
        // The buttons are measured with an 11 px font, not with the table's own, because the limit
        // of text width plus 26 px refers to that size.
        small.setPixelSize(11);
        int widest = 0;
        for (int row = 0; row < 2; ++row) {
            QWidget* cell = tab->protocol_table->cellWidget(row, 6);
            QVERIFY(cell->isVisible());
            // The size hint is the room a cell asks for, whatever width it was given; the column
            // must exceed the larger of the two by 16 px.
            widest = std::max(widest, cell->sizeHint().width());
            QVERIFY(tab->protocol_table->rowHeight(row) >= 40);
            QVERIFY(tab->protocol_table->rowHeight(row) >= cell->sizeHint().height() + 14);
            for (QPushButton* b : cell->findChildren<QPushButton*>()) {
                QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(b->text()));
                QVERIFY2(b->width() >= QFontMetrics(small).horizontalAdvance(b->text()) + 26, qPrintable(b->text()));
            }
        }
        QVERIFY2(header->sectionSize(6) >= widest + 16, qPrintable(QString("%1 < %2").arg(header->sectionSize(6)).arg(widest + 16)));
        QVERIFY(header->sectionSize(6) >= header_min);
    }
};

// Supplies main() with the application object that the widgets need. The include after it is
// required because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestTropmedTab)
#include "test_tropmed_tab.moc"
