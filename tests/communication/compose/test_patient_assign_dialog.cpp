/*
 * Drives the patient assignment dialog and two triage calls against a fake HTTP server, checking
 * both the requests that reach it and what the caller or the user gets back. One server, one
 * memory secret store and one message hook serve the whole run, while configuration, routes,
 * request log and recorded boxes are renewed before each test function and data row. A dialog test
 * types a search or hands over a suggestion, lets the event loop bring the answer, and then
 * compares request paths, visible texts and the chosen patient. Routes have to be set before the
 * action that triggers the request.
 */
#include "communication/compose/patient_assign_dialog.h"
#include "communication/triage/triage_api.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/shell/patient_search.h"
#include "communication/communication_register.h"
#include "tests/support/fakeserver.h"

#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a Reply travel in a QVariant, which the "reply" column of serverSuggestion_data and its
// QFETCH need.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestPatientAssignDialog : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message requests caught by the hook from initTestCase. init empties the list, so a test can
    // count from zero.
    QList<msg::Request> boxes;

    // Rebuilds each logged request target from its raw, still percent-encoded parts. Comparing
    // undecoded text is what lets the tests tell "%2F" inside a segment from a real slash.
    QStringList paths() const
    {
        QStringList out;
        for (const RecordedRequest& r : server.requests())
            out << QString::fromUtf8(r.rawPath) + (r.rawQuery.isEmpty() ? QString() : "?" + QString::fromUtf8(r.rawQuery));
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Answers Ok at once and keeps the request, so a test goes straight on after a click and
        // can read title and text from boxes.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
    }

    // QTest calls this before each test function and again for each data row. The configuration is
    // reset first and filled afterwards, so that the base URL and token set here are the ones in
    // force during the test.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        clear_interval_overrides();
        // A short search delay keeps the run quick. The fixed 50 ms waits further down, which show
        // that nothing more happens, also rely on it: with a longer delay they would end before a
        // search could start.
        set_interval_override("patient_search.DELAY", 1);
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        QJsonArray many;
        // Fills exactly the 50 rows that the dialog's limit allows, patnum 2000 to 2049. The first
        // one is the source of the expected "2000 - Müller, Kind 0".
        for (int i = 0; i < 50; ++i)
            many.append(QJsonObject{{"patnum", 2000 + i}, {"name", "Müller"}, {"prename", QString("Kind %1").arg(i)}});
        // The pattern also fits a bare "M". If a one-letter search were sent after all, it would
        // bring 50 rows and be noticed in the list as well as in the log.
        server.onRegex("GET", "patpaged/M.*").reply(Reply::json(many));
        server.on("GET", "patpaged/1001", Reply::json(QJsonArray{QJsonObject{{"patnum", 1001}, {"name", "Roth"}, {"prename", "Ida"}}}));
        server.on("GET", "patpaged/Fehler", Reply::error(500, "kaputt"));
    }

    // Each row gives the typed text, the raw request targets expected for it, the number of hits
    // and the first hit's text. An empty "sent" means that no request may go out.
    void searchRowsAndLimits_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("first");
        QTest::newRow("one letter sends nothing") << "M" << QStringList{} << 0 << "";
        // The ü goes out as its two UTF-8 bytes, C3 BC, hence "%C3%BC".
        QTest::newRow("two letters, up to 50 hits")
            << "Mü" << QStringList{"/patpaged/M%C3%BC?skip=0&limit=50"} << 50 << "2000 - Müller, Kind 0";
        QTest::newRow("number") << "1001" << QStringList{"/patpaged/1001?skip=0&limit=50"} << 1 << "1001 - Roth, Ida";
        // A slash typed by the user must become "%2F". Left as it is, it would split the search
        // text into two path segments and address another route.
        QTest::newRow("one segment") << "M/ü x" << QStringList{"/patpaged/M%2F%C3%BC%20x?skip=0&limit=50"} << 50
                                     << "2000 - Müller, Kind 0";
        QTest::newRow("failure leaves the list empty") << "Fehler" << QStringList{"/patpaged/Fehler?skip=0&limit=50"}
                                                       << 0 << "";
    }

    void searchRowsAndLimits()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, sent);
        QFETCH(int, rows);
        QFETCH(QString, first);
        PatientAssignDialog d;
        QCOMPARE(d.windowTitle(), QString("Patient zuordnen"));
        QCOMPARE(d.search()->limit(), 50);
        d.search_field()->setText(text);
        // With no request expected there is no event to wait for, so the test can only let some
        // time pass and then look at the log.
        if (sent.isEmpty()) {
            QTest::qWait(50);
        } else {
            QTRY_COMPARE(server.requestCount(), int(sent.size()));
            // Waiting for the end of the call matters for the failure row: its list is empty from
            // the start, so a count of 0 would pass before the answer had even arrived.
            QTRY_VERIFY(!d.search()->call_in_flight());
        }
        QCOMPARE(paths(), sent);
        QTRY_COMPARE(d.hit_list()->count(), rows);
        if (rows)
            QCOMPARE(d.hit_list()->item(0)->text(), first);
    }

    // A failed search says why under the field; the next one clears it.
    void failedSearchSaysWhy()
    {
        // Status 200 with an HTML body, as a login page in between would give. The HTTP status
        // alone reports success, so the message must come from the body not being the expected
        // JSON.
        server.on("GET", "patpaged/Proxy", Reply::raw("<html>Anmelden</html>", "text/html; charset=utf-8", 200));
        PatientAssignDialog d;
        d.search_field()->setText("Proxy");
        QTRY_COMPARE(d.failure_line()->text(), QString("Unerwartete Antwort des Servers."));
        QCOMPARE(d.hit_list()->count(), 0);
        d.search_field()->setText("Mü");
        QTRY_COMPARE(d.hit_list()->count(), 50);
        QVERIFY(d.failure_line()->text().isEmpty());
    }

    void shorteningEmptiesTheList()
    {
        PatientAssignDialog d;
        d.search_field()->setText("Mü");
        QTRY_COMPARE(d.hit_list()->count(), 50);
        d.search_field()->setText("M");
        // Compared without waiting: the list has to be empty as soon as setText returns. The
        // second check after 50 ms shows that no late answer fills it again.
        QCOMPARE(d.hit_list()->count(), 0);
        QTest::qWait(50);
        QCOMPARE(d.hit_list()->count(), 0);
    }

    void choosing()
    {
        PatientAssignDialog d;
        QVERIFY(!d.selected_patient());
        d.search_field()->setText("1001");
        QTRY_COMPARE(d.hit_list()->count(), 1);
        // A hit in the list is not yet a choice. Without a current row the button brings one
        // notice, the dialog is not accepted and no patient is set.
        d.assign_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString("Bitte wählen Sie einen Patienten aus."));
        QCOMPARE(boxes[0].title, QString("Hinweis"));
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!d.selected_patient());

        d.hit_list()->setCurrentRow(0);
        d.assign_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.selected_patient()->value("patnum").toInt(), 1001);
        // The same choice is readable as a JSON object through the dynamic Qt property, so a
        // caller can fetch it without knowing the dialog's class.
        QCOMPARE(d.property("selected_patient").toJsonObject().value("name").toString(), QString("Roth"));

        PatientAssignDialog d2;
        d2.search_field()->setText("1001");
        QTRY_COMPARE(d2.hit_list()->count(), 1);
        // Emits the list's signal directly in place of a mouse double-click. It must accept the
        // dialog by itself, with neither a current row set by the test nor a click on the button.
        Q_EMIT d2.hit_list()->itemDoubleClicked(d2.hit_list()->item(0));
        QCOMPARE(d2.result(), int(QDialog::Accepted));
        QCOMPARE(d2.selected_patient()->value("prename").toString(), QString("Ida"));
    }

    // A suggestion needs an object with a patnum; a bare "1001" or a record with only a name keeps
    // the box hidden. The patnum may be a number or a string, since 17 and "17" give the same
    // line.
    void callerSuggestion_data()
    {
        QTest::addColumn<QJsonValue>("patient");
        QTest::addColumn<QString>("line"); // empty: box stays hidden
        QTest::newRow("not a record") << QJsonValue("1001") << "";
        QTest::newRow("without patnum") << QJsonValue(QJsonObject{{"name", "Roth"}}) << "";
        QTest::newRow("plain") << QJsonValue(QJsonObject{{"patnum", 17}, {"name", "Roth"}, {"prename", "Ida"}})
                               << "17 — Roth, Ida";
        QTest::newRow("with birthday")
            << QJsonValue(QJsonObject{{"patnum", "17"}, {"name", "Roth"}, {"prename", "Ida"}, {"birthday", "01.02.1970"}})
            << "17 — Roth, Ida (geb. 01.02.1970)";
    }

    void callerSuggestion()
    {
        QFETCH(QJsonValue, patient);
        QFETCH(QString, line);
        PatientAssignDialog d;
        d.show_suggestion(patient, "Absender: Praxis Roth", "Nummer im Kopf");
        // isHidden is used because the dialog is never shown: isVisible would be false for its
        // children in either case, while isHidden tells whether the widget itself was hidden.
        QCOMPARE(d.suggestion_box()->isHidden(), line.isEmpty());
        QCOMPARE(d.separator_line()->isHidden(), line.isEmpty());
        if (line.isEmpty())
            return;
        QCOMPARE(d.suggestion_patient_line()->text(), line);
        QCOMPARE(d.suggestion_extracted_line()->text(), QString("Absender: Praxis Roth"));
        QCOMPARE(d.suggestion_note_line()->text(), QString("Nummer im Kopf"));
        d.confirm_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // The record comes back whole and unconverted, so in the birthday row the patnum is still
        // the string "17".
        QCOMPARE(*d.selected_patient(), patient.toObject());
    }

    void serverSuggestion_data()
    {
        QTest::addColumn<QString>("filename");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QStringList>("lines"); // patient, extracted, note; empty: hidden
        const QJsonObject patient{{"patnum", 1001}, {"name", "Roth"}, {"prename", "Ida"}, {"birthday", "1970-02-01"}};
        QTest::newRow("full") << "a b/c.pdf"
                              << Reply::json(QJsonObject{{"suggested_patient", patient},
                                                         {"match_confidence", 92},
                                                         {"patient_name_extracted", "Ida Roth"},
                                                         {"patient_birthday_extracted", "01.02.1970"}})
                              << QStringList{"1001 — Roth, Ida (geb. 1970-02-01)", "Erkannt: Ida Roth | Geb.: 01.02.1970",
                                             "Übereinstimmung: 92%"};
        // Without an extracted name the second line holds the birthday alone, with no " | " before
        // it. A confidence of 55.5 keeps its decimal, while 92 is shown without one.
        QTest::newRow("birthday only") << "x.pdf"
                                       << Reply::json(QJsonObject{{"suggested_patient", patient},
                                                                  {"match_confidence", 55.5},
                                                                  {"patient_birthday_extracted", "01.02.1970"}})
                                       << QStringList{"1001 — Roth, Ida (geb. 1970-02-01)", "Geb.: 01.02.1970",
                                                      "Übereinstimmung: 55.5%"};
        // A patient alone is not enough: without match_confidence the box stays hidden, just as
        // for a null patient, an array in place of the object, or a server error.
        QTest::newRow("no confidence")
            << "x.pdf" << Reply::json(QJsonObject{{"suggested_patient", patient}}) << QStringList{};
        QTest::newRow("null patient")
            << "x.pdf" << Reply::json(QJsonObject{{"suggested_patient", QJsonValue()}, {"match_confidence", 80}})
            << QStringList{};
        QTest::newRow("list") << "x.pdf" << Reply::json(QJsonArray{patient}) << QStringList{};
        QTest::newRow("failure") << "x.pdf" << Reply::error(500, "kaputt") << QStringList{};
    }

    void serverSuggestion()
    {
        QFETCH(QString, filename);
        QFETCH(Reply, reply);
        QFETCH(QStringList, lines);
        // Set before the dialog is built, because giving it a file name is enough to make it ask
        // for the suggestion.
        server.onRegex("GET", "patfiles/.*/suggestion").reply(reply);
        PatientAssignDialog d(nullptr, filename);
        QSignalSpy read(&d, &PatientAssignDialog::suggestionRead);
        // wait counts only signals that arrive after it is called, so suggestionRead must not fire
        // inside the constructor. It has to come for failed and unusable answers too, as each row
        // passes through here.
        QVERIFY(read.wait(10000)); // on a worker: the dialog is there before it
        QCOMPARE(paths(), QStringList{"/patfiles/" + QString::fromLatin1(QUrl::toPercentEncoding(filename)) + "/suggestion"});
        QCOMPARE(d.suggestion_box()->isHidden(), lines.isEmpty());
        if (lines.isEmpty())
            return;
        QCOMPARE((QStringList{d.suggestion_patient_line()->text(), d.suggestion_extracted_line()->text(),
                              d.suggestion_note_line()->text()}),
                 lines);
    }

    // Opens the dialog the way the program does, by registry key and argument map.
    // register_communication must run first, as the registry is then asked for the window it adds.
    void registeredWindow()
    {
        register_communication();
        server.on("GET", "patfiles/f.pdf/suggestion",
                  Reply::json(QJsonObject{{"suggested_patient", QJsonObject{{"patnum", 5}, {"name", "A"}}},
                                          {"match_confidence", 70}}));
        QWidget* w = Registry::instance().create(Host::Window, keys::window::kPatientAssign, nullptr,
                                                 {{keys::arg::kFilename, QString("f.pdf")}});
        auto* d = qobject_cast<PatientAssignDialog*>(w);
        QVERIFY(d);
        // Before a choice the property is invalid rather than an empty object, which lets the
        // opener tell "nothing chosen" from a record.
        QVERIFY(!d->property(keys::contract::kSelectedPatientProperty).isValid());
        QTRY_VERIFY_WITH_TIMEOUT(!d->suggestion_box()->isHidden(), 10000);
        d->confirm_button()->click();
        QCOMPARE(d->property(keys::contract::kSelectedPatientProperty).toJsonObject().value("patnum").toInt(), 5);
        delete d;
    }

    void triageTaskRequest()
    {
        Reply slow = Reply::json(QJsonObject{{"task_id", 77}}, 201);
        // The answer is held back for 300 ms, and the call must take at least 250. This shows that
        // triage_task returns only with the server's answer; the 50 ms between them leave room for
        // timer inaccuracy.
        slow.delayMs = 300;
        server.on("POST", "triage/task", slow);
        const QJsonObject proposal{{"title", "Rückruf"}, {"description", ""}, {"patnum", 17}};
        QElapsedTimer t;
        t.start();
        const servcon::ApiReply reply = triage::triage_task(proposal);
        QVERIFY(t.elapsed() >= 250);
        QVERIFY(reply.ok);
        QCOMPARE(reply.object().value("task_id").toInt(), 77);
        // The proposal is sent unchanged: the empty description is kept and the patnum stays a
        // number.
        QCOMPARE(server.requests().last().json.object(), proposal);

        server.on("POST", "triage/message", Reply::error(503, "KI nicht erreichbar"));
        const servcon::ApiReply failed = triage::triage_message("Betreff", "Text", "a@b.de", "heute");
        QVERIFY(!failed.ok);
        QVERIFY(!failed.error().isEmpty());
        // Pins which argument becomes which key. All four are strings, so swapping two of them
        // would compile without complaint.
        QCOMPARE(server.requests().last().json.object(),
                 (QJsonObject{{"subject", "Betreff"}, {"body", "Text"}, {"sender", "a@b.de"}, {"date", "heute"}}));
    }
};

// QTEST_MAIN supplies the application object that widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(TestPatientAssignDialog)
#include "test_patient_assign_dialog.moc"
