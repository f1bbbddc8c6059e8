/*
 * Checks how an archive document's sidebar asks the server for an AI analysis and puts the result
 * into its fields. A fake server answers the requests, and a message hook sorts message boxes into
 * two lists, questions and the rest, so that no box blocks the run. The tests go from the pure
 * steps (mapping an answer, wording a value, applying a result) to whole runs in which a worker
 * asks for the status, sends the analysis and reports back. Routes, lists and settings are set
 * anew before each test, and each test ends by waiting until the workers are idle.
 */
#include "archive/analysis/ai_analysis.h"
#include "archive/followup/followup_widget.h"
#include "archive/icd/icd_codes_widget.h"
#include "archive/inbox/metadata_sidebar.h"
#include "core/messages.h"
#include "core/shell/appearance.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// Record behind the sidebars built here. Which fields are filled matters to the apply rows: "desc"
// is empty, so a fill may take it, while "diagnose" (Anämie) and "summary" (kurz) already hold
// text that a fill has to leave alone.
QJsonObject detail(const QString& file)
{
    return QJsonObject{{"file", file}, {"date", "2024-03-05"}, {"source", "Scan"}, {"sender", ""},
                       {"client", "Labor Süd"}, {"patnum", 1001}, {"diagnose", "Anämie"}, {"desc", ""},
                       {"specialization", "Hämatologie"}, {"doc_type", "Befund"}, {"keywords", QJsonArray{"Blut", "Eisen"}},
                       {"summary", "kurz"}, {"checked", true},
                       {"icd_codes", QJsonArray{QJsonObject{{"code", "D50.9"}, {"konfidenz", 80}}}},
                       {"followups", QJsonArray{QJsonObject{{"action", "Kontrolle"}}}}};
}

// A message box that was not a question, reduced to the parts the tests compare.
struct Shown {
    msg::Kind kind;
    QString title, text;
};

}  // namespace

class TestAiAnalysis : public QObject {
    Q_OBJECT
    FakeServer server;
    // Filled by the message hook. Results of a worker arrive later, so tests poll the size of this
    // list before they read its first entry.
    QList<Shown> shown;
    QList<msg::Request> asked;
    // What the hook returns for a question. It is not reset between tests, so a test that depends
    // on the button sets it before it starts the analysis.
    QMessageBox::StandardButton answer = QMessageBox::Cancel;

    // The sidebar is built without a parent, so the returned pointer is its sole owner and
    // resetting it destroys the widget. The record's values can be read as soon as this returns,
    // which is why the fileinfo route has to be registered before the call.
    std::unique_ptr<SidebarScrollArea> sidebar(const QString& file = QStringLiteral("brief 1.pdf"))
    {
        return std::unique_ptr<SidebarScrollArea>(SidebarScrollArea::build(file, nullptr));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        // The hook captures this object and stays installed for the whole run, so it is taken out
        // again in cleanupTestCase, before the object goes.
        msg::set_hook([this](const msg::Request& r) {
            if (r.kind == msg::Kind::Question) {
                asked << r;
                return answer;
            }
            shown << Shown{r.kind, r.title, r.text};
            return QMessageBox::Ok;
        });
    }
    void cleanupTestCase() { msg::set_hook({}); }
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        shown.clear();
        asked.clear();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        config::set_user(QJsonObject{{"role", "mfa"}});
        // Replies cached by an earlier test must not stand in for requests to the routes
        // registered below.
        servcon::invalidate_cache();
        // The file name is taken from the request path and written into the record, so sidebars
        // for different files can be open side by side and each gets a record of its own.
        server.onRegex("GET", "fileinfo/(.+)", [](const test::RecordedRequest& r) { return Reply::json(detail(r.captures.value(0))); });
        server.on("GET", "doctypes", Reply::json(QJsonArray{"Befund", "Arztbrief"}));
    }
    // A worker that outlived its test could add its message to the lists of the next one. Waiting
    // here keeps the tests apart and fails the test if work is still running after ten seconds.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void workerMapping_data()
    {
        QTest::addColumn<QJsonValue>("answer");
        QTest::addColumn<QJsonObject>("result");
        const QJsonObject data{{"desc", "x"}};
        // A null value stands for no answer at all and becomes an error text, so the later steps
        // have one error form to handle.
        QTest::newRow("no answer") << QJsonValue() << QJsonObject{{"error", "Keine Antwort vom Server"}};
        // With "data" alone the result has no underscored keys. Applying then has to work from
        // "data", as the fill rows further down do.
        QTest::newRow("older server") << QJsonValue(QJsonObject{{"data", data}}) << QJsonObject{{"data", data}};
        // The extra lists move to names with a leading underscore, while "data" is passed on
        // unchanged even where "values" differs from it ("x" against "y").
        QTest::newRow("newer server")
            << QJsonValue(QJsonObject{{"data", data}, {"values", QJsonObject{{"desc", "y"}}}, {"kept_manual", QJsonArray{"desc"}},
                                      {"kept_filled", QJsonArray{"summary"}}})
            << QJsonObject{{"data", data}, {"_values", QJsonObject{{"desc", "y"}}}, {"_kept_manual", QJsonArray{"desc"}},
                           {"_kept_filled", QJsonArray{"summary"}}};
        // "detail" and "error" both end up under "error", so the caller looks in one place.
        QTest::newRow("detail") << QJsonValue(QJsonObject{{"detail", "Dokument fehlt"}}) << QJsonObject{{"error", "Dokument fehlt"}};
        QTest::newRow("error") << QJsonValue(QJsonObject{{"error", "Timeout — Server braucht zu lange."}})
                               << QJsonObject{{"error", "Timeout — Server braucht zu lange."}};
        // An answer that is not an object is quoted as compact JSON behind the fixed prefix.
        QTest::newRow("other") << QJsonValue(QJsonArray{1, 2}) << QJsonObject{{"error", "Unerwartete Antwort: [1,2]"}};
        // Of the 300 characters 200 are kept. The prefix is not counted in that limit.
        QTest::newRow("long text cut")
            << QJsonValue(QString(300, 'a')) << QJsonObject{{"error", "Unerwartete Antwort: " + QString(200, 'a')}};
    }
    void workerMapping()
    {
        QFETCH(QJsonValue, answer);
        QFETCH(QJsonObject, result);
        QCOMPARE(assist::map_analysis_answer(answer), result);
    }

    void displayTexts()
    {
        // The list may mix objects and plain strings: an object contributes its code, a string
        // itself, and an entry with an empty code is dropped without leaving a stray comma.
        QCOMPARE(assist::display_text("icd_codes", QJsonArray{QJsonObject{{"code", "I10"}}, "E11.9", QJsonObject{{"code", ""}}}),
                 QStringLiteral("I10, E11.9"));
        QCOMPARE(assist::display_text("keywords", QJsonArray{" MRT ", "", "Knie"}), QStringLiteral("MRT, Knie"));
        QCOMPARE(assist::display_text("summary", QJsonValue("  kurz ")), QStringLiteral("kurz"));
        QCOMPARE(assist::display_text("desc", QJsonValue()), QString());
        QCOMPARE(assist::field_label("icd_codes"), QStringLiteral("ICD-10"));
        // A key without a label is returned as it is, so a field name the client does not know can
        // still be shown in a message.
        QCOMPARE(assist::field_label("unbekannt"), QStringLiteral("unbekannt"));
        auto bar = sidebar();
        QVERIFY(bar);
        QCOMPARE(bar->ai_snapshot().keys().size(), 9);
        QCOMPARE(bar->ai_snapshot().value("icd_codes"), QStringLiteral("D50.9"));
        QCOMPARE(bar->ai_snapshot().value("client"), QStringLiteral("Labor Süd"));
        // The record's sender is empty, yet the snapshot says "An". The snapshot thus holds what
        // the field shows, not the raw value of the record.
        QCOMPARE(bar->ai_snapshot().value("sender"), QStringLiteral("An"));
        QCOMPARE(bar->ai_snapshot().value("keywords"), QStringLiteral("Blut, Eisen"));
        QVERIFY(!bar->ai_snapshot().contains("date"));
        QVERIFY(!bar->translate_button()->toolTip().isEmpty());
        QVERIFY(bar->followup_box() && bar->followup_box()->has_items());
    }

    void darkAppearanceReachesTheBoxes()
    {
        appearance::set_override(appearance::Theme::Dark);
        auto bar = sidebar();
        // Taken back before the first check, because a failing check returns from the function at
        // once and would leave the dark theme on for the tests after it. It also shows that the
        // colours are settled while the sidebar is being built.
        appearance::set_override(std::nullopt);
        QVERIFY(bar);
        QCOMPARE(bar->icd_codes()->row_frames(), QStringList{"#444"});
        QVERIFY(bar->followup_box()->styleSheet().contains("#2e2e2e"));
    }

    // Each row applies one result to a fresh sidebar and names one field to look at afterwards.
    // Title and text are compared in full, so a change in wording or in the order of the listed
    // fields shows up here.
    void applyResult_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("typed");  // typed into "Anmerkungen" before
        QTest::addColumn<QJsonObject>("result");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // Shared by the next two rows: one looks at the empty field that is taken, the other at
        // the filled one that stays.
        const QJsonObject fill{{"data", QJsonObject{{"desc", "Ferritin niedrig"}, {"diagnose", "Eisenmangel"}}}};
        QTest::newRow("fill takes the empty field")
            << "fill" << "" << fill << "KI-Analyse abgeschlossen" << "Übernommen und gespeichert:\nAnmerkungen: Ferritin niedrig"
            << "desc" << "Ferritin niedrig";
        QTest::newRow("fill leaves a filled field")
            << "fill" << "" << fill << "KI-Analyse abgeschlossen" << "Übernommen und gespeichert:\nAnmerkungen: Ferritin niedrig"
            << "diagnose" << "Anämie";
        // The server's "_values" equal what the sidebar already shows, so nothing counts as
        // changed although "data" proposes Eisenmangel. The field kept because it was filled is
        // named instead, with the hint at the stronger mode.
        QTest::newRow("kept filled listed")
            << "fill" << ""
            << QJsonObject{{"data", QJsonObject{{"diagnose", "Eisenmangel"}}},
                           {"_values", QJsonObject{{"diagnose", "Anämie"}, {"desc", ""}}},
                           {"_kept_manual", QJsonArray{}},
                           {"_kept_filled", QJsonArray{"diagnose"}}}
            << "KI-Analyse" << "Keine Felder geändert.\n\nSchon ausgefüllt, nicht ersetzt: Diagnose\n(„Neu analysieren“ ersetzt auch diese)"
            << "diagnose" << "Anämie";
        // The typed note beats the proposal even in replace mode. "summary" has no pending edit,
        // so it goes from "kurz" to "Neu" and is the one field reported as taken over.
        QTest::newRow("unsaved edit kept and named")
            << "replace" << "meine Notiz" << QJsonObject{{"data", QJsonObject{{"desc", "KI-Text"}, {"summary", "Neu"}}}}
            << "KI-Analyse abgeschlossen"
            << "Übernommen und gespeichert:\nZusammenfassung: Neu\n\nDeine ungespeicherte Eingabe bleibt stehen: Anmerkungen\n"
               "(mit „Speichern“ ersetzt sie den KI-Vorschlag)"
            << "desc" << "meine Notiz";
        // Where "data" and "_values" disagree, "_values" is shown. Of the hand-kept fields one has
        // a label (ICD-10) and the other appears under its key, and the list of filled fields is
        // not mentioned in this mode.
        QTest::newRow("server values win")
            << "replace" << ""
            << QJsonObject{{"data", QJsonObject{{"diagnose", "aus data"}}},
                           {"_values", QJsonObject{{"diagnose", "gespeichert"}}},
                           {"_kept_manual", QJsonArray{"icd_codes", "extra"}},
                           {"_kept_filled", QJsonArray{"summary"}}}
            << "KI-Analyse abgeschlossen"
            << "Übernommen und gespeichert:\nDiagnose: gespeichert\n\nVon Hand gepflegt, nicht ersetzt: ICD-10, extra"
            << "diagnose" << "gespeichert";
        // Neither the sender "Fremd" nor the unknown key changes anything, even in the strongest
        // mode, so the message has to say that no field changed.
        QTest::newRow("foreign sender ignored")
            << "replace_all" << "" << QJsonObject{{"data", QJsonObject{{"sender", "Fremd"}, {"unknown", "x"}}}} << "KI-Analyse"
            << "Keine Felder geändert." << "sender" << "An";
        // The new codes take the place of D50.9 instead of being appended to it.
        QTest::newRow("ICD list replaces the entries")
            << "replace" << ""
            << QJsonObject{{"data", QJsonObject{{"icd_codes", QJsonArray{QJsonObject{{"code", "E11.9"}, {"konfidenz", 90}}, "I10"}}}}}
            << "KI-Analyse abgeschlossen" << "Übernommen und gespeichert:\nICD-10: E11.9, I10" << "icd_codes" << "E11.9, I10";
        // "Laborbefund" is not among the types the doctypes route returns (Befund, Arztbrief) and
        // is accepted all the same.
        QTest::newRow("keywords and a new type")
            << "replace" << "" << QJsonObject{{"data", QJsonObject{{"keywords", QJsonArray{" MRT ", "", "Knie"}}, {"doc_type", "Laborbefund"}}}}
            << "KI-Analyse abgeschlossen" << "Übernommen und gespeichert:\nDokumenttyp: Laborbefund\nSchlagworte: MRT, Knie"
            << "keywords" << "MRT, Knie";
        QTest::newRow("error") << "fill" << "" << QJsonObject{{"error", "Timeout"}} << "KI-Analyse" << "Hinweis: Timeout"
                               << "desc" << "";
    }
    void applyResult()
    {
        QFETCH(QString, mode);
        QFETCH(QString, typed);
        QFETCH(QJsonObject, result);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, field);
        QFETCH(QString, value);
        auto bar = sidebar();
        QVERIFY(bar);
        // Typed after the sidebar took its snapshot and before the result is applied. That
        // difference is what makes the text an unsaved edit.
        if (!typed.isEmpty())
            bar->remarks_field()->setPlainText(typed);
        // Called directly, without status or analysis request, so the rows test the merging alone
        // and need no waiting.
        const auto [got_title, got_text] = bar->apply_ai_result(result, mode);
        QCOMPARE(got_title, title);
        QCOMPARE(got_text, text);
        QCOMPARE(bar->field_text(field), value);
        // Skipped for typed text, where field and snapshot differ on purpose, and for errors,
        // where nothing is applied.
        if (typed.isEmpty() && !result.contains("error"))
            QCOMPARE(bar->ai_snapshot().value(field), value);  // set or unchanged: the snapshot agrees
        QVERIFY(bar->analyse_button()->isEnabled());
        QCOMPARE(bar->analyse_button()->text(), QStringLiteral("KI-Analyse"));
    }

    // A status that says "not running" and a status route that does not exist must lead to the
    // same warning.
    void statusGateSendsNothing_data()
    {
        QTest::addColumn<bool>("route");
        QTest::newRow("not running") << true;
        QTest::newRow("no status route") << false;
    }
    void statusGateSendsNothing()
    {
        QFETCH(bool, route);
        if (route)
            server.on("GET", "ai/status", Reply::json(QJsonObject{{"ollama_running", false}}));
        auto bar = sidebar();
        bar->start_analysis(false);
        // Asked on a worker: the buttons are off meanwhile.
        QVERIFY(!bar->analyse_button()->isEnabled());
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().title, QStringLiteral("KI nicht verfügbar"));
        QCOMPARE(shown.first().text, QStringLiteral("KI-Server nicht erreichbar."));
        QCOMPARE(shown.first().kind, msg::Kind::Warning);
        QVERIFY(bar->analyse_button()->isEnabled() && bar->reanalyse_button()->isEnabled());
        QCOMPARE(bar->analyse_button()->text(), QStringLiteral("KI-Analyse"));
        // The closing check of the gate: after a negative status no document may have been sent
        // for analysis.
        for (const auto& r : server.requests())
            QVERIFY(!r.path.startsWith("/ai/analyze"));
    }

    void questionChoosesMode()
    {
        server.on("GET", "ai/status", Reply::json(QJsonObject{{"ollama_running", true}}));
        server.onRegex("POST", "ai/analyze/.+").reply(Reply::json(QJsonObject{{"data", QJsonObject{}}}));
        auto bar = sidebar();
        // First pass: cancelling the question has to end the matter before any request. The
        // question is asked within start_analysis, so it can be checked without waiting.
        answer = QMessageBox::Cancel;
        bar->start_analysis(true);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().title, QStringLiteral("Neu analysieren"));
        QCOMPARE(asked.first().text, QStringLiteral("Dokument komplett neu verschlagworten?"));
        QVERIFY(asked.first().informative.startsWith("Die KI analysiert das Dokument erneut"));
        QCOMPARE(asked.first().default_button, QMessageBox::Yes);
        QVERIFY(server.requestsTo("GET", "/ai/status").isEmpty());
        QVERIFY(bar->analyse_button()->isEnabled());

        // Second pass on the same sidebar: YesToAll selects the mode "replace_all", which is read
        // back from the query of the request.
        answer = QMessageBox::YesToAll;
        bar->start_analysis(true);
        // The status is asked on a worker, the analysis sent after its answer.
        QTRY_VERIFY(!server.requestsTo("POST", "/ai/analyze/brief 1.pdf").isEmpty());
        QCOMPARE(server.requestsTo("POST", "/ai/analyze/brief 1.pdf").first().queryValue("mode"), QStringLiteral("replace_all"));
        // The result's message is awaited so that the run is over before the sidebar is destroyed.
        // The cancelled pass added nothing to this list, hence one entry.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 5000);
    }

    // A proxy's page in place of the analysis: warned as the unexpected
    // answer, as every window does, not noted as the analysis' outcome.
    void proxyPageIsWarnedUnexpected()
    {
        server.on("GET", "ai/status", Reply::json(QJsonObject{{"ollama_running", true}}));
        server.onRegex("POST", "ai/analyze/.+")
            .reply(Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html"));
        auto bar = sidebar("c.pdf");
        bar->start_analysis(false);
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
        QCOMPARE(shown.first().kind, msg::Kind::Warning);
        QCOMPARE(shown.first().title, QStringLiteral("KI-Analyse Fehler"));
        QCOMPARE(shown.first().text, QStringLiteral("Unerwartete Antwort des Servers."));
        // Polled separately, since the warning may be recorded before the buttons are released.
        QTRY_VERIFY_WITH_TIMEOUT(bar->analyse_button()->isEnabled(), 5000);
    }

    // Two sidebars run at once and one is destroyed halfway. The survivor must get its own result,
    // and the other's late answer must neither show a message nor touch the deleted widget.
    void runDeliversToItsSidebar()
    {
        server.on("GET", "ai/status", Reply::json(QJsonObject{{"ollama_running", true}}));
        server.onRegex("POST", "ai/analyze/.+")
            .reply(Reply::json(QJsonObject{{"data", QJsonObject{{"desc", "Ferritin niedrig"}}},
                                           {"values", QJsonObject{{"desc", "Ferritin niedrig"}}},
                                           {"kept_manual", QJsonArray{}},
                                           {"kept_filled", QJsonArray{}}})
                       .withDelay(400));
        auto closed = sidebar("a.pdf");
        // The slash in the name is deliberate: it must travel as part of one path segment, which
        // is checked on the raw path below.
        auto kept = sidebar("b/2.pdf");
        QSignalSpy front(kept.get(), &fileviewer::DocumentSidebar::front_requested);
        closed->start_analysis(false);
        kept->start_analysis(false);
        QVERIFY(!kept->analyse_button()->isEnabled() && !kept->reanalyse_button()->isEnabled());
        QCOMPARE(kept->analyse_button()->text(), QStringLiteral("Analysiere..."));
        // Both requests have to be at the server before one tab is closed. The delayed reply
        // leaves time to close it while the answer is still pending.
        QTRY_VERIFY(!server.requestsTo("POST", "/ai/analyze/a.pdf").isEmpty());
        QTRY_VERIFY(!server.requestsTo("POST", "/ai/analyze/b/2.pdf").isEmpty());
        closed.reset();  // the tab closes while its analysis runs

        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 5000);
        QCOMPARE(shown.first().title, QStringLiteral("KI-Analyse abgeschlossen"));
        QCOMPARE(front.size(), 1);
        QCOMPARE(kept->remarks_field()->toPlainText(), QStringLiteral("Ferritin niedrig"));
        // The decoded path looks the same whether or not the slash was escaped, so only the raw
        // path can prove the %2F.
        bool encoded = false;
        for (const auto& r : server.requests())
            if (r.rawPath.startsWith("/ai/analyze/"))
                encoded = encoded || r.rawPath == "/ai/analyze/b%2F2.pdf";
        QVERIFY(encoded);
        // Then the follow-up box reads its suggestions again.
        QVERIFY(server.waitForRequestsTo("GET", "/fileinfo/b/2.pdf", 2));
        QTRY_VERIFY_WITH_TIMEOUT(!kept->followup_box()->busy(), 5000);
        // Once the workers are idle, results may still be queued for this thread. Processing the
        // events delivers them, so the count below would include a message from the closed tab.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCOMPARE(shown.size(), 1);  // nothing for the closed tab
    }
};

QTEST_MAIN(TestAiAnalysis)
#include "test_ai_analysis.moc"
