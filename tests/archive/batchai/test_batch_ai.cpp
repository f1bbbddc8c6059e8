/*
 * Checks the batch analysis dialog and the functions that format its texts. The text functions are
 * called directly with JSON as the server would send it; the dialog runs against a local fake
 * server that plays idle, running, refusing and slow answers. A dialog test sets up routes, waits
 * for the statistics, triggers a start or a poll and then compares labels, message boxes and
 * logged requests. The answer to a message box comes from a member that the hook reads, so it must
 * be set before the action that asks. Starts are answered from a worker, which is why their
 * results are awaited and not compared at once.
 */
#include "archive/batchai/batch_ai_dialog.h"
#include "core/ui/screen_fit.h"
#include "archive/batchai/batch_ai_texts.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The full set of fields, with values that tell their sources apart: pending 40 is 25 recent plus
// 15 older. The credit of 1234.5 would cover the cost of 12.345 many times over, yet the text must
// say 30 documents, so that number comes from "affordable" and is not worked out from the amounts.
// There is no "patnum", which patientAnswerWithoutPatnumDisablesStart relies on.
QJsonObject newer_stats()
{
    return QJsonObject{
        {"total", 120}, {"analyzed", 80}, {"pending", 40}, {"no_text", 3}, {"missing_summary", 12},
        {"missing_doc_type", 7}, {"missing_diagnose", 20}, {"missing_icd", 25}, {"with_manual", 5},
        {"estimate", QJsonObject{{"documents", 40}, {"cost", 12.345}, {"provisional", true}, {"cost_tagging", 10.0},
                                 {"cost_ocr", 2.35}, {"ocr_pages", 9}, {"remaining", 1234.5}, {"enough", false},
                                 {"affordable", 30}}},
        {"years_limit", 2}, {"cutoff", "2024-12-16"}, {"pending_recent", 25}, {"pending_older", 15},
        {"estimate_older", QJsonObject{{"cost", 4.5}}},
        {"catchup", QJsonObject{{"enabled", true}, {"pending", 4}}}};
}

QString form_value(const RecordedRequest& r, const QString& key)
{
    for (const auto& f : r.form)
        if (f.first == key)
            return f.second;
    // A marker and not an empty string, so that a field sent empty differs from one not sent at
    // all. The fake start route uses this to tell a first attempt from one limited by max_files.
    return QStringLiteral("<none>");
}

} // namespace

class TestBatchAi : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> boxes;
    // What the hook returns for the next boxes; init() puts it back to Ok.
    QMessageBox::StandardButton answer = QMessageBox::Ok;

    // The state in which a start is possible: AI running, no batch under way. Tests that need
    // something else register the same route again afterwards, and the later registration has to
    // win.
    void serve_idle(const QJsonObject& stats)
    {
        server.on("GET", "ai/status", Reply::json(QJsonObject{{"ollama_running", true}, {"model", "llama"}}));
        server.on("GET", "ai/batch/progress", Reply::json(QJsonObject{{"running", false}}));
        server.on("GET", "ai/batch/status", Reply::json(stats));
    }

    // Builds the dialog without showing it and waits for its statistics. Callers read the AI
    // status and the progress label right after this, so both must be filled by the time
    // statistics_loaded is emitted. With a patient number the dialog asks for that patient alone.
    std::unique_ptr<BatchAiDialog> loaded(std::optional<qint64> patnum = std::nullopt)
    {
        auto d = std::make_unique<BatchAiDialog>(nullptr, patnum, QString());
        QSignalSpy spy(d.get(), &BatchAiDialog::statistics_loaded);
        // The lambda is needed because QVERIFY returns without a value, which this function cannot
        // do.
        [&] { QVERIFY(spy.wait(5000)); }();
        return d;
    }

    // Routes are registered without a leading slash, but the log is queried with one.
    QList<RecordedRequest> starts() { return server.requestsTo("POST", "/ai/batch/start"); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        // Must follow start(), as the address is taken from the running server. The token is
        // expected back as "Bearer tok" in the header of a start request.
        config::update_config({{"base_url", server.baseUrl()}, {"access_token", "tok"}});
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        answer = QMessageBox::Ok;
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return answer;
        });
    }

    // A request still under way would otherwise land in the log of the next test or meet its
    // routes.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    // Qt Test pairs this with amounts() by name and runs that once per row. An empty unit stands
    // for the euro sign; the decimal mark is a comma and thousands are not separated.
    void amounts_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("text");
        QTest::newRow("rounded") << 12.345 << QString() << QString("ca. 12,35 €");
        QTest::newRow("no separator") << 1234.5 << QString("€") << QString("ca. 1234,50 €");
        QTest::newRow("own unit") << 0.0 << QString("Credits") << QString("ca. 0,00 Credits");
    }
    void amounts()
    {
        QFETCH(double, value);
        QFETCH(QString, unit);
        QFETCH(QString, text);
        QCOMPARE(batchai::amount(value, unit), text);
    }

    // Covers three shapes of answer: complete, with gaps, and one with other field names.
    void statisticsTexts()
    {
        const batchai::StatsText t = batchai::stats_text(newer_stats());
        QCOMPARE(t.text, QString("Gesamt: 120 Dateien\nBereits analysiert: 80\nNoch zu verarbeiten (nur fehlende): 40\n"
                                 "Ohne erkennbaren Text: 3\n\nFehlende Zusammenfassung: 12\nFehlender Dokumenttyp: 7\n"
                                 "Fehlende Diagnose: 20\nFehlende ICD-Codes: 25\n\n"
                                 "Verbrauch für die offenen Dokumente: ca. 12,35 €, vorläufiger Schätzwert\n"
                                 "KI-Guthaben: 1234,50 € übrig – reicht für ca. 30 Dokumente\n\n"
                                 "Automatisch nur Dokumente ab 16.12.2024 (letzte 2 Jahre): 25 zu verarbeiten, 15 ältere "
                                 "bleiben ohne KI\n\nEingang: wird automatisch verschlagwortet (4 ausstehend)"));
        QCOMPARE(t.tooltip, QString("Verschlagwortung: ca. 10,00 €\nTexterkennung: ca. 2,35 € (etwa 9 Seiten ohne Text)"));
        QCOMPARE(t.older_check, QString("Auch Dokumente vor dem 16.12.2024 einbeziehen (15 weitere, ca. 4,50 €)"));

        // Has "pending" but lacks the summary and document type counts, which then show as "?" and
        // do not drop out. Without an estimate there is no tooltip, and without the older
        // documents' figures no text for the check box.
        QJsonObject sparse{{"total", 3}, {"analyzed", 3}, {"pending", 0}, {"missing_diagnose", 1}, {"missing_icd", 2},
                           {"catchup", QJsonObject{{"enabled", false}}}};
        const batchai::StatsText s = batchai::stats_text(sparse);
        QVERIFY(s.text.contains("Fehlende Zusammenfassung: ?\nFehlender Dokumenttyp: ?"));
        QVERIFY(s.text.endsWith("\n\nEingang: automatisches Nachholen ist auf dem Server abgeschaltet"));
        QVERIFY(s.tooltip.isEmpty());
        QVERIFY(s.older_check.isEmpty());

        // Here "not_analyzed" and "missing_desc" take the place of "pending" and
        // "missing_summary". The line for the document type is left out altogether, where the
        // shape above prints a question mark.
        const QJsonObject older{{"total", 10}, {"analyzed", 4}, {"not_analyzed", 6}, {"missing_desc", 5},
                                {"missing_diagnose", 2}, {"missing_icd", 1}};
        QCOMPARE(batchai::stats_text(older).text,
                 QString("Gesamt: 10 Dateien\nBereits analysiert: 4\nNoch nicht analysiert: 6\n\n"
                         "Fehlende Zusammenfassung: 5\nFehlende Diagnose: 2\nFehlende ICD-Codes: 1"));
    }

    // No answer at all is a nullopt and differs from an answer saying that the AI is not running.
    // In the partial case the model is missing and shows as "?", and the lack of OCR adds a second
    // line and its own colour although the AI itself is active.
    void statusLines()
    {
        QCOMPARE(batchai::status_line(std::nullopt).text, QString("KI-Server nicht erreichbar"));
        QVERIFY(!batchai::status_line(QJsonValue(QJsonObject{{"ollama_running", false}})).ai_running);
        const auto partial = batchai::status_line(
            QJsonValue(QJsonObject{{"ollama_running", true}, {"ocr_available", false}, {"icd_index_available", true}}));
        QCOMPARE(partial.text, QString("KI aktiv — Modell: ?\nOCR (Tesseract) fehlt auf dem Server: gescannte Dokumente "
                                       "werden übersprungen"));
        QCOMPARE(partial.color, QString("#c98a20"));
    }

    void dialogShowsStatisticsWithTooltip()
    {
        serve_idle(newer_stats());
        auto d = loaded();
        QVERIFY(d->stats_label()->text().startsWith("Gesamt: 120 Dateien"));
        QVERIFY(d->stats_label()->toolTip().startsWith("Verschlagwortung: "));
        // The dialog has not been shown, so isVisible() would be false for its children in any
        // case. isHidden() tells whether the check box itself was hidden.
        QVERIFY(!d->older_check()->isHidden());
        QVERIFY(d->start_button()->isEnabled());
        QVERIFY(d->keywords_button());
        QCOMPARE(d->status_label()->text(), QString("KI aktiv — Modell: llama"));
    }

    // The statistics run to some seventeen lines: the dialog grows for
    // them, as far as the screen allows.
    void dialogGrowsForTheStatistics()
    {
        serve_idle(newer_stats());
        // Built here and not through loaded(), because the window has to be on screen before the
        // statistics arrive for its growth to be measured.
        BatchAiDialog d(nullptr, std::nullopt, QString());
        d.show();
        QSignalSpy spy(&d, &BatchAiDialog::statistics_loaded);
        QVERIFY(spy.wait(5000));
        // Lets pending layout and resize events run before the height is read.
        QCoreApplication::processEvents();
        QVERIFY(d.height() > 400);
        QVERIFY(d.frameGeometry().height() <= window_area(&d).height() + 48);
    }

    // The server answers with figures for the whole archive, recognisable by the missing "patnum".
    // They must not be shown as the patient's, and a start is barred.
    void patientAnswerWithoutPatnumDisablesStart()
    {
        serve_idle(newer_stats());
        auto d = loaded(1001);
        QCOMPARE(d->stats_label()->text(), QString("Der Server unterstützt die Verschlagwortung einzelner Patienten noch "
                                                   "nicht. Bitte den Server aktualisieren."));
        QVERIFY(!d->start_button()->isEnabled());
        QVERIFY(!d->keywords_button());
        QVERIFY(d->older_check()->isHidden());
        QCOMPARE(server.requestsTo("GET", "/ai/batch/status").last().rawQuery, QByteArray("patnum=1001"));
    }

    void unreachableAiDisablesStart()
    {
        serve_idle(newer_stats());
        // Replaces the route from serve_idle(); statistics and progress still answer, so the
        // disabled button is due to the AI status alone.
        server.on("GET", "ai/status", Reply::error(500, "kaputt"));
        auto d = loaded();
        QCOMPARE(d->status_label()->text(), QString("KI-Server nicht erreichbar"));
        QVERIFY(!d->start_button()->isEnabled());
    }

    // The same button means different things. Without "with_manual" the question is whether to go
    // ahead: Yes starts with keep_manual false, No sends nothing. With it the question is whether
    // to keep manual entries: Yes sends true, No sends false and still starts, and Cancel alone
    // sends nothing. An empty "keep" stands for no request.
    void allModeQuestions_data()
    {
        QTest::addColumn<bool>("newer");
        QTest::addColumn<int>("button");
        QTest::addColumn<QString>("keep");
        QTest::newRow("older server, yes") << false << int(QMessageBox::Yes) << QString("false");
        QTest::newRow("older server, no") << false << int(QMessageBox::No) << QString();
        QTest::newRow("keep manual") << true << int(QMessageBox::Yes) << QString("true");
        QTest::newRow("replace all") << true << int(QMessageBox::No) << QString("false");
        QTest::newRow("cancel") << true << int(QMessageBox::Cancel) << QString();
    }
    void allModeQuestions()
    {
        QFETCH(bool, newer);
        QFETCH(int, button);
        QFETCH(QString, keep);
        QJsonObject stats = newer ? newer_stats()
                                  : QJsonObject{{"total", 1}, {"analyzed", 0}, {"not_analyzed", 1}};
        serve_idle(stats);
        server.on("POST", "ai/batch/start", Reply::json(QJsonObject{{"file_count", 7}}));
        auto d = loaded();
        d->all_radio()->setChecked(true);
        answer = QMessageBox::StandardButton(button);
        d->start_batch();
        // Can be compared without waiting, since the question is asked before anything is sent and
        // the hook answers it on the spot.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("Alle Dateien neu analysieren?"));
        if (newer)
            QVERIFY(boxes[0].informative.startsWith("5 Dateien enthalten von Hand gepflegte Angaben.\n\nBehalten: "));
        else
            QVERIFY(boxes[0].text.startsWith("Dies ersetzt bei allen Dateien die vorhandenen Angaben"));
        if (keep.isEmpty()) {
            QVERIFY(starts().isEmpty());
            return;
        }
        QTRY_COMPARE(d->progress_label()->text(), QString("Starte Analyse von 7 Dateien...")); // from a worker
        QCOMPARE(starts().size(), 1);
        const RecordedRequest r = starts().first();
        QCOMPARE(form_value(r, "mode"), QString("all"));
        QCOMPARE(form_value(r, "keep_manual"), keep);
        QCOMPARE(r.header("Authorization"), QByteArray("Bearer tok"));
        QVERIFY(d->stop_button()->isVisibleTo(d.get()));
        QCOMPARE(d->progress_label()->text(), QString("Starte Analyse von 7 Dateien..."));
        QVERIFY(d->polling());
        QVERIFY(!d->all_radio()->isEnabled());
    }

    // With 12 affordable documents the dialog offers a second, limited start; with 0 there is
    // nothing to offer but Cancel.
    void creditShortRepeatsWithMaxFiles_data()
    {
        QTest::addColumn<int>("affordable");
        QTest::newRow("affords some") << 12;
        QTest::newRow("affords none") << 0;
    }
    void creditShortRepeatsWithMaxFiles()
    {
        QFETCH(int, affordable);
        serve_idle(newer_stats());
        // The estimate of the refusal comes with the detail.
        server.on("POST", "ai/batch/start", [affordable](const RecordedRequest& r) {
            // The repeated start is accepted and reports the limit as its file count, so max_files
            // 12 shows up as "12 Dateien" in the progress label.
            if (form_value(r, "max_files") != "<none>")
                return Reply::json(QJsonObject{{"file_count", form_value(r, "max_files").toInt()}});
            return Reply::json(QJsonObject{{"detail", QJsonObject{{"message", "Guthaben zu knapp."},
                                                                  {"estimate", QJsonObject{{"documents", 40},
                                                                                           {"cost", 8.0},
                                                                                           {"affordable", affordable}}}}}},
                               402);
        });
        auto d = loaded();
        answer = QMessageBox::Yes;
        d->start_batch();
        QTRY_COMPARE(boxes.size(), 1); // the refusal comes from a worker
        QCOMPARE(boxes[0].title, QString("KI-Guthaben"));
        QCOMPARE(boxes[0].text, QString("Guthaben zu knapp."));
        // The 8.00 is from the refusal's own estimate; the statistics loaded earlier say 12.345.
        QVERIFY(boxes[0].informative.startsWith("Alle 40 Dokumente: ca. 8,00 €.\n"));
        if (affordable == 0) {
            QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Cancel));
            QCOMPARE(starts().size(), 1);
            QVERIFY(!d->polling());
            return;
        }
        QTRY_COMPARE(d->progress_label()->text(), QString("Starte Analyse von 12 Dateien..."));
        QCOMPARE(starts().size(), 2);
        QCOMPARE(form_value(starts().last(), "max_files"), QString("12"));
        // The repeat has to carry the mode of the first attempt along with the new limit.
        QCOMPARE(form_value(starts().last(), "mode"), QString("missing"));
        QCOMPARE(d->progress_label()->text(), QString("Starte Analyse von 12 Dateien..."));
    }

    // A start answered after the time-out: the dialog took input meanwhile,
    // its button was off, it says that it is unclear whether the run began
    // and follows the progress, which shows whether it did.
    void lateStartFollowsTheProgress()
    {
        serve_idle(newer_stats());
        server.on("POST", "ai/batch/start", Reply::json(QJsonObject{{"file_count", 3}}).withDelay(2000));
        auto d = loaded();
        // Set after loading, so that just the start runs into the limit: the answer takes 2000 ms,
        // the cap is 400 ms.
        set_interval_override("servcon.TIMEOUT_CAP", 400);
        const int told = boxes.size();
        int ticks = 0;
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        // Fires every 20 ms if the event loop runs, so about 20 times within the 400 ms. Were
        // start_batch() to block until the time-out, the box would already be there, the wait
        // below would end at once and the count would stay near zero.
        probe.start(20);
        d->start_batch();
        QVERIFY(!d->start_button()->isEnabled());
        // click() on a disabled button does nothing, which the single logged start confirms.
        d->start_button()->click(); // sends nothing
        QTRY_COMPARE(boxes.size(), told + 1);
        set_interval_override("servcon.TIMEOUT_CAP", 0);
        QVERIFY(ticks > 5);
        QCOMPARE(boxes.last().text, servcon::unknown_outcome_text());
        QCOMPARE(starts().size(), 1);
        QVERIFY(d->polling());
    }

    // A 409 means that a run exists, so the dialog follows it although its own start was refused;
    // closing the dialog ends the polling. A 503 means that nothing runs, and no polling may
    // begin.
    void otherAnswers()
    {
        serve_idle(newer_stats());
        server.on("POST", "ai/batch/start", Reply::error(409, "läuft"));
        auto d = loaded();
        d->start_batch();
        // The test for an empty list must come first, because last() may not be called before a
        // box has arrived.
        QTRY_VERIFY(!boxes.isEmpty() && boxes.last().text == QString("Es läuft bereits eine Batch-Analyse."));
        QVERIFY(d->polling());
        d->reject();
        QVERIFY(!d->polling());

        server.on("POST", "ai/batch/start", Reply::error(503, "weg"));
        auto e = loaded();
        e->start_batch();
        QTRY_COMPARE(boxes.last().title, QString("KI nicht verfügbar"));
        QCOMPARE(boxes.last().text, QString("Der KI-Server ist nicht erreichbar."));
        QVERIFY(!e->polling());
    }

    void pollSequence()
    {
        // A patient's dialog opens while another patient's run goes on; then
        // the archive run, then the end stopped for budget.
        serve_idle(QJsonObject{{"total", 2}, {"analyzed", 0}, {"pending", 2}, {"patnum", 1001}});
        // The first entry answers the request made on opening, the other three the explicit polls.
        // A null "patnum" marks a run over the whole archive.
        QList<QJsonObject> script{
            {{"running", true}, {"total", 10}, {"current", 2}, {"errors", 0}, {"current_file", "a.pdf"}, {"patnum", 1002}},
            {{"running", true}, {"total", 10}, {"current", 3}, {"errors", 1},
             {"current_file", QString(50, 'x') + ".pdf"}, {"patnum", 1002}},
            {{"running", true}, {"total", 0}, {"current", 0}, {"errors", 0}, {"current_file", "b.pdf"}, {"patnum", QJsonValue()}},
            {{"running", false}, {"total", 10}, {"current", 7}, {"errors", 1}, {"no_text", 2}, {"stopped_reason", "budget"}},
        };
        // Counts progress requests whoever sends them, so one more GET from the dialog would shift
        // what the later steps see. It is shared because the handler stays registered after this
        // function has returned.
        auto step = std::make_shared<int>(0);
        server.on("GET", "ai/batch/progress", [script, step](const RecordedRequest&) {
            // Past the end of the script the last answer is repeated, so late polls keep seeing
            // the finished run.
            const int i = qMin(*step, int(script.size()) - 1);
            ++*step;
            return Reply::json(script[i]);
        });
        auto d = loaded(1001);
        QCOMPARE(d->progress_label()->text(), QString("Es läuft gerade der Lauf für Patient Nr. 1002: 2/10 — a.pdf (0 Fehler)"));
        QVERIFY(d->polling());
        QVERIFY(!d->missing_radio()->isEnabled());
        QSignalSpy polled(d.get(), &BatchAiDialog::polled);
        d->poll();
        QVERIFY(polled.wait(5000));
        // The name has 54 characters with its ending and is cut to 40 plus dots. The percentage, 3
        // of 10, is missing from the line shown on opening.
        QCOMPARE(d->progress_label()->text(), QString("Es läuft gerade der Lauf für Patient Nr. 1002: 3/10 (30%) — ")
                                                  + QString(40, 'x') + "... (1 Fehler)");
        QCOMPARE(d->progress_bar()->value(), 3);
        d->poll();
        QVERIFY(polled.wait(5000));
        // A total of 0 must give 0% and not a division by zero. The dots follow even a short name.
        QCOMPARE(d->progress_label()->text(), QString("Es läuft gerade der Lauf für das gesamte Archiv: 0/0 (0%) — b.pdf... (0 Fehler)"));
        // Read before the last poll, because the end of a run makes the dialog load its statistics
        // again, exactly once.
        const int stats_before = server.requestsTo("GET", "/ai/batch/status").size();
        d->poll();
        QVERIFY(polled.wait(5000));
        QCOMPARE(d->progress_label()->text(),
                 QString("Angehalten: 7/10 Dateien, 1 Fehler, 2 ohne erkennbaren Text\nDas KI-Guthaben ist bis auf die "
                         "Reserve für Diktat und Eingang verbraucht. Nach dem Nachbuchen setzt „Nur fehlende“ hier fort."));
        QVERIFY(!d->polling());
        QVERIFY(d->start_button()->isVisibleTo(d.get()));
        QVERIFY(d->missing_radio()->isEnabled());
        QSignalSpy reloaded(d.get(), &BatchAiDialog::statistics_loaded);
        // The reload is answered through the event loop, so a spy created after the poll still
        // catches it.
        QVERIFY(reloaded.wait(5000));
        QCOMPARE(server.requestsTo("GET", "/ai/batch/status").size(), stats_before + 1);
    }

    // Without a "stopped_reason" the run counts as completed, and a "no_text" of 0 is left out of
    // the line. The prefix naming a foreign run stays empty if run and dialog concern the same
    // patient or both the archive. A missing "patnum" gives no prefix either, unlike a null one,
    // which in a patient's dialog names the archive run.
    void endLineWithoutBudget()
    {
        QCOMPARE(batchai::end_line(QJsonObject{{"running", false}, {"total", 4}, {"current", 4}, {"errors", 0}, {"no_text", 0}}),
                 QString("Abgeschlossen: 4/4 Dateien, 0 Fehler"));
        QCOMPARE(batchai::run_prefix(QJsonObject{{"patnum", 5}}, 5), QString());
        QCOMPARE(batchai::run_prefix(QJsonObject{{"patnum", QJsonValue()}}, std::nullopt), QString());
        QCOMPARE(batchai::run_prefix(QJsonObject{}, 5), QString());
    }
};

QTEST_MAIN(TestBatchAi)
#include "test_batch_ai.moc"
