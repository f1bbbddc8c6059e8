/*
 * Checks how a scanned medication plan gets from the text field of the dialog to the server, and
 * what user and overview box see for each kind of answer. The fake server plays the answers, in
 * several tests as a sequence that is used up one request at a time, and hooks stand in for
 * message boxes and modal execution. Sends run on a worker: submit() only starts one, so tests
 * wait until sending() is false before they read the result, the message label or the request log.
 * The later tests click the button in the box, where the modal hook operates the dialog while the
 * click is still running.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/overview/bmp_scan_dialog.h"
#include "patient/overview/overview_box.h"
#include "tests/support/fakeserver.h"

#include <QDialogButtonBox>
#include <QJsonArray>
#include <QTimer>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// A small plan with a patient name. The name and the opening <MP are what the log check in
// duplicateThroughTheBox searches for.
const QString kPlan = QStringLiteral("<MP v=\"026\" U=\"AB12\" l=\"de-DE\"><P g=\"Erika\" f=\"Mustermann\" "
                                     "b=\"19700101\"/><S><M p=\"123\"><W w=\"Ramipril\" s=\"5 mg\"/></M></S></MP>");

// Global because a Qt message handler is a plain function pointer and cannot capture a test
// object.
QStringList g_logged;

void record_message(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_logged << text;
}

} // namespace

// init gives each test and data row fresh settings, routes and records; cleanup runs after it,
// also when a check has failed.
class TestBmpScanDialog : public QObject {
    Q_OBJECT

    FakeServer server;
    // Holds questions and plain notices alike, in the order in which they appeared.
    QList<msg::Request> asked;
    QMessageBox::StandardButton answer = QMessageBox::No;

    // Returns the JSON bodies of the import requests in order of arrival. The path is matched by
    // its end, so the patient number does not matter, while the withdrawal of a scan (a DELETE on
    // a longer path) is left out.
    QList<QJsonObject> imports() const
    {
        QList<QJsonObject> out;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path.endsWith("/medications/bmp"))
                out << r.json.object();
        return out;
    }

    // OK, and the wait for the answer (the send runs on a worker).
    static bool submitted(BmpScanDialog& dialog)
    {
        dialog.submit();
        // True means only that nothing is running any more. It says nothing about success and also
        // comes at once when submit() sent nothing, so callers check the result or the log as
        // well.
        return QTest::qWaitFor([&dialog] { return !dialog.sending(); }, 10000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Gives the same answer to each message, whether question or notice; a test changes it
        // through the field.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return answer;
        });
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        // Set after the reset above, which would otherwise discard it.
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        asked.clear();
        answer = QMessageBox::No;
    }

    void cleanup()
    {
        // The hooks set by the tests capture local variables by reference and must be gone before
        // the next test can open a dialog.
        dialogs::set_modal_hook(nullptr);
        // A worker still running would write its request into the log of the next test.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
    }

    void layout()
    {
        BmpScanDialog dialog(5);
        QCOMPARE(dialog.windowTitle(), QString("Medikationsplan (BMP) einlesen"));
        QVERIFY(dialog.minimumWidth() >= 460);
        QVERIFY(dialog.text_field()->placeholderText().startsWith("<MP v=\"028\""));
        QVERIFY(dialog.message_label()->isHidden());
    }

    // Text without a plan is turned down in the dialog itself. No wait is needed after submit(),
    // because nothing is sent, and the request count proves it.
    void withoutPlanNothingIsSent()
    {
        BmpScanDialog dialog(5);
        dialog.text_field()->setPlainText("  0815 Barcode eines Pakets ");
        dialog.submit();
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.message_label()->text(), QString("Kein Medikationsplan erkannt (der Barcode beginnt mit <MP)."));
        QVERIFY(!dialog.message_label()->isHidden());
        QCOMPARE(server.requestCount(), 0);
    }

    void mismatchAsksBeforeForcing()
    {
        // Three answers for two submits: the first submit uses up one, the second takes the
        // plain-text 409 and, after Yes, the success. The two refusals differ in form, once an
        // object with a message and once a bare string, and must lead to the same question.
        server.on("POST", "patients/5/medications/bmp")
            .sequence({Reply::json(QJsonObject{{"detail", QJsonObject{{"message", "Plan gehört zu Max Muster."},
                                                                     {"problems", QJsonArray{"name"}}}}},
                                   409),
                       Reply::json(QJsonObject{{"detail", "Plan gehört zu Max Muster."}}, 409),
                       Reply::json(QJsonObject{
                           {"scan", 3},
                           {"duplicate", false},
                           {"medications",
                            QJsonObject{{"current", QJsonArray{QJsonObject{
                                                        {"name", "Ramipril"},
                                                        {"origin", "bmp"},
                                                        {"sources", QJsonArray{QJsonObject{{"kind", "bmp"}, {"scan_id", 3}}}}}}}}}})});
        BmpScanDialog dialog(5);
        // The line breaks around the plan are missing in what is sent but stay in the field, so
        // sending must not rewrite the user's input.
        dialog.text_field()->setPlainText("\n" + kPlan + "\n");
        QVERIFY(submitted(dialog));
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QString("Anderer Patient?"));
        QCOMPARE(asked[0].text, QString("Plan gehört zu Max Muster.\n\nTrotzdem übernehmen?"));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.text_field()->toPlainText(), "\n" + kPlan + "\n");
        // No ends the attempt: nothing was sent again, and the dialog stays open for another try.
        QCOMPARE(imports().size(), 1);

        // A text detail counts as the object form; Yes resends with force.
        answer = QMessageBox::Yes;
        // The wait must cover the question and the forced send too, since the result is read
        // straight after it.
        QVERIFY(submitted(dialog));
        const QList<QJsonObject> sent = imports();
        // One request from the first submit and two from the second. The second starts with force
        // false again: an earlier refusal does not carry over, and only a Yes to the current
        // question forces.
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent[0], (QJsonObject{{"raw", kPlan}, {"force", false}}));
        QCOMPARE(sent[1], (QJsonObject{{"raw", kPlan}, {"force", false}}));
        QCOMPARE(sent[2], (QJsonObject{{"raw", kPlan}, {"force", true}}));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.result_data().value("scan").toInt(), 3);
        QCOMPARE(asked.size(), 2); // no duplicate notice
    }

    // Only the 409 leads to a question. Another error shows the server's text in the label, and
    // the dialog is not accepted.
    void otherErrorsStayInTheDialog()
    {
        server.on("POST", "patients/5/medications/bmp", Reply::error(422, "Plan unlesbar"));
        BmpScanDialog dialog(5);
        dialog.text_field()->setPlainText(kPlan);
        QVERIFY(submitted(dialog));
        QCOMPARE(dialog.message_label()->text(), QString("Plan unlesbar"));
        QVERIFY(!dialog.message_label()->isHidden());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(asked.isEmpty());
    }

    // A plan the server read nothing from, or an answer that is no answer,
    // is never an imported plan; the empty scan is withdrawn at once.
    void nothingReadIsNoImport()
    {
        // The first answer is well formed but lists no medications; the other two are no JSON
        // object at all, a login page and an empty body. The loop further down uses up these two.
        server.on("POST", "patients/5/medications/bmp")
            .sequence({Reply::json(QJsonObject{{"scan", 4},
                                               {"duplicate", false},
                                               {"medications", QJsonObject{{"current", QJsonArray{}}}}}),
                       Reply::raw("<html><body>Bitte anmelden</body></html>", "text/html"),
                       Reply::raw("", "application/json")});
        // The 4 in the path is the scan number from the first answer, which the dialog needs in
        // order to withdraw exactly that scan.
        server.on("DELETE", "patients/5/medications/bmp/4", Reply::json(QJsonObject{{"removed", true}}));
        BmpScanDialog dialog(5);
        // It begins with <MP, so it passes the dialog's own check and the decision falls on the
        // server's answer.
        dialog.text_field()->setPlainText("<MP v=\"028\"></MP>");
        QVERIFY(submitted(dialog));
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.message_label()->text(),
                 QString("Im Medikationsplan wurden keine Medikamente erkannt. Bitte den Barcode erneut scannen."));
        QVERIFY(!dialog.message_label()->isHidden());
        // The withdrawal belongs to the send: by the time sending() is false, the DELETE must
        // already have reached the server.
        QCOMPARE(server.lastRequest().method, QString("DELETE"));
        QCOMPARE(server.lastRequest().path, QString("/patients/5/medications/bmp/4"));

        for (int i = 0; i < 2; ++i) {
            QVERIFY(submitted(dialog));
            QCOMPARE(dialog.result(), int(QDialog::Rejected));
            QCOMPARE(dialog.message_label()->text(), QString("Unerwartete Antwort des Servers."));
        }
        // No rejected answer may remain here, not even the first one, which was valid JSON; a
        // caller could take it for an imported plan.
        QVERIFY(dialog.result_data().isEmpty());
        QVERIFY(asked.isEmpty());
    }

    // A send whose answer does not come: the dialog stays usable with its
    // buttons off and Escape ignored until it is settled, then keeps the
    // text and says that it is unclear whether the plan arrived (never "try
    // again"); the same for the withdrawal of an empty plan.
    void sendWithoutAnswer_data()
    {
        QTest::addColumn<Reply>("post");
        QTest::addColumn<Reply>("removal");
        QTest::addColumn<QString>("text");
        const QString unclear = "Der Server hat nicht geantwortet. Ob der Medikationsplan angekommen ist, ist unklar. "
                                "Bitte sehen Sie in der Medikationsübersicht nach, bevor Sie ihn noch einmal einlesen.";
        // Names a medication whose source is scan 3, the scan just made. This would be a
        // successful import, so in the first row only its lateness makes the outcome unclear.
        const Reply read = Reply::json(QJsonObject{{"scan", 3}, {"medications", QJsonObject{{"current", QJsonArray{QJsonObject{
                                                                                    {"name", "Ramipril"},
                                                                                    {"sources", QJsonArray{QJsonObject{
                                                                                                    {"kind", "bmp"}, {"scan_id", 3}}}}}}}}}});
        const Reply empty = Reply::json(QJsonObject{{"scan", 4}, {"medications", QJsonObject{{"current", QJsonArray{}}}}});
        // The test sets the time-out to 500 ms. An answer after 2500 ms comes too late, whereas
        // the drops after 400 ms end the wait before the time-out, so both ways of losing an
        // answer are covered.
        QTest::newRow("answer after the time-out") << Reply(read).withDelay(2500) << Reply::empty(204) << unclear;
        QTest::newRow("dropped") << Reply::dropConnection().withDelay(400) << Reply::empty(204) << unclear;
        // Here the import itself was answered and found empty; what stays open is whether the scan
        // was removed. The text therefore has two parts, the known result and the unclear
        // withdrawal.
        QTest::newRow("empty plan, withdrawal dropped")
            << empty << Reply::dropConnection().withDelay(400)
            << "Im Medikationsplan wurden keine Medikamente erkannt. Bitte den Barcode erneut scannen.\n"
               "Ob der leere Plan aus der Übersicht entfernt wurde, ist unklar. Bitte sehen Sie in der "
               "Medikationsübersicht nach.";
    }
    void sendWithoutAnswer()
    {
        QFETCH(Reply, post);
        QFETCH(Reply, removal);
        QFETCH(QString, text);
        // Must be in place before submit() so that the send runs with the short limit.
        set_interval_override("overview.BMP_TIMEOUT", 500);
        server.on("POST", "patients/5/medications/bmp", post);
        server.on("DELETE", "patients/5/medications/bmp/4", removal);
        BmpScanDialog dialog(5);
        QSignalSpy unclear(&dialog, &BmpScanDialog::arrival_unclear);
        dialog.show();
        dialog.text_field()->setPlainText(kPlan);
        // Counts timer events to prove that the send does not block the interface. At one tick per
        // 20 ms a wait of 400 ms has room for about 20, so the limit of more than 5 leaves slack
        // for a slow machine.
        int ticks = 0;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start(20);
        dialog.submit();
        // Checked without a wait: sending() has to be true as soon as submit() returns, because
        // the lock on buttons and Escape depends on it.
        QVERIFY(dialog.sending());
        const auto buttons = dialog.findChildren<QDialogButtonBox*>();
        QVERIFY(!buttons.isEmpty() && !buttons.first()->isEnabled());
        QTest::keyClick(&dialog, Qt::Key_Escape); // ignored while the send runs
        dialog.submit();                          // sends nothing
        QVERIFY(dialog.isVisible());
        QVERIFY(QTest::qWaitFor([&] { return !dialog.sending(); }, 10000));
        QVERIFY(ticks > 5); // the event loop ran meanwhile
        // One import in spite of the second submit(). It also rules out a silent repeat after the
        // lost answer, which could enter the plan twice.
        QCOMPARE(imports().size(), 1);
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialog.message_label()->text(), text);
        QVERIFY(!dialog.message_label()->text().contains("erneut versuchen"));
        // The signal is sent once per send, also when only the withdrawal was left open.
        QCOMPARE(unclear.size(), 1);
        // Text, buttons and editing come back together, so that the user can go on after looking
        // in the overview.
        QCOMPARE(dialog.text_field()->toPlainText(), kPlan);
        QVERIFY(buttons.first()->isEnabled());
        QVERIFY(!dialog.text_field()->isReadOnly());
        // The override outlives the dialog. It is raised again so that the following tests do not
        // run with half a second.
        set_interval_override("overview.BMP_TIMEOUT", 60000);
        QTest::keyClick(&dialog, Qt::Key_Escape); // closes once nothing runs
        QVERIFY(!dialog.isVisible());
    }

    // In the box, a send without answer reads the overview again: it shows
    // whether the plan arrived.
    void unclearSendReloadsTheBox()
    {
        server.on("GET", "patients/6/medications", Reply::json(QJsonObject{{"current", QJsonArray{}}}));
        server.on("POST", "patients/6/medications/bmp", Reply::dropConnection());
        MedicationBox box([](const QString&) { return QString(); });
        QSignalSpy shown(&box, &OverviewBox::shown);
        // Starts the first overview read. The wait for shown keeps it apart from the reload that
        // is counted at the end.
        box.set_patient("6");
        QVERIFY(shown.wait(5000));
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* scan = qobject_cast<BmpScanDialog*>(d);
            if (scan) {
                scan->text_field()->setPlainText(kPlan);
                submitted(*scan);
            }
            // The dialog counts as cancelled, so the reload cannot come from an accepted import;
            // it has to follow from the unclear send alone.
            return int(QDialog::Rejected);
        });
        box.findChild<QToolButton*>("bmpButton")->click();
        // One read for set_patient and one after the unclear send. The second runs on its own
        // after the click, hence the repeated check.
        QTRY_COMPARE(server.requestsTo("GET", "/patients/6/medications").size(), 2);
    }

    // "BMP" in the box: a plan read before is announced, and the box shows
    // the overview that came with the answer. The plan text reaches no log.
    void duplicateThroughTheBox()
    {
        server.on("GET", "patients/6/medications", Reply::json(QJsonObject{{"current", QJsonArray{}}}));
        // For a plan read before, the answer has no scan number (null) but still brings the
        // overview, and the box must manage with that.
        server.on("POST", "patients/6/medications/bmp",
                  Reply::json(QJsonObject{{"scan", QJsonValue()}, {"duplicate", true},
                                          {"medications", QJsonObject{{"current", QJsonArray{QJsonObject{
                                                                          {"name", "Ramipril"}, {"origin", "bmp"}}}}}}}));
        MedicationBox box([](const QString&) { return QString(); });
        QSignalSpy shown(&box, &OverviewBox::shown);
        box.findChild<QToolButton*>("bmpButton")->click(); // no patient yet: nothing
        box.set_patient("6");
        QVERIFY(shown.wait(5000));
        QCOMPARE(box.findChild<QToolButton*>("bmpButton")->toolTip(),
                 QString("Bundeseinheitlichen Medikationsplan per Barcode-Scanner einlesen"));

        int dialogs_run = 0;
        // Operates the dialog inside the click and returns its real result, so the box goes on as
        // after a user's OK. The counter shows that one click opens one dialog.
        dialogs::set_modal_hook([&](QDialog* d) {
            ++dialogs_run;
            auto* scan = qobject_cast<BmpScanDialog*>(d);
            if (!scan)
                return int(QDialog::Rejected);
            scan->text_field()->setPlainText(kPlan);
            if (!submitted(*scan))
                return int(QDialog::Rejected);
            return scan->result();
        });
        // Turns on debug output for all categories; otherwise the check for plan text would miss
        // messages that are normally filtered out.
        QLoggingCategory::setFilterRules("*.debug=true");
        g_logged.clear();
        // The previous handler is put back right after the click and before the first check,
        // because a failing check leaves the function at once and would leave the recorder
        // installed.
        const QtMessageHandler previous = qInstallMessageHandler(record_message);
        box.findChild<QToolButton*>("bmpButton")->click();
        qInstallMessageHandler(previous);
        QLoggingCategory::setFilterRules({});
        QCOMPARE(dialogs_run, 1);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QString("Medikationsplan"));
        // The only message: a duplicate is accepted with a notice, not questioned like a plan of
        // another patient.
        QCOMPARE(asked[0].text, QString("Dieser Plan war bereits eingelesen."));
        QCOMPARE(box.overview().value("current").toArray().size(), 1);
        QCOMPARE(box.body()->findChildren<QWidget*>("overviewEntry").size(), 1);
        // A reload started by mistake gets time to reach the server here; without the wait the
        // count below could miss it.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // Counts GET requests on any path. The one allowed is the read from set_patient.
        int reads = 0;
        for (const auto& r : server.requests())
            reads += r.method == "GET";
        QCOMPARE(reads, 1); // the answer's overview, no reload
        // Neither the patient's name nor the opening of the plan may appear in a recorded line,
        // since the plan holds health data.
        for (const QString& line : std::as_const(g_logged))
            QVERIFY2(!line.contains("Mustermann") && !line.contains("<MP"), qPrintable(line));
    }
};

// Supplies main() and the application object for the widgets; the moc include below belongs to the
// Q_OBJECT class defined in this .cpp file.
QTEST_MAIN(TestBmpScanDialog)
#include "test_bmp_scan_dialog.moc"
