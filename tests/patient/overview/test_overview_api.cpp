/*
 * Calls the servcon functions for a patient's problems, medications, plan import and tagging
 * against a local fake server, and compares the JSON they return with the reply that was staged. A
 * test sets a route, makes the call, then looks at the result and at the request the server
 * recorded. Server, configuration and the counter of the unauthorized handler are shared, so
 * init() puts them back before each row. The last tests need no server: they check the medication
 * text, the label that grows with its wrapped text, and the card frame.
 */
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "patient/overview/overview_api.h"
#include "patient/overview/overview_widgets.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QLayout>
#include <QTest>
#include <QVBoxLayout>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets Reply be the type of a data column. The macro has to stand outside any namespace and before
// the first addColumn<Reply>().
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestOverviewApi : public QObject {
    Q_OBJECT

    FakeServer server;
    // Counted by the handler set in initTestCase() and zeroed by init(), so a comparison with 0
    // speaks for the current row alone.
    int road_runs = 0; // the re-login road

private Q_SLOTS:
    // Runs once, before the first init(), which already needs the server's base URL.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // The handler only counts and answers that a login is required, so a test can tell whether
        // a 401 reached it. It is set once here; init() does not set it again.
        servcon::set_unauthorized_handler([this] {
            ++road_runs;
            return servcon::AuthResult::LoginRequired;
        });
    }

    // Qt Test calls this before each test function and each data row. The reset comes first so
    // that the address and token set after it stay in place.
    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        // Needed for each test, because two of them point base_url at a port without a server.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        // The 300 ms time-outs of problems() and importBmp() must not carry over into later tests.
        clear_interval_overrides();
        road_runs = 0;
    }

    // One staged reply per row, with the error text that patient_problems() should make of it.
    void problems_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error"); // empty: the overview comes back
        const QString update = "Der Server kennt den Diagnosen-Überblick noch nicht (Server-Update nötig).";
        QTest::newRow("overview") << Reply::json(QJsonObject{{"chronic", QJsonArray{}}}) << "";
        // A "detail" key does not by itself mean failure: with status 200 and "chronic" present
        // the overview is returned.
        QTest::newRow("detail beside chronic") << Reply::json(QJsonObject{{"chronic", QJsonArray{}}, {"detail", "x"}}) << "";
        // An unreadable body is reported with the same text as a time-out, see the last row.
        QTest::newRow("200 not JSON") << Reply::text("<html>") << "Keine Antwort vom Server";
        // The bare "Not Found" becomes the hint to update the server, while the specific detail in
        // the next row is passed through unchanged.
        QTest::newRow("Not Found") << Reply::error(404, "Not Found") << update;
        QTest::newRow("other detail") << Reply::error(403, "Keine Berechtigung") << "Keine Berechtigung";
        // The server's own detail is the error here, and problems() expects the unauthorized
        // handler not to run.
        QTest::newRow("expired session, no road") << Reply::error(401, "Not authenticated") << "Not authenticated";
        // Without JSON there is no detail to show, so the status code is the message.
        QTest::newRow("code without JSON") << Reply::text("oops", 502) << "HTTP 502";
        // The reply comes after 1500 ms, the time-out set in problems() is 300 ms, so the client
        // gives up first.
        QTest::newRow("slow") << Reply::json(QJsonObject{{"chronic", QJsonArray{}}}).withDelay(1500)
                              << "Keine Antwort vom Server";
    }
    void problems()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        // Has to be set before the call it should shorten.
        set_interval_override("overview.PROBLEMS_TIMEOUT", 300);
        server.on("GET", "patients/42/problems", reply);
        const QJsonObject o = servcon::patient_problems(42, false).toObject();
        QCOMPARE(o.value("error").toString(), error);
        // "chronic" must be there exactly when no error is expected. This also catches a result
        // that is no object: toObject() would make it empty, and its missing "error" would pass
        // the comparison above.
        QCOMPARE(o.contains("chronic"), error.isEmpty());
        QCOMPARE(road_runs, 0);
        // One request for each row, so a failure or time-out is not followed by a silent second
        // try.
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.lastRequest().bearerToken(), QString("tok"));
    }

    // With refresh the query holds refresh=true, without it the parameter is left out.
    // patient_medications() differs: it sends refresh=false.
    void problemsRefreshAndRefusal()
    {
        server.on("GET", "patients/42/problems", Reply::json(QJsonObject{{"chronic", QJsonArray{}}}));
        servcon::patient_problems(42, true);
        QCOMPARE(server.lastRequest().queryValue("refresh"), QString("true"));
        servcon::patient_problems(42, false);
        QVERIFY(!server.lastRequest().hasQuery("refresh"));
        // Nothing is expected to listen on this port, so the connection fails before any reply;
        // the text is the one used for a time-out.
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        QCOMPARE(servcon::patient_problems(42, false).toObject().value("error").toString(),
                 QString("Keine Antwort vom Server"));
    }

    // The expected object is compared as a whole, so a missing key fails a row and so does an
    // extra one.
    void importBmp_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("imported") << Reply::json(QJsonObject{{"scan", 3}, {"duplicate", true}})
                                  << QJsonObject{{"scan", 3}, {"duplicate", true}};
        // A text detail becomes "error", "mismatch" is added, and "problems" and "plan_patient"
        // are taken from beside the detail.
        QTest::newRow("409 text detail")
            << Reply::json(QJsonObject{{"detail", "Plan gehört zu Anna Muster"}, {"problems", QJsonArray{"Name"}},
                                       {"plan_patient", QJsonObject{{"name", "Muster"}}}},
                           409)
            << QJsonObject{{"error", "Plan gehört zu Anna Muster"}, {"mismatch", true}, {"problems", QJsonArray{"Name"}},
                           {"plan_patient", QJsonObject{{"name", "Muster"}}}};
        // Here message and problems sit inside the detail. The result is as flat as in the row
        // above, so a caller handles one shape.
        QTest::newRow("409 object detail")
            << Reply::json(QJsonObject{{"detail", QJsonObject{{"message", "Anderer Patient"}, {"problems", QJsonArray{"Geburtsdatum"}}}}},
                           409)
            << QJsonObject{{"error", "Anderer Patient"}, {"mismatch", true}, {"problems", QJsonArray{"Geburtsdatum"}}};
        // An empty detail object still counts as a mismatch and gets a fixed text. In the next row
        // the detail is missing altogether, and the 409 is reported as a plain server error
        // without "mismatch".
        QTest::newRow("409 object without message")
            << Reply::json(QJsonObject{{"detail", QJsonObject{}}}, 409)
            << QJsonObject{{"error", "Patient im Medikationsplan weicht ab."}, {"mismatch", true}};
        QTest::newRow("409 without detail") << Reply::json(QJsonObject{}, 409)
                                            << QJsonObject{{"error", "Fehler 409 vom Server."}};
        // Unlike patient_problems(), the import replaces the server's 401 detail with its own
        // text.
        QTest::newRow("401") << Reply::error(401, "Not authenticated")
                             << QJsonObject{{"error", "Die Sitzung ist abgelaufen. Bitte neu anmelden."}};
        // A 404 without detail is read as a server that lacks the function; with a detail, as in
        // the next row, that detail is the error.
        QTest::newRow("404 without detail")
            << Reply::json(QJsonObject{}, 404)
            << QJsonObject{{"error", "Der Kalvoria-Server kennt diese Funktion noch nicht. Bitte den Server aktualisieren."}};
        QTest::newRow("404 with detail") << Reply::error(404, "Patient fehlt") << QJsonObject{{"error", "Patient fehlt"}};
        QTest::newRow("422 detail") << Reply::error(422, "Kein Plan erkannt") << QJsonObject{{"error", "Kein Plan erkannt"}};
        QTest::newRow("500 without body") << Reply::text("", 500) << QJsonObject{{"error", "Fehler 500 vom Server."}};
        // The plan had left: the server may hold it, so no "try again".
        QTest::newRow("time-out after sending") << Reply::json(QJsonObject{}).withDelay(1500)
                                                << QJsonObject{{"error", servcon::unknown_outcome_text()}, {"unknown", true}};
        // A connection lost after sending is treated like the time-out: the outcome is unknown,
        // and "unknown" tells the caller so.
        QTest::newRow("dropped after sending") << Reply::dropConnection()
                                               << QJsonObject{{"error", servcon::unknown_outcome_text()}, {"unknown", true}};
    }
    void importBmp()
    {
        QFETCH(Reply, reply);
        QFETCH(QJsonObject, expected);
        set_interval_override("overview.BMP_TIMEOUT", 300);
        server.on("POST", "patients/42/medications/bmp", reply);
        // The plan text holds quotes and a character outside ASCII; the request body checked next
        // must carry it unchanged.
        QCOMPARE(servcon::import_bmp(42, "<MP v=\"028\">…</MP>", true), expected);
        // Checked for the time-out and the dropped connection too, which shows that the plan had
        // reached the server there. The extra parentheses keep the macro from splitting the
        // initializer at its commas.
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"raw", "<MP v=\"028\">…</MP>"}, {"force", true}}));
        QCOMPARE(road_runs, 0);
    }

    // Whether an import answer holds something read from this plan.
    void planWasRead_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("read");
        // The cells are written as qint64(9) because Qt Test wants the streamed type to match the
        // column type exactly; a plain 9 would be an int.
        QTest::addColumn<qint64>("scan");
        // Builds an answer with a single stopped medication that has a single source. The scan is
        // a QJsonValue, so a row can pass a number or an object.
        const auto with = [](const QJsonValue& scan, const QJsonObject& source) {
            return QJsonObject{{"scan", scan},
                               {"duplicate", false},
                               {"medications", QJsonObject{{"stopped", QJsonArray{QJsonObject{
                                                                {"name", "Ramipril"}, {"sources", QJsonArray{source}}}}}}}};
        };
        QTest::newRow("entry of this scan") << with(9, {{"kind", "bmp"}, {"scan_id", 9}}) << true << qint64(9);
        // A source without "kind" counts as well when its "id" is that of the scan.
        QTest::newRow("scan by id") << with(9, {{"id", 9}}) << true << qint64(9);
        // The scan may be an object; its number is then taken from "scan_id".
        QTest::newRow("scan as record") << with(QJsonObject{{"scan_id", 9}}, {{"kind", "bmp"}, {"id", 9}}) << true
                                        << qint64(9);
        // The medication comes from scan 4, the import was scan 9: nothing was read from this
        // plan, yet the scan's number is still returned.
        QTest::newRow("another scan only") << with(9, {{"kind", "bmp"}, {"scan_id", 4}}) << false << qint64(9);
        // The id matches, but the source names a file, so it is a document and not a scan.
        QTest::newRow("a document is no plan") << with(9, {{"file", "brief.pdf"}, {"id", 9}}) << false << qint64(9);
        QTest::newRow("nothing read") << QJsonObject{{"scan", 9}, {"duplicate", false},
                                                     {"medications", QJsonObject{{"current", QJsonArray{}}}}}
                                      << false << qint64(9);
        // A null scan gives the number 0, and "duplicate" alone is enough to count as read.
        QTest::newRow("read before") << QJsonObject{{"scan", QJsonValue()}, {"duplicate", true}} << true << qint64(0);
    }
    void planWasRead()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, read);
        QFETCH(qint64, scan);
        QCOMPARE(servcon::plan_was_read(answer), read);
        QCOMPARE(servcon::imported_scan_id(answer), scan);
    }

    void importBmpUnreachable()
    {
        config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        // The plan never left, so the error says plainly that the server cannot be reached, not
        // that the outcome is unknown.
        QCOMPARE(servcon::import_bmp(42, "<MP>", false).value("error").toString(),
                 QString("Der Kalvoria-Server ist nicht erreichbar."));
    }

    void medications()
    {
        // The replies are handed out in order: the first call succeeds, the second gets the 404.
        server.on("GET", "patients/42/medications").sequence({Reply::json(QJsonObject{{"current", QJsonArray{}}}),
                                                             Reply::error(404, "Not Found")});
        const servcon::ApiReply good = servcon::patient_medications(42, false);
        QVERIFY(good.ok);
        QCOMPARE(server.lastRequest().queryValue("refresh"), QString("false"));
        const servcon::ApiReply missing = servcon::patient_medications(42, true);
        QVERIFY(missing.is_error());
        QCOMPARE(server.lastRequest().queryValue("refresh"), QString("true"));
        QCOMPARE(missing.error(), QString("Der Server kennt die Medikationsübersicht noch nicht (Server-Update nötig)."));
    }

    void tagging_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QJsonObject>("expected");
        QTest::newRow("started") << Reply::json(QJsonObject{{"file_count", 4}}) << QJsonObject{{"file_count", 4}};
        // For a 409 the server's "busy" is dropped in favour of a fixed text; other details, as in
        // the next row, are shown as they come.
        QTest::newRow("running") << Reply::error(409, "busy")
                                 << QJsonObject{{"error", "Es läuft bereits eine KI-Verschlagwortung. Bitte später erneut versuchen."}};
        QTest::newRow("detail") << Reply::error(400, "Kein KI-Server") << QJsonObject{{"error", "Kein KI-Server"}};
        QTest::newRow("no detail") << Reply::text("", 500) << QJsonObject{{"error", "Fehler 500"}};
    }
    void tagging()
    {
        QFETCH(Reply, reply);
        QFETCH(QJsonObject, expected);
        server.on("POST", "ai/batch/start", reply);
        QCOMPARE(servcon::start_patient_tagging(42), expected);
        const auto sent = server.lastRequest();
        // Only the start is compared, since a charset may follow the type.
        QVERIFY(sent.contentType().startsWith("application/x-www-form-urlencoded"));
        QCOMPARE(sent.formValue("mode"), QString("missing"));
        QCOMPARE(sent.formValue("patnum"), QString("42"));
        QCOMPARE(sent.formValue("keep_manual"), QString("true"));
    }

    void progressAndRemoval()
    {
        // Each batch_progress() call uses up one reply, so the order of the two checks below
        // matters.
        server.on("GET", "ai/batch/progress").sequence({Reply::json(QJsonObject{{"running", true}, {"patnum", 42}}),
                                                       Reply::error(500, "x")});
        QCOMPARE(servcon::batch_progress().object().value("running").toBool(), true);
        QVERIFY(!servcon::batch_progress().ok);
        server.on("DELETE", "patients/42/medications/bmp/7", Reply::json(QJsonObject{{"removed", true}}));
        QVERIFY(servcon::remove_bmp(42, 7).ok);
        QCOMPARE(server.lastRequest().method, QString("DELETE"));
    }

    void medText_data()
    {
        QTest::addColumn<QJsonObject>("item");
        QTest::addColumn<QString>("text");
        // The name is already part of the product and is not repeated; strength, form and dosage
        // follow in that order.
        QTest::newRow("product contains name") << QJsonObject{{"name", "Ramipril"}, {"product", "Ramipril-ratiopharm"},
                                                              {"strength", "5 mg"}, {"form", "Tabl."}, {"dosage", "1-0-0"}}
                                               << "Ramipril-ratiopharm 5 mg Tabl. 1-0-0";
        // The product does not contain the name, so the name is added in brackets.
        QTest::newRow("name in brackets") << QJsonObject{{"name", "Metformin"}, {"product", "Glucophage"}}
                                          << "Glucophage (Metformin)";
        // The search for the name in the product ignores case.
        QTest::newRow("other case") << QJsonObject{{"name", "ramipril"}, {"product", "RAMIPRIL 1A"}} << "RAMIPRIL 1A";
        // Empty and null parts are skipped without leaving a double space.
        QTest::newRow("name only, empty parts") << QJsonObject{{"name", "ASS"}, {"strength", ""}, {"form", QJsonValue()},
                                                               {"dosage", "0-1-0"}}
                                                << "ASS 0-1-0";
        QTest::newRow("nothing") << QJsonObject{} << "";
    }
    void medText()
    {
        QFETCH(QJsonObject, item);
        QFETCH(QString, text);
        QCOMPARE(overview::med_text(item), text);
    }

    void wrapLabelGrows()
    {
        WrapLabel label("kurz");
        // The width is fixed first, because the wrapped height depends on it.
        label.setFixedWidth(120);
        label.show();
        const int one_line = label.minimumHeight();
        label.setText(QString("Ein recht langer Text, der in einer schmalen Box auf mehrere Zeilen umbrechen muss.").repeated(2));
        // The long text needs several lines at 120 px, so the minimum height has to grow with
        // setText(), not only on a later resize.
        QVERIFY(label.minimumHeight() > 2 * one_line);
        QCOMPARE(label.minimumHeight(), label.heightForWidth(120));

        // A new entry in a card is as tall as its lines at the width it
        // gets, not as at the size a new widget starts with.
        QWidget box;
        box.setFixedWidth(300);
        auto* layout = new QVBoxLayout(&box);
        auto* entry = new WrapLabel(QString(), &box);
        entry->setTextFormat(Qt::RichText);
        // Set before the layout gives the entry its width, so the height worked out now has to be
        // corrected later.
        entry->setText("<b>Diabetes mellitus Typ 2</b><br>seit 2019, unter Metformin");
        layout->addWidget(entry);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // Tried repeatedly, as the new width and height arrive through the event loop.
        QTRY_COMPARE(entry->minimumHeight(), entry->heightForWidth(entry->width()));
        // The text has two lines; a limit of three leaves room for margins but not for a height
        // kept from a narrower width.
        QVERIFY(entry->height() <= 3 * entry->fontMetrics().lineSpacing());
    }

    // Without colours the card keeps the platform's look and has no style sheet; with them it gets
    // border, rounded corners and tight margins.
    void cardLooks()
    {
        QGroupBox* plain = card(new QLabel("a"), 253);
        QCOMPARE(plain->width(), 253);
        QVERIFY(plain->styleSheet().isEmpty());
        QGroupBox* coloured = card(new QLabel("b"), 250, "#ffffff", "#cccccc");
        QVERIFY(coloured->styleSheet().contains("border: 1px solid #cccccc"));
        QVERIFY(coloured->styleSheet().contains("border-radius: 12px"));
        QCOMPARE(coloured->layout()->contentsMargins(), QMargins(4, 2, 4, 2));
        delete plain;
        delete coloured;
    }
};

// The tests create widgets, so the main function made here has to set up a QApplication.
QTEST_MAIN(TestOverviewApi)
#include "test_overview_api.moc"
