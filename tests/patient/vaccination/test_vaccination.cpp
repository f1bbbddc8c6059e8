/*
 * Drives the patient vaccination page and its dialogs against a local fake server and checks both
 * what the widgets show and which requests arrived. For each test a fresh page is built with only
 * the catalogue route registered; the test adds its routes, acts on the page and lets the event
 * loop run until the worker's answer is in. Message boxes and modal dialogs go to hooks installed
 * once for the run, which read shared members of the test class, so a test steers them by
 * assigning those members before it clicks. The clock is fixed, so due dates and defaults can be
 * compared literally. Cleanup takes the page down before it waits for workers and removes the
 * per-test overrides.
 */
#include "core/clock.h"
#include "core/image/image_converter.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/vaccination/vaccination_api.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/patient_container.h"
#include "core/viewer_open.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUrl>
#include <QTest>
#include <QTimer>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// Text that is not a JSON object yields an empty object, so a typing error in a literal shows up
// as missing fields in a later comparison and not as a parse error.
QJsonObject parse(const QString& json)
{
    return QJsonDocument::fromJson(json.toUtf8()).object();
}

// The number is text with leading zeros while the routes below use 123, so every test that opens
// this patient also checks that "00123" is turned into a number for the path and kept as "00123"
// for display.
const QJsonObject kPatient{{"patnum", "00123"}, {"nr", "00123"}, {"name", "Müller"}, {"prename", "Anna"}};

// Five antigens but only two products. MenC belongs to neither product and has a long name, which
// the dialog test uses to check the shortened label.
const char kCatalog[] = R"({"products": [{"name": "Boostrix", "antigens": ["T", "D", "aP"]}, {"name": "Priorix", "antigens": ["M"]}],
  "antigens": [{"code": "T", "name": "Tetanus"}, {"code": "D", "name": "Diphtherie"}, {"code": "aP", "name": "Pertussis"},
               {"code": "M", "name": "Masern"}, {"code": "MenC", "name": "Meningokokken C"}]})";

// Builds the answer the page expects from the server. All four keys are present even when the
// lists are empty, which differs from an answer without "vaccinations". Tests that need "hint",
// "rules_version" or "ai" insert them or parse their own literal.
QJsonObject overview(const QJsonArray& vaccinations, const QJsonArray& scans = {}, const QJsonArray& suggestions = {},
                     int review = 0)
{
    return {{"vaccinations", vaccinations}, {"scans", scans}, {"suggestions", suggestions}, {"review_count", review}};
}

const QJsonObject kEntry = parse(
    R"({"id": 7, "date": "2016-03-14", "product": "Boostrix", "antigens": ["T", "D", "aP"], "antigen_names": ["Tetanus", "Diphtherie", "Pertussis"],
        "batch": "AC37", "doctor": "Praxis", "source": "manuell", "review": false})");
// The status "wartet" counts as pending, so serving this scan keeps the page's poll running, while
// an overview without it ends the poll. Its id 5 is what "scan_id" refers to in the entry tests.
const QJsonObject kWaiting = parse(R"({"id": 5, "status": "wartet", "source": "praxis", "created": "2026-10-05T08:00:00"})");

// Answers dialogs by type; anything unanswered is cancelled.
struct DialogAnswers {
    // Each function receives the open dialog, may fill and accept it, and returns the result code
    // for the caller. An empty function gives Rejected.
    std::function<int(VaccinationDialog*)> entry;
    std::function<int(SuggestionReminderDialog*)> reminder;
    std::function<int(AkteFileDialog*)> akte;
    // Takes each dialog that is none of the three types above, for example the one a registry
    // factory makes for the share request.
    std::function<int(QDialog*)> other;
};

// Replaces the HEIC conversion. It notes the source before deciding, so failed attempts are
// counted too, and writes a tiny target file, so an upload can tell a converted photo from the
// original by name and type.
class FakeConverter : public image::ImageConverter {
public:
    bool succeed = true;
    QStringList sources;
    bool heic_to_jpeg(const QString& source, const QString& target) override
    {
        sources << source;
        if (!succeed)
            return false;
        QFile f(target);
        // "jpeg" is four bytes long; a short write counts as a failed conversion just as an
        // unopened file does.
        return f.open(QIODevice::WriteOnly) && f.write("jpeg") == 4;
    }
};

} // namespace

// The hooks capture this object and read its members at the moment they are called, so assigning
// messages, answer or answers in a test takes effect without installing a hook again.
class TestVaccination : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> messages;
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    DialogAnswers answers;
    // Today is 5 October 2026 for the whole run. Expected values such as the earliest reminder
    // date and the default vaccination date follow from it. The clock is handed over by pointer,
    // so it has to live as long as the test object.
    FixedClock fixed{QDateTime(QDate(2026, 10, 5), QTime(9, 0))};
    std::unique_ptr<PatientVaccinationTabUI> page;
    // Shared by all tests of the run and removed with the test object. Writing the same name again
    // replaces the contents, so tests may reuse names.
    QTemporaryDir files;

    // Serves one overview and the catalogue, then shows the patient's page.
    void open(const QJsonObject& ov)
    {
        // The route has to exist before set_patient, because a visible page starts reading at
        // once.
        server.on("GET", "patients/123/vaccinations", Reply::json(ov));
        page->set_patient(kPatient);
        // A failure here only leaves this helper: it is recorded, but the calling test goes on
        // with its next line.
        QVERIFY(settled());
    }
    // The page's load answered (it reads on a worker).
    bool settled()
    {
        // Waiting has to run the event loop, since the worker's answer is delivered through it.
        // When nothing is loading, as with a hidden page, this returns at once.
        return QTest::qWaitFor([this] { return !page->loading(); }, 10000);
    }
    // The contents include the name, so the bytes received by the server can be matched to one
    // particular file.
    QString file(const QString& name)
    {
        const QString path = files.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("image bytes of " + name.toUtf8());
        return path;
    }
    // The index counts the cards currently shown, so hidden suggestions shift it. It must be in
    // range, because the card is dereferenced. A card that has no button of that object name gives
    // null.
    QPushButton* card_button(int card, const char* name)
    {
        return page->suggestion_cards().value(card)->findChild<QPushButton*>(name);
    }

private Q_SLOTS:
    // Runs once before the first test. The clock, the secret store and the two hooks set here stay
    // for the whole run, unlike the overrides that cleanup takes back.
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // No box appears: the request is recorded and the current value of answer is returned at
        // once. A test asking a yes/no question sets answer beforehand.
        msg::set_hook([this](const msg::Request& r) {
            messages << r;
            return answer;
        });
        // The casts pick the callback by dialog type, and the last line catches the rest. The
        // callback runs while the page's code waits for the dialog, so a click on a page button
        // returns only after the callback has finished.
        dialogs::set_modal_hook([this](QDialog* d) {
            if (auto* v = qobject_cast<VaccinationDialog*>(d))
                return answers.entry ? answers.entry(v) : int(QDialog::Rejected);
            if (auto* s = qobject_cast<SuggestionReminderDialog*>(d))
                return answers.reminder ? answers.reminder(s) : int(QDialog::Rejected);
            if (auto* a = qobject_cast<AkteFileDialog*>(d))
                return answers.akte ? answers.akte(a) : int(QDialog::Rejected);
            return answers.other ? answers.other(d) : int(QDialog::Rejected);
        });
    }

    // Runs before each test, also before each row of a data-driven one. The request log starts
    // empty, which the tests comparing exact request counts rely on, and the page has no patient
    // yet, so it has nothing to read.
    void init()
    {
        // The reset comes first so that the server address and the user set below survive it.
        // Cached answers are dropped as well, or a test could be served one from the test before.
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        // A doctor by default, because the reminder button is enabled only for certain roles;
        // doctorRule replaces the user for its own rows.
        config::set_user(QJsonObject{{"username", "dr"}, {"role", "Arzt"}});
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "vaccines/catalog", Reply::json(parse(kCatalog)));
        messages.clear();
        answer = QMessageBox::Yes;
        answers = {};
        page = std::make_unique<PatientVaccinationTabUI>();
        page->show();
    }

    // Runs after failed tests too, so an early return cannot leave a shortened interval or a
    // handler behind. The page goes first and the workers are awaited next, because a request may
    // still be out when its page is destroyed. File hooks and the viewer's opener are not covered
    // here: the tests that set them take them out themselves.
    void cleanup()
    {
        page.reset();
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        clear_interval_overrides();
        servcon::set_unauthorized_handler(nullptr);
        image::set_converter(nullptr);
    }

    // The wrappers' requests as the server sees them.
    void wrapperRequests()
    {
        // One reply for every method and path, since only the outgoing requests matter here. The
        // wrappers block until they are answered, so lastRequest can be read directly after each
        // call.
        server.onRegex("*", ".*").reply(Reply::json(QJsonObject{{"overview", QJsonObject()}}));
        servcon::vaccinations_travel(123, QDate(2026, 12, 1));
        QCOMPARE(server.lastRequest().path, QString("/patients/123/vaccinations/travel"));
        QCOMPARE(server.lastRequest().queryValue("on"), QString("2026-12-01"));
        // Without a date the query is left out altogether, not sent as an empty "on".
        servcon::vaccinations_travel(123);
        QVERIFY(server.lastRequest().rawQuery.isEmpty());
        servcon::vaccination_scan_retry(5);
        QCOMPARE(server.lastRequest().method, QString("POST"));
        // A POST without data still carries an empty JSON object.
        QCOMPARE(server.lastRequest().body, QByteArray("{}"));
        servcon::vaccination_suggestion_dismiss(123, "a b/c", true);
        // The key is escaped as one path segment: the blank becomes %20 and the slash %2F. An
        // unescaped slash would split the key into two segments. The raw path is compared because
        // the decoded one would hide the difference.
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/patients/123/vaccinations/suggestions/a%20b%2Fc/dismiss"));
        QCOMPARE(server.lastRequest().jsonObject(), QJsonObject({{"restore", true}}));
        servcon::vaccination_scan_delete(5);
        QCOMPARE(server.lastRequest().method, QString("DELETE"));
        QCOMPARE(server.lastRequest().path, QString("/vaccination-scans/5"));
        QCOMPARE(QString(server.lastRequest().header("accept")), QString("application/json"));
    }

    // ---- filling the page

    void entryCells_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("source");
        // Rows for a known date, a date read only as text and no date at all. A time part is cut
        // off (2016-03-14T00:00:00 gives 14.03.2016), and the read text follows the question mark
        // in brackets.
        QTest::newRow("by hand") << R"({"date": "2016-03-14T00:00:00", "source": "manuell"})" << "14.03.2016" << "von Hand";
        QTest::newRow("read text, page") << R"({"date": "", "date_text": "Mai 98", "source": "scan", "page": 2})"
                                         << "? (Mai 98)" << "Bild S. 2";
        QTest::newRow("nothing known") << R"({"date": null, "source": "scan"})" << "?" << "Bild";
        // Only ISO dates count as dates: "14.03.2016" in the date field gives "?". The source
        // "ios" is shown as an image just like "scan", and without a page number no "S." follows.
        QTest::newRow("unreadable date") << R"({"date": "14.03.2016", "source": "ios"})" << "?" << "Bild";
    }
    void entryCells()
    {
        QFETCH(QString, json);
        QFETCH(QString, date);
        QFETCH(QString, source);
        QCOMPARE(vaccination::date_cell(parse(json)), date);
        QCOMPARE(vaccination::source_cell(parse(json)), source);
    }

    // The expected cells are joined with a bar, which none of the texts contains, so one string
    // covers four columns.
    void scanCells_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("cells"); // Von | Stand | Einträge | Hinweis
        QTest::newRow("finished, engine")
            << R"({"source": "praxis", "status": "fertig", "entries": 3, "engine": "lokal"})"
            << "Praxis|ausgewertet|3|gelesen mit eigener KI-Server";
        // Traces the note column: page 1 gives "S. 1: unscharf", the page without a number gives
        // just "leer", the two are joined by a semicolon and the error follows after the dot. The
        // engine "extern" adds nothing, and a missing entry count is shown as 0.
        QTest::newRow("partly, kept pages and error")
            << R"({"source": "ios", "status": "teilweise", "pages_kept": [{"page": 1, "reason": "unscharf"}, {"reason": "leer"}], "error": "Zeitlimit", "engine": "extern"})"
            << "iPhone|teilweise ausgewertet|0|Nicht ausgewertet: S. 1: unscharf; leer · Zeitlimit";
        // A failed scan leaves the count blank although the answer says 2.
        QTest::newRow("error alone") << R"({"source": "patient", "status": "fehler", "entries": 2, "error": "Kein Impfpass erkannt"})"
                                     << "Patient (Link)|Fehler||Kein Impfpass erkannt";
        // Words the page does not know are passed through as they came instead of being dropped,
        // so a newer server value stays visible.
        QTest::newRow("unknown words") << R"({"source": "fax", "status": "neu", "engine": "anderes"})"
                                       << "fax|neu||gelesen mit anderes";
    }
    // Adds the id and creation date common to all rows, then reads the one table row. Column 0 is
    // checked apart, as the date is the same each time.
    void scanCells()
    {
        QFETCH(QString, json);
        QFETCH(QString, cells);
        QJsonObject scan = parse(json);
        scan.insert("id", 9);
        scan.insert("created", "2026-10-01T10:00:00");
        open(overview({}, QJsonArray{scan}));
        QTableWidget* t = page->scan_table();
        QCOMPARE(t->rowCount(), 1);
        QCOMPARE(t->item(0, 0)->text(), QString("01.10.2026"));
        QStringList got;
        for (int c = 1; c < 5; ++c)
            got << t->item(0, c)->text();
        QCOMPARE(got.join('|'), cells);
        QCOMPARE(t->item(0, 4)->toolTip(), t->item(0, 4)->text());
        // Compares two truth values, so it fails both when an error is not red and when another
        // status is.
        QCOMPARE(t->item(0, 1)->foreground().color() == QColor("#c0392b"), scan.value("status") == "fehler");
    }

    // Covers singular and plural (0 and 2 take "Impfungen", 1 takes "Impfung"), the order of the
    // parts and the colour.
    void statusLine_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("colour");
        QTest::newRow("none") << R"({"vaccinations": []})" << "0 Impfungen" << "gray";
        QTest::newRow("one, review") << R"({"vaccinations": [{"id": 1}], "review_count": 2})"
                                     << "1 Impfung · ⚠ 2 zu prüfen (gelb)" << "#b45309";
        // Pending means "wartet" or "laeuft": of the three scans the first two count and "fertig"
        // does not, which gives "2 Bilder". Neither pending scans nor the switched-off evaluation
        // change the gray; entries to review do.
        QTest::newRow("two pending, ai off")
            << R"({"vaccinations": [{"id": 1}, {"id": 2}], "scans": [{"id": 1, "status": "wartet"}, {"id": 2, "status": "laeuft"}, {"id": 3, "status": "fertig"}], "ai": {"mode": "off"}})"
            << "2 Impfungen · 2 Bilder in Auswertung … · Bildauswertung ist auf dem Server abgeschaltet" << "gray";
        QTest::newRow("one pending") << R"({"vaccinations": [], "scans": [{"id": 1, "status": "laeuft"}]})"
                                     << "0 Impfungen · 1 Bild in Auswertung …" << "gray";
    }
    void statusLine()
    {
        QFETCH(QString, json);
        QFETCH(QString, line);
        QFETCH(QString, colour);
        open(parse(json));
        QCOMPARE(page->status_label()->text(), line);
        QVERIFY(page->status_label()->styleSheet().contains(colour));
    }

    // One entry without and one with the review mark, so the tint and the warning sign can be tied
    // to the row that has it.
    void reviewRowsAndRules()
    {
        QJsonObject review = parse(R"({"id": 8, "date": "", "date_text": "1998", "product": "Priorix", "antigen_names": ["Masern", "Mumps"],
                                       "source": "scan", "review": true, "review_reasons": ["Datum unvollständig", "Charge unleserlich"]})");
        QJsonObject ov = overview(QJsonArray{kEntry, review}, {}, {}, 1);
        ov.insert("hint", "Nach STIKO.");
        ov.insert("rules_version", "2025-1");
        open(ov);
        QTableWidget* t = page->vaccination_table();
        QCOMPARE(t->rowCount(), 2);
        QCOMPARE(t->item(0, 0)->text(), QString("14.03.2016"));
        QCOMPARE(t->item(0, 2)->text(), QString("Tetanus, Diphtherie, Pertussis"));
        // The entry's id is kept in the user data of the first column, which links a table row to
        // its entry independently of the row's position.
        QCOMPARE(t->item(0, 0)->data(Qt::UserRole).toInt(), 7);
        QCOMPARE(t->item(1, 0)->text(), QString("⚠ ? (1998)"));
        // All six columns carry the tint and the reasons, so the hint appears wherever the pointer
        // rests in the row.
        for (int c = 0; c < 6; ++c) {
            QCOMPARE(t->item(1, c)->background().color(), QColor("#fff4d6"));
            QCOMPARE(t->item(1, c)->toolTip(), QString("Bitte prüfen: Datum unvollständig; Charge unleserlich"));
        }
        QCOMPARE(page->rules_label()->text(), QString("Nach STIKO. Stand: 2025-1."));
        QCOMPARE(page->empty_suggestions_label()->text(), QString("Zurzeit keine Vorschläge."));
    }

    // Loads successfully first, so the empty table afterwards proves that old rows were removed
    // and not that they were never there. The failed read must not leave the former entries
    // standing beside an error.
    void failedLoadEmptiesAndShowsError()
    {
        open(overview(QJsonArray{kEntry}));
        QCOMPARE(page->vaccination_table()->rowCount(), 1);
        server.on("GET", "patients/123/vaccinations", Reply::error(500, "Datenbank nicht erreichbar"));
        page->load();
        QVERIFY(settled());
        QCOMPARE(page->vaccination_table()->rowCount(), 0);
        QVERIFY(page->overview().isEmpty());
        QCOMPARE(page->status_label()->text(), QString("Datenbank nicht erreichbar"));
        QVERIFY(page->status_label()->styleSheet().contains("#c0392b"));
        QVERIFY(page->add_button()->isEnabled()); // the patient stays
    }

    // Goes through the hidden page, repeated loads, another patient and an invalid number in one
    // run, because the catalogue count only means something across several loads of the same page.
    void loadsOnlyWhileVisibleAndKeepsTheCatalogue()
    {
        page->hide();
        server.on("GET", "patients/123/vaccinations", Reply::json(overview(QJsonArray{kEntry})));
        page->set_patient(kPatient);
        QVERIFY(settled());
        // A hidden page accepts the patient and enables its buttons but sends nothing.
        QCOMPARE(server.requestCount(), 0);
        QVERIFY(page->add_button()->isEnabled());
        page->show();
        page->load();
        QVERIFY(settled());
        QCOMPARE(server.requestsTo("GET", "/vaccines/catalog").size(), 1);
        page->load();
        QVERIFY(settled());
        // What the server answers for 124 does not matter here; only the number of catalogue
        // requests is compared, which must stay at one when the patient changes.
        page->set_patient(QJsonObject{{"patnum", "124"}});
        QVERIFY(settled());
        QCOMPARE(server.requestsTo("GET", "/vaccines/catalog").size(), 1);
        // "12a" is not a number, so the page ends up with no patient at all, with the button off
        // and the status line empty, instead of keeping 124.
        page->set_patient(QJsonObject{{"patnum", "12a"}});
        QVERIFY(!page->patient());
        QVERIFY(!page->add_button()->isEnabled());
        QVERIFY(page->status_label()->text().isEmpty());
    }

    // ---- the poll

    void pollRunsOnlyWhileVisibleWithPendingScans()
    {
        // Set before the page is built anew, because the page from init was created under the
        // normal interval.
        set_interval_override("vaccination.POLL", 60);
        page.reset(new PatientVaccinationTabUI);
        page->show();
        open(overview({}, QJsonArray{kWaiting, kWaiting}));
        QVERIFY(page->poll_running());
        // The first of these requests is the load itself, so at least three polls have followed
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(server.requestsTo("GET", "/patients/123/vaccinations").size() >= 4, 5000);
        page->hide();
        QVERIFY(!page->poll_running());
        QTest::qWait(100); // an answer on its way may still land
        // Counted only after the short wait above, so a request already on its way is included.
        // The longer wait that follows would cover several ticks if the timer were still running.
        const int seen = server.requestsTo("GET", "/patients/123/vaccinations").size();
        QTest::qWait(300);
        QCOMPARE(server.requestsTo("GET", "/patients/123/vaccinations").size(), seen);
        // Showing again resumes; an overview without pending scans ends it.
        page->show();
        QVERIFY(page->poll_running());
        // The next poll reads this overview. It has an entry and no scan, so the row appearing
        // shows that the poll's answer was applied before the poll ended.
        server.on("GET", "patients/123/vaccinations", Reply::json(overview(QJsonArray{kEntry})));
        QTRY_COMPARE(page->vaccination_table()->rowCount(), 1);
        QVERIFY(!page->poll_running());
    }

    // The slow poll covers two rules: only one poll is out at a time, and its answer is dropped
    // when a user action has applied a newer overview in the meantime.
    void delayedPollAnswerNeitherOverlapsNorOverwrites()
    {
        set_interval_override("vaccination.POLL", 40);
        page.reset(new PatientVaccinationTabUI);
        page->show();
        const QJsonObject stale = overview(QJsonArray{kEntry}, QJsonArray{kWaiting});
        // The first answer has a waiting scan and starts the poll; the second is held back and
        // contains an entry. If that late answer were applied, the table would gain a row.
        server.on("GET", "patients/123/vaccinations")
            .sequence({Reply::json(overview({}, QJsonArray{kWaiting})), Reply::json(stale).withDelay(600)});
        page->set_patient(kPatient);
        QVERIFY(settled());
        QTRY_VERIFY(page->poll_in_flight());
        // While the slow read is out the ticks send nothing more.
        QTest::qWait(300);
        // One load and one poll. The wait spans several intervals, so overlapping polls would have
        // raised the count.
        QCOMPARE(server.requestsTo("GET", "/patients/123/vaccinations").size(), 2);
        // A user action applies a newer overview meanwhile.
        QJsonObject newer = overview({}, {}, QJsonArray{parse(R"({"key": "a", "title": "Neu", "kind": "info"})")});
        server.on("POST", "patients/123/vaccinations/suggestions/a/dismiss", Reply::json(newer));
        // The answer to this POST is itself a complete overview, so the page holds a newer state
        // than the one the slow poll is about to deliver.
        page->dismiss(parse(R"({"key": "a"})"), false);
        QTRY_VERIFY_WITH_TIMEOUT(!page->poll_in_flight(), 3000);
        // Checked only after the late answer has arrived; checked earlier, it would hold even if
        // the page did overwrite its overview.
        QCOMPARE(page->overview(), newer);
        QCOMPARE(page->vaccination_table()->rowCount(), 0);
    }

    void pollAnswerOfAnotherPatientIsDropped()
    {
        set_interval_override("vaccination.POLL", 40);
        page.reset(new PatientVaccinationTabUI);
        page->show();
        // The second answer for 123 is late and contains an entry while 124 has none, so a single
        // row in the table would mean that one patient's data is shown under another.
        server.on("GET", "patients/123/vaccinations")
            .sequence({Reply::json(overview({}, QJsonArray{kWaiting})), Reply::json(overview(QJsonArray{kEntry})).withDelay(400)});
        server.on("GET", "patients/124/vaccinations", Reply::json(overview({})));
        page->set_patient(kPatient);
        QVERIFY(settled());
        QTRY_VERIFY(page->poll_in_flight());
        // Here the number comes as a JSON number, elsewhere as text; the page accepts both.
        page->set_patient(QJsonObject{{"patnum", 124}});
        QTRY_VERIFY_WITH_TIMEOUT(!page->poll_in_flight(), 3000);
        QCOMPARE(page->patient(), std::optional<qint64>(124));
        QCOMPARE(page->vaccination_table()->rowCount(), 0);
    }

    // ---- upload

    void uploadAsTheServerDecodesItWithSilentRenewal()
    {
        // Follows one upload through an expired session: the first attempt carries the old token
        // and gets 401, the handler stores a new token, and the same upload is sent again without
        // a message to the user.
        open(overview({}));
        server.addUser("dr", "pw", QJsonObject{{"username", "dr"}});
        config::set_access_token("old-token");
        const QString fresh = server.issueToken("dr");
        int renewals = 0;
        // Storing the token before returning Renewed matters, since the repeated request takes its
        // token from the configuration.
        servcon::set_unauthorized_handler([&] {
            ++renewals;
            config::set_access_token(fresh);
            return servcon::AuthResult::Renewed;
        });
        // The route looks at the token itself, so the first attempt fails and only the repetition
        // gets an overview.
        server.on("POST", "patients/123/vaccinations/scan", [&](const RecordedRequest& r) {
            if (r.bearerToken() != fresh)
                return Reply::error(401, "Not authenticated");
            return Reply::json(QJsonObject{{"overview", overview({}, QJsonArray{kWaiting})}});
        });
        // Files are handed out only if the page asks for several at once; another mode would get
        // an empty list and leave nothing to upload.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& req) {
            return req.mode == dialogs::FileRequest::Mode::OpenMany ? QStringList{file("seite 1.png"), file("pass.PDF")}
                                                                     : QStringList();
        });
        page->add_button()->click();
        // The hook captures local variables, so it is removed as soon as the click has run the
        // selection.
        dialogs::set_file_hook(nullptr);
        QVERIFY(!page->add_button()->isEnabled()); // while the upload is out
        QTRY_VERIFY(page->add_button()->isEnabled());

        const QList<RecordedRequest> sent = server.requestsTo("POST", "/patients/123/vaccinations/scan");
        QCOMPARE(sent.size(), 2);
        QCOMPARE(renewals, 1);
        QCOMPARE(sent.at(0).bearerToken(), QString("old-token"));
        // The repeated request is examined in full, because the multipart body has to be complete
        // again the second time.
        const RecordedRequest& r = sent.at(1);
        QCOMPARE(r.bearerToken(), fresh);
        QVERIFY(r.contentType().startsWith("multipart/form-data"));
        QCOMPARE(r.parts.size(), 3);
        QCOMPARE(r.parts.at(0).name, QString("files"));
        QCOMPARE(r.parts.at(0).filename, QString("seite 1.png"));
        QCOMPARE(r.parts.at(0).contentType, QByteArray("image/png"));
        QCOMPARE(r.parts.at(0).data, QByteArray("image bytes of seite 1.png"));
        QCOMPARE(r.parts.at(1).filename, QString("pass.PDF"));
        // The type follows the suffix regardless of case: "pass.PDF" is sent as application/pdf
        // under its unchanged name.
        QCOMPARE(r.parts.at(1).contentType, QByteArray("application/pdf"));
        QCOMPARE(r.parts.at(2).name, QString("source"));
        // The source is a plain form field. A file name on it would make it look like a third
        // file.
        QVERIFY(!r.parts.at(2).hasFilename);
        QCOMPARE(r.parts.at(2).data, QByteArray("praxis"));
        QVERIFY(messages.isEmpty());
        QCOMPARE(page->scan_table()->item(0, 2)->text(), QString("wartet auf Auswertung"));
    }

    // The kind selects how the upload fails, and status and body apply to the kinds in which the
    // server answers. The error column is only the beginning of the text, as the missing-file
    // message goes on with the path.
    void uploadErrors_data()
    {
        QTest::addColumn<int>("kind"); // 0: reply, 1: time-out, 2: no server, 3: missing file, 4: renewal fails
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // A 404 gets its own explanation in place of the server's "Not Found", whereas the 413
        // below passes the server's detail on. Without a readable detail, the status number is
        // shown.
        QTest::newRow("404") << 0 << 404 << QByteArray(R"({"detail": "Not Found"})")
                             << "Der Server kennt den Impfpass noch nicht. Bitte den Server aktualisieren.";
        QTest::newRow("413 detail") << 0 << 413 << QByteArray(R"({"detail": "Datei zu groß"})") << "Datei zu groß";
        QTest::newRow("500 plain") << 0 << 500 << QByteArray("oops") << "Fehler 500 vom Server.";
        // Success by status alone is not enough: an answer that is not JSON counts as a failed
        // upload.
        QTest::newRow("200 not json") << 0 << 200 << QByteArray("<html>") << "Unerwartete Antwort des Servers.";
        QTest::newRow("time-out") << 1 << 200 << QByteArray("{}") << "Das Hochladen hat zu lange gedauert.";
        QTest::newRow("no server") << 2 << 0 << QByteArray() << "Der Kalvoria-Server ist nicht erreichbar.";
        QTest::newRow("missing file") << 3 << 0 << QByteArray() << "Die Datei konnte nicht gelesen werden: ";
        QTest::newRow("renewal fails") << 4 << 401 << QByteArray("{}") << "Die Sitzung ist abgelaufen. Bitte neu anmelden.";
    }
    void uploadErrors()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        const QJsonObject before = overview(QJsonArray{kEntry});
        open(before);
        Reply reply = Reply::raw(body, "application/json", status);
        if (kind == 1) {
            // The reply is held back far longer than the shortened limit, so the time-out is
            // certain to come first.
            set_interval_override("vaccination.UPLOAD_TIMEOUT", 200);
            reply = reply.withDelay(1500);
        }
        server.on("POST", "patients/123/vaccinations/scan", reply);
        servcon::set_unauthorized_handler([] { return servcon::AuthResult::LoginRequired; });
        // The address changes only after open has loaded the page, so it is just the upload that
        // finds no server.
        if (kind == 2)
            config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        int ticks = 0;
        // Shows that the window stays responsive: the timer can tick only while the event loop
        // runs. More than five ticks at 20 ms means the loop was alive for over 100 ms of the
        // waiting time.
        QTimer probe;
        connect(&probe, &QTimer::timeout, [&ticks] { ++ticks; });
        probe.start(20);
        page->add_files({kind == 3 ? files.filePath("weg.png") : file("a.png")});
        page->add_files({file("a.png")}); // one upload at a time: sends nothing
        QTRY_COMPARE(messages.size(), 1); // from a worker
        if (kind == 1)
            QVERIFY(ticks > 5); // the late answer let the loop run
        QCOMPARE(messages.at(0).title, QString("Impfpass"));
        QVERIFY2(messages.at(0).text.startsWith("Bilder nicht hochgeladen:\n" + error), qPrintable(messages.at(0).text));
        // A failed upload must leave the displayed data as it was.
        QCOMPARE(page->overview(), before);
        // One request although add_files was called twice. The case without a server is left out,
        // as nothing can reach the log there.
        if (kind == 4 || kind <= 1)
            QCOMPARE(server.requestsTo("POST", "/patients/123/vaccinations/scan").size(), 1);
        if (kind == 3)
            QCOMPARE(server.requestsTo("POST", "/patients/123/vaccinations/scan").size(), 0);
    }

    // ---- dropping

    void drop_data()
    {
        QTest::addColumn<QStringList>("names"); // "dir:" marks a folder
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QStringList>("uploaded");
        // The folder has an image suffix on purpose: the name alone must not be enough to accept
        // it.
        QTest::newRow("folder") << QStringList{"dir:Fotos.jpg"} << false << QStringList();
        QTest::newRow("text") << QStringList{"notiz.txt"} << false << QStringList();
        // A mixed drop is accepted as soon as something usable is in it. The text file is left
        // out, the HEIC photo arrives as "IMG_0001.jpg" and the PDF stays as it is.
        QTest::newRow("heic and pdf") << QStringList{"notiz.txt", "IMG_0001.HEIC", "pass.pdf"} << true
                                      << QStringList{"IMG_0001.jpg", "pass.pdf"};
    }
    // Sends the drag and drop events straight to the page. sendEvent returns after the page has
    // handled them, so acceptance can be read immediately, while the upload that a drop starts has
    // to be waited for.
    void drop()
    {
        QFETCH(QStringList, names);
        QFETCH(bool, accepted);
        QFETCH(QStringList, uploaded);
        auto converter = std::make_shared<FakeConverter>();
        image::set_converter(converter);
        open(overview({}));
        server.on("POST", "patients/123/vaccinations/scan", Reply::json(QJsonObject{{"overview", overview({})}}));
        QList<QUrl> urls;
        for (const QString& n : names) {
            if (n.startsWith("dir:")) {
                QDir(files.path()).mkpath(n.mid(4));
                urls << QUrl::fromLocalFile(files.filePath(n.mid(4)));
            } else {
                urls << QUrl::fromLocalFile(file(n));
            }
        }
        urls << QUrl("https://example.invalid/bild.png"); // never a remote file
        QMimeData mime;
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        if (!accepted)
            return;
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &drop);
        QTRY_VERIFY(page->add_button()->isEnabled()); // the upload's answer came
        const QList<RecordedRequest> sent = server.requestsTo("POST", "/patients/123/vaccinations/scan");
        QCOMPARE(sent.size(), 1);
        QStringList got;
        for (const auto& p : sent.at(0).parts)
            if (p.name == "files")
                got << p.filename;
        QCOMPARE(got, uploaded);
        QCOMPARE(sent.at(0).parts.at(0).contentType, QByteArray("image/jpeg"));
        // Only the HEIC file went through the converter; the PDF did not.
        QCOMPARE(converter->sources.size(), 1);
        // A failed conversion uploads the photo as it is.
        converter->succeed = false;
        // New event objects are needed, as the first pair still carries its accepted state.
        QDragEnterEvent enter_again(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &enter_again);
        QDropEvent again(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &again);
        QTRY_COMPARE(server.requestsTo("POST", "/patients/123/vaccinations/scan").size(), 2);
        QCOMPARE(server.requestsTo("POST", "/patients/123/vaccinations/scan").at(1).parts.value(0).filename,
                 QString("IMG_0001.HEIC"));
    }

    // Uses the page as init leaves it, without a patient. A usable image is offered, so the
    // refusal can only come from the missing patient.
    void noPatientNoDropNoDialog()
    {
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(file("a.png"))});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(page.get(), &enter);
        QVERIFY(!enter.isAccepted());
        bool asked = false;
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) {
            asked = true;
            return QStringList();
        });
        // Without arguments this would ask for files. It has to stop before the selection opens,
        // or the user would choose files that belong to nobody.
        page->add_files();
        dialogs::set_file_hook(nullptr);
        QVERIFY(!asked);
        QCOMPARE(server.requestCount(), 0);
    }

    // ---- suggestions

    void suggestionCards()
    {
        // One suggestion for each appearance of a card: overdue, already with a reminder,
        // information only and dismissed.
        const QJsonArray suggestions{
            parse(R"({"key": "td", "title": "Td auffrischen", "kind": "faellig", "status": "ueberfaellig", "due_date": "2026-03-14", "reason": "10 Jahre"})"),
            parse(R"({"key": "flu", "title": "Influenza", "kind": "faellig", "status": "faellig", "due_date": "2026-11-01",
                      "reminder": {"due_date": "2026-11-01", "status": "offen"}})"),
            parse(R"({"key": "info", "title": "Masernschutz", "kind": "info", "status": "geplant", "due_date": "2026-12-01"})"),
            parse(R"({"key": "hidden", "title": "Zoster", "kind": "faellig", "status": "geplant", "due_date": "2027-01-01", "dismissed": true})")};
        open(overview({}, {}, suggestions));
        // Four suggestions but three cards, as the dismissed one is not shown by default.
        QCOMPARE(page->suggestion_cards().size(), 3);
        QFrame* td = page->suggestion_cards().at(0);
        QCOMPARE(td->findChild<QLabel*>("suggestionDue")->text(), QString("überfällig seit 14.03.2026"));
        QVERIFY(td->findChild<QLabel*>("suggestionDue")->styleSheet().contains("#c0392b"));
        QVERIFY(card_button(0, "suggestionReminder")->isEnabled());
        QCOMPARE(card_button(0, "suggestionHide")->text(), QString("Ausblenden"));
        // With a reminder: the green line, no buttons.
        QFrame* flu = page->suggestion_cards().at(1);
        QVERIFY(flu->findChildren<QPushButton*>().isEmpty());
        bool green = false;
        // The reminder line is looked up by its text among all labels of the card.
        for (QLabel* l : flu->findChildren<QLabel*>())
            green |= l->text() == QString("✓ Erinnerung für 01.11.2026 (offen)");
        QVERIFY(green);
        // Information only: no due line, no buttons.
        QFrame* info = page->suggestion_cards().at(2);
        QVERIFY(!info->findChild<QLabel*>("suggestionDue"));
        QVERIFY(info->findChildren<QPushButton*>().isEmpty());
        // Ticking the box adds the dismissed suggestion as the fourth card, whose button now
        // offers to bring it back.
        page->show_hidden_box()->setChecked(true);
        QCOMPARE(page->suggestion_cards().size(), 4);
        QCOMPARE(card_button(3, "suggestionHide")->text(), QString("Wieder zeigen"));
    }

    // The role is compared as a whole word after trimming and without regard to case: " Ärztin "
    // and "ADMIN" pass, while "arzthelfer" does not, although it begins like "Arzt".
    void doctorRule_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("doctor");
        QTest::newRow("MFA") << "MFA" << false;
        QTest::newRow(" Ärztin ") << " Ärztin " << true;
        QTest::newRow("ADMIN") << "ADMIN" << true;
        QTest::newRow("arzthelfer") << "arzthelfer" << false;
    }
    void doctorRule()
    {
        QFETCH(QString, role);
        QFETCH(bool, doctor);
        // The user is set before the overview is loaded, so the card is built under this role.
        config::set_user(QJsonObject{{"username", "u"}, {"role", role}});
        open(overview({}, {}, QJsonArray{parse(R"({"key": "td", "title": "Td", "kind": "faellig", "status": "faellig", "due_date": "2026-12-01"})")}));
        QPushButton* b = card_button(0, "suggestionReminder");
        QCOMPARE(b->isEnabled(), doctor);
        QCOMPARE(b->toolTip(), doctor ? QString() : QString("Impfvorschläge bestätigen dürfen nur Ärztinnen und Ärzte."));
    }

    // Follows a reminder from the button through the dialog to the request. The suggestion was due
    // on 2026-03-14, before the fixed today, and its key contains a slash.
    void reminderFromAnOverdueSuggestion()
    {
        const QJsonObject s = parse(R"({"key": "td/boost", "title": "Td auffrischen", "kind": "faellig", "status": "ueberfaellig", "due_date": "2026-03-14", "reason": "10 Jahre"})");
        open(overview({}, {}, QJsonArray{s}));
        server.on("GET", "patients/123/reminder-consent", Reply::json(QJsonObject{{"consent", false}}));
        const QJsonObject after = overview({}, {}, QJsonArray{});
        // The pattern takes the whole key including its slash, which a route for a single segment
        // would miss.
        server.onRegex("POST", "patients/123/vaccinations/suggestions/(.+)/reminder")
            .reply(Reply::json(QJsonObject{{"overview", after}}));
        // The checks sit in an inner lambda because the test macros leave with a bare return,
        // which a function returning int does not allow. A failed check therefore leaves only the
        // inner lambda, and the dialog is still answered.
        answers.reminder = [](SuggestionReminderDialog* d) {
            // Never before today, also for an overdue suggestion.
            [&] {
                QCOMPARE(d->due_field()->date(), QDate(2026, 10, 5));
                QCOMPARE(d->due_field()->minimumDate(), QDate(2026, 10, 5));
                QVERIFY(d->consent_note());
                QCOMPARE(d->lead_field()->value(), 14);
                QCOMPARE(d->lead_field()->maximum(), 120);
            }();
            // January lies before the field's minimum, so the field holds the date at the minimum;
            // the request below accordingly carries 2026-10-05.
            d->due_field()->setDate(QDate(2026, 1, 1));
            d->target_box()->setCurrentIndex(1);
            return int(QDialog::Accepted);
        };
        card_button(0, "suggestionReminder")->click();
        const QList<RecordedRequest> sent = server.requestsTo("POST", "/patients/123/vaccinations/suggestions/td/boost/reminder");
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).rawPath, QByteArray("/patients/123/vaccinations/suggestions/td%2Fboost/reminder"));
        // The second entry of the target box is sent as "arzt", and 14 is the lead time the dialog
        // started with.
        QCOMPARE(sent.at(0).jsonObject(),
                 parse(R"({"due_date": "2026-10-05", "target": "arzt", "lead_days": 14})"));
        QCOMPARE(page->overview(), after);
    }

    // The counterpart of the test above: consent is given, so the note is absent, and the due date
    // lies in the future, so it is taken over unchanged. The server then refuses, and the
    // suggestion must stay.
    void reminderFailureKeepsTheOverview()
    {
        const QJsonObject s = parse(R"({"key": "td", "title": "Td", "kind": "faellig", "status": "faellig", "due_date": "2027-03-14"})");
        const QJsonObject before = overview({}, {}, QJsonArray{s});
        open(before);
        server.on("GET", "patients/123/reminder-consent", Reply::json(QJsonObject{{"consent", true}}));
        server.on("POST", "patients/123/vaccinations/suggestions/td/reminder",
                  Reply::error(403, "Impfvorschläge bestätigen dürfen nur Ärztinnen und Ärzte."));
        answers.reminder = [](SuggestionReminderDialog* d) {
            [&] {
                QVERIFY(!d->consent_note());
                QCOMPARE(d->due_field()->date(), QDate(2027, 3, 14));
            }();
            return int(QDialog::Accepted);
        };
        card_button(0, "suggestionReminder")->click();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.at(0).text,
                 QString("Erinnerung nicht angelegt:\nImpfvorschläge bestätigen dürfen nur Ärztinnen und Ärzte."));
        QCOMPARE(page->overview(), before);
    }

    // The request succeeds but its answer has no "vaccinations". Taking that for an overview would
    // empty the page, so the old one is kept, without a message.
    void dismissAnswerWithoutVaccinationsKeepsTheOverview()
    {
        const QJsonObject s = parse(R"({"key": "td", "title": "Td", "kind": "faellig", "status": "faellig", "due_date": "2027-03-14"})");
        const QJsonObject before = overview(QJsonArray{kEntry}, {}, QJsonArray{s});
        open(before);
        server.on("POST", "patients/123/vaccinations/suggestions/td/dismiss", Reply::json(QJsonObject{{"ok", true}}));
        card_button(0, "suggestionHide")->click();
        QCOMPARE(server.lastRequest().jsonObject(), QJsonObject({{"restore", false}}));
        QCOMPARE(page->overview(), before);
        QCOMPARE(page->vaccination_table()->rowCount(), 1);
        QVERIFY(messages.isEmpty());
    }

    // ---- the vaccination dialog

    void dialogTicksProductAntigensOnlyWhenNoneTicked()
    {
        // An empty entry means a new vaccination. The dialog is built directly, so neither the
        // page nor the modal hook takes part.
        VaccinationDialog d(nullptr, {}, parse(kCatalog));
        QCOMPARE(d.windowTitle(), QString("Impfung eintragen"));
        QCOMPARE(d.antigen_boxes().size(), 5);
        QCOMPARE(d.antigen_box("MenC")->text(), QString("Meningok. C"));
        QCOMPARE(d.antigen_box("MenC")->toolTip(), QString("Meningokokken C"));
        QCOMPARE(d.product_box()->itemText(0), QString());
        // The product is found although case and blanks differ, and its antigens are ticked
        // because none was ticked before.
        d.product_box()->setCurrentText("  boostrix ");
        QVERIFY(d.antigen_box("T")->isChecked() && d.antigen_box("D")->isChecked() && d.antigen_box("aP")->isChecked());
        QVERIFY(!d.antigen_box("M")->isChecked());
        // With Masern ticked by hand first, choosing a product must not add antigens; the user's
        // own choice wins, and only "M" is sent.
        VaccinationDialog ticked(nullptr, {}, parse(kCatalog));
        ticked.antigen_box("M")->setChecked(true);
        ticked.product_box()->setCurrentText("BOOSTRIX");
        QVERIFY(!ticked.antigen_box("T")->isChecked());
        QJsonObject data = ticked.data();
        QCOMPARE(data.value("antigens").toArray(), QJsonArray({"M"}));
        QCOMPARE(data.value("product").toString(), QString("BOOSTRIX"));
        QCOMPARE(data.value("vaccinated_on").toString(), QString("2026-10-05"));
        // A field left empty is sent as null, not as an empty string.
        QVERIFY(data.value("batch").isNull());
    }

    // Edits an entry whose date could only be read as "Mai 98". The date must stay unknown: the
    // disabled field shows today, and that date must not reach the server.
    void dialogUnknownDateIsSentAsNull()
    {
        const QJsonObject read = parse(R"({"id": 8, "date": "", "date_text": "Mai 98", "product": "Priorix", "antigens": ["M"],
                                           "source": "scan", "review": true, "review_reasons": ["Datum unvollständig"], "batch": " X1 "})");
        open(overview(QJsonArray{read}));
        server.on("PATCH", "vaccinations/8", Reply::json(QJsonObject{{"overview", overview(QJsonArray{read})}}));
        answers.entry = [](VaccinationDialog* d) {
            [&] {
                QCOMPARE(d->windowTitle(), QString("Impfung bearbeiten"));
                QVERIFY(d->unknown_box()->isChecked());
                QVERIFY(!d->date_field()->isEnabled());
                QCOMPARE(d->date_field()->date(), QDate(2026, 10, 5));
                QVERIFY(d->antigen_box("M")->isChecked());
                bool note = false, amber = false;
                for (QLabel* l : d->findChildren<QLabel*>()) {
                    note |= l->text() == QString("gelesen: „Mai 98“");
                    amber |= l->text() == QString("Beim Lesen aufgefallen: Datum unvollständig");
                }
                QVERIFY(note && amber);
                // The dialog's full data: the date is null because the unknown box is ticked, " X1
                // " is trimmed and the empty fields are null.
                QCOMPARE(d->data(), parse(R"({"vaccinated_on": null, "product": "Priorix", "antigens": ["M"], "batch": "X1", "doctor": null, "note": null})"));
            }();
            d->note_field()->setText("nachgetragen");
            // Accepting starts the save on a worker, so the result is settled only once the dialog
            // is no longer busy. Returning before that would report a dialog that had not
            // finished.
            d->accept();
            [&] { QVERIFY(QTest::qWaitFor([d] { return !d->busy(); }, 10000)); }();
            return d->result();
        };
        page->vaccination_table()->selectRow(0);
        page->edit_button()->click();
        // Only what was changed: a colleague's other changes stay.
        const RecordedRequest r = server.requestsTo("PATCH", "/vaccinations/8").value(0);
        // Trimming the batch does not count as a change; the note is the only key in the request.
        QCOMPARE(r.jsonObject(), parse(R"({"note": "nachgetragen"})"));
        QCOMPARE(page->vaccination_table()->currentRow(), 0);
    }

    void dialogRefusesNothingAndFailedCatalogueAllowsTypedProduct()
    {
        // Replaces the route from init before the page loads, so the catalogue is missing from the
        // start.
        server.on("GET", "vaccines/catalog", Reply::error(500, "kaputt"));
        open(overview({}));
        QVERIFY(!page->has_catalog());
        QJsonObject made = kEntry;
        made.insert("id", 42);
        server.on("POST", "patients/123/vaccinations",
                  Reply::json(QJsonObject{{"vaccination", made}, {"overview", overview(QJsonArray{kEntry, made})}}, 201));
        int refused = 0;
        answers.entry = [&](VaccinationDialog* d) {
            [&] {
                QCOMPARE(d->product_box()->count(), 1);
                QVERIFY(d->antigen_boxes().isEmpty());
            }();
            d->accept(); // nothing given: refused, stays open
            // The refusal comes before any request, so its message is already there when accept
            // returns.
            refused = messages.size();
            // Rejected is also the result of a dialog that has not been closed yet, so this shows
            // that accept did not go through.
            [&] { QCOMPARE(d->result(), int(QDialog::Rejected)); }();
            d->product_box()->setCurrentText("Eigenimpfstoff");
            d->accept();
            [&] { QVERIFY(QTest::qWaitFor([d] { return !d->busy(); }, 10000)); }();
            return d->result();
        };
        page->new_button()->click();
        QCOMPARE(refused, 1);
        QCOMPARE(messages.at(0).text, QString("Bitte den Impfstoff oder mindestens eine Krankheit angeben."));
        QCOMPARE(messages.at(0).title, QString("Impfung eintragen"));
        QCOMPARE(server.requestsTo("POST", "/patients/123/vaccinations").size(), 1);
        QCOMPARE(server.requestsTo("POST", "/patients/123/vaccinations").at(0).jsonObject().value("product").toString(),
                 QString("Eigenimpfstoff"));
        // The new entry is selected by its id; the catalogue is asked again on the next load.
        QCOMPARE(page->vaccination_table()->currentRow(), 1);
        // A failed catalogue read is not remembered as an empty catalogue: this load asks again,
        // which makes two requests.
        page->load();
        QVERIFY(settled());
        QCOMPARE(server.requestsTo("GET", "/vaccines/catalog").size(), 2);
    }

    // After a refused save the dialog keeps the typed product, so nothing has to be entered twice.
    // The counter makes sure the callback with these checks really ran.
    void failedCreateKeepsTheDialogOpen()
    {
        open(overview({}));
        server.on("POST", "patients/123/vaccinations", Reply::error(422, "Datum in der Zukunft"));
        int tries = 0;
        answers.entry = [&](VaccinationDialog* d) {
            d->product_box()->setCurrentText("Boostrix");
            d->accept();
            [&] { QVERIFY(QTest::qWaitFor([d] { return !d->busy(); }, 10000)); }();
            ++tries;
            [&] {
                QCOMPARE(d->result(), int(QDialog::Rejected));
                QCOMPARE(d->product_box()->currentText(), QString("Boostrix"));
            }();
            return int(QDialog::Rejected);
        };
        page->new_button()->click();
        QCOMPARE(tries, 1);
        QCOMPARE(messages.value(0).text, QString("Impfung nicht gespeichert:\nDatum in der Zukunft"));
    }

    // Entry 7 has neither a review mark nor a scan; entry 9 has both, and its scan_id 5 leads to
    // the scan that carries the file. Selecting one after the other shows which button depends on
    // what.
    void entryButtonsAndRemoval()
    {
        QJsonObject from_scan = kEntry;
        from_scan.insert("id", 9);
        from_scan.insert("scan_id", 5);
        from_scan.insert("review", true);
        QJsonObject scan = kWaiting;
        scan.insert("file", "123_impfpass.pdf");
        open(overview(QJsonArray{kEntry, from_scan}, QJsonArray{scan}));
        QVERIFY(!page->edit_button()->isEnabled());
        page->vaccination_table()->selectRow(0);
        QVERIFY(page->edit_button()->isEnabled());
        QVERIFY(!page->checked_button()->isEnabled());
        QVERIFY(!page->entry_image_button()->isEnabled());
        page->vaccination_table()->selectRow(1);
        QVERIFY(page->checked_button()->isEnabled());
        QVERIFY(page->entry_image_button()->isEnabled());
        page->scan_table()->selectRow(0);
        QVERIFY(!page->retry_button()->isEnabled()); // still waiting
        QVERIFY(page->scan_image_button()->isEnabled());
        QVERIFY(page->remove_scan_button()->isEnabled());

        server.on("DELETE", "vaccinations/9", Reply::json(QJsonObject{{"overview", overview(QJsonArray{kEntry})}}));
        // First the question is declined, which must send nothing, then it is confirmed. The
        // prompt names the entry by date and product.
        answer = QMessageBox::No;
        page->remove_button()->click();
        QCOMPARE(messages.value(0).text, QString("Impfung „14.03.2016 Boostrix“ entfernen?"));
        QCOMPARE(server.requestsTo("DELETE", "/vaccinations/9").size(), 0);
        answer = QMessageBox::Yes;
        page->remove_button()->click();
        QCOMPARE(server.requestsTo("DELETE", "/vaccinations/9").size(), 1);
        QCOMPARE(page->vaccination_table()->rowCount(), 1);
    }

    // Images open in the viewer through the container's document page, also
    // after the stack has reparented the page.
    void imagesOpenThroughTheContainer()
    {
        QStringList opened;
        viewer::set_opener([&](const viewer::OpenRequest& r) { opened << r.file; });
        server.onRegex("GET", "fileinfo/(.+)", [](const RecordedRequest& r) {
            return Reply::json(QJsonObject{{"file", r.captures.value(0)}, {"client", "Impfpass"}});
        });
        PatientContainerTabUI container;
        // Built with the container as its parent and then moved to another widget, so the page can
        // no longer reach the container through its parents when an image is opened. The holder
        // owns the page and is declared after the container, so it goes first and takes the page
        // with it.
        auto* own = new PatientVaccinationTabUI(&container);
        QWidget holder;
        own->setParent(&holder);
        holder.show();
        QJsonObject from_scan = kEntry;
        from_scan.insert("scan_id", 5);
        QJsonObject scan = parse(R"({"id": 5, "status": "fertig", "entries": 1, "file": "123_impfpass 1.pdf"})");
        server.on("GET", "patients/123/vaccinations", Reply::json(overview(QJsonArray{from_scan}, QJsonArray{scan})));
        own->set_patient(kPatient);
        // settled() watches the fixture's page, so this second page needs a wait of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!own->loading(), 10000);
        own->vaccination_table()->selectRow(0);
        own->entry_image_button()->click();
        own->scan_table()->selectRow(0);
        QVERIFY(own->retry_button()->isEnabled());
        own->scan_image_button()->click();
        QCOMPARE(opened, QStringList({"123_impfpass 1.pdf", "123_impfpass 1.pdf"}));
        // Without a container nothing opens.
        open(overview(QJsonArray{from_scan}, QJsonArray{scan}));
        page->scan_table()->selectRow(0);
        page->scan_image_button()->click();
        QCOMPARE(opened.size(), 2);
        // The opener captures a local list and has to be removed before that list goes out of
        // scope.
        viewer::set_opener(nullptr);
    }

    // ---- from the archive

    void akteDocuments()
    {
        // Five documents with different types, suffixes and dates, listed in an order unlike the
        // expected one.
        const QJsonValue answer = QJsonObject{{"items", QJsonArray{
            parse(R"({"file": "b.PDF", "doc_type": "Arztbrief", "date": "2024-02-01", "desc": "Brief"})"),
            parse(R"({"file": "c.docx", "doc_type": "Impfpass", "date": "2020-01-01"})"),
            parse(R"({"file": "d.jpg", "doc_type": "Impfpass", "date": "2023-05-05", "desc": ""})"),
            parse(R"({"file": "e.tiff", "doc_type": "Sonstiges", "date": "2019-01-01", "desc": "Alt"})"),
            parse(R"({"file": "f.png", "doc_type": "Impfpass", "date": "2021-07-07", "desc": "Seite 2"})")}}};
        const QJsonArray docs = vaccination::akte_documents(answer);
        QStringList order;
        for (const QJsonValue& d : docs)
            order << d.toObject().value("file").toString();
        // The Word file is dropped. Vaccination records come first, oldest first (2021, then
        // 2023), followed by the others, again by date (2019, then 2024).
        QCOMPARE(order, QStringList({"f.png", "d.jpg", "e.tiff", "b.PDF"}));
        // The list may also come under "files", and a bitmap counts as an image.
        QCOMPARE(vaccination::akte_documents(QJsonObject{{"files", QJsonArray{parse(R"({"file": "x.bmp"})")}}}).size(), 1);
        // An empty description is replaced by the file name, and in the next line a missing date
        // simply falls away.
        QCOMPARE(vaccination::akte_line(docs.at(1).toObject()), QString("05.05.2023  Impfpass  d.jpg"));
        QCOMPARE(vaccination::akte_line(parse(R"({"file": "x.pdf", "doc_type": "Scan"})")), QString("Scan  x.pdf"));
        // The record "d.jpg" is passed last and still chosen, so the dialog looks for the type and
        // not for the first row. With no record in the list nothing is preselected, and chosen()
        // is empty.
        AkteFileDialog dialog(nullptr, QJsonArray{docs.at(2), docs.at(3), docs.at(1)});
        QCOMPARE(dialog.chosen().value("file").toString(), QString("d.jpg"));
        AkteFileDialog none(nullptr, QJsonArray{docs.at(2)});
        QVERIFY(none.chosen().isEmpty());
    }

    void fromAkteEvaluatesTheChosenDocument()
    {
        open(overview({}));
        // Here the server answers with a bare array. The record is listed second but must move to
        // row 0, where the dialog preselects it.
        server.on("GET", "patfiles/123", Reply::json(QJsonArray{
            parse(R"({"file": "brief.pdf", "doc_type": "Arztbrief", "date": "2024-02-01"})"),
            parse(R"({"file": "pass.jpg", "doc_type": "Impfpass", "date": "2025-01-01"})")}));
        server.on("POST", "patients/123/vaccinations/scan-from-file",
                  Reply::json(QJsonObject{{"overview", overview({}, QJsonArray{kWaiting})}}));
        answers.akte = [](AkteFileDialog* d) {
            [&] {
                QCOMPARE(d->list()->count(), 2);
                QCOMPARE(d->list()->currentRow(), 0);
            }();
            return int(QDialog::Accepted);
        };
        page->akte_button()->click();
        QCOMPARE(server.lastRequest().path, QString("/patients/123/vaccinations/scan-from-file"));
        QCOMPARE(server.lastRequest().jsonObject(), QJsonObject({{"file", "pass.jpg"}}));
        QCOMPARE(page->scan_table()->rowCount(), 1);

        // A record that could not be read is no record without documents.
        server.on("GET", "patfiles/123", Reply::error(500, "weg"));
        // Without dropping the cache, the list read a moment ago could be used again and the new
        // reply would never be asked for.
        servcon::invalidate_cache();
        page->akte_button()->click();
        QCOMPARE(messages.value(0).text, QString("weg"));
        server.on("GET", "patfiles/123", Reply::json(QJsonArray{}));
        servcon::invalidate_cache();
        page->akte_button()->click();
        QCOMPARE(messages.value(1).text, QString("In der Akte liegen keine PDFs oder Bilder."));
    }

    // ---- asking the patient

    void requestFromPatientOpensTheShareDialog()
    {
        QVariantMap seen;
        // Registers a factory that keeps the arguments it is given and returns a plain dialog,
        // which the modal hook then passes to answers.other.
        Registry::instance().add(Host::Window, keys::window::kDocumentShare,
                                 [&](QWidget* parent, const QVariantMap& args) -> QWidget* {
                                     seen = args;
                                     return new QDialog(parent);
                                 });
        open(overview({}));
        // Forgets the first load, so the single request counted at the end is the one made after
        // the dialog was accepted.
        server.clearLog();
        bool ran = false;
        answers.other = [&](QDialog*) {
            ran = true;
            return int(QDialog::Accepted);
        };
        page->request_button()->click();
        // The factory captures a local variable, so it is removed once the click has returned.
        Registry::instance().clear();
        QVERIFY(ran);
        QCOMPARE(seen.value(keys::arg::kKind).toString(), QString("upload"));
        // The number is passed on as 123, while the label keeps the leading zeros of the patient's
        // "nr".
        QCOMPARE(seen.value(keys::arg::kPatnum).toLongLong(), 123);
        QCOMPARE(seen.value(keys::arg::kLabel).toString(), QString("Müller, Anna (Nr. 00123)"));
        QCOMPARE(seen.value(keys::arg::kPurpose).toString(), QString("impfpass"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("GET", "/patients/123/vaccinations").size(), 1, 10000); // loaded again
    }
};

// Supplies a main function that creates the application object the widgets need and runs the test
// slots. The class with Q_OBJECT is defined in a source file, so its moc output has to be included
// after it.
QTEST_MAIN(TestVaccination)
#include "test_vaccination.moc"
