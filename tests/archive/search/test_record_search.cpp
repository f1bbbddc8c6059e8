/*
 * Checks the record search from its text functions up to its window. The first tests feed JSON to
 * the functions that build status lines, hit labels, highlights, answers and overview entries, and
 * compare the German text or HTML. requests() then checks the paths, queries and bodies that reach
 * the fake server, and the remaining tests run the dialog against that server with scripted
 * answers. Window tests register their route first, fill in a field, start the request and wait
 * for the dialog's signal. A fixed clock serves the whole run, since the default start date and
 * the double-click guard depend on the time.
 */
#include "archive/search/record_search_api.h"
#include "archive/search/record_search_dialog.h"
#include "archive/search/record_search_render.h"
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::record_search;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// A complete, indexed hit. The highlight from 0 to 5 covers "HbA1c" in the snippet. Its date, type
// and client give the label that doubleClickOpensOnce() expects.
QJsonObject document_hit(const QString& file, const QString& type = "Laborbefund")
{
    return {{"kind", "document"}, {"file", file}, {"date", "2024-11-05"}, {"doc_type", type},
            {"client", "Labor Dr. Sommer"}, {"indexed", true},
            {"snippets", QJsonArray{QJsonObject{{"page", 1}, {"text", "HbA1c 7,4 %"}, {"highlights", QJsonArray{QJsonArray{0, 5}}}}}}};
}

// Names the files prefix_0.pdf, prefix_1.pdf and so on, so a test can tell from a list item which
// answer it came from.
QJsonArray hits(int n, const QString& prefix)
{
    QJsonArray a;
    for (int i = 0; i < n; ++i)
        a.append(document_hit(QString("%1_%2.pdf").arg(prefix).arg(i)));
    return a;
}

// Builds one search answer. Without a next id the key is left out altogether, as on the last page;
// with it the dialog can ask for older documents.
QJsonObject page(const QJsonArray& results, qint64 scanned, bool complete, const QJsonValue& next = QJsonValue())
{
    QJsonObject o{{"results", results}, {"scanned", scanned}, {"complete", complete}};
    if (!next.isNull())
        o.insert("next_before_id", next);
    return o;
}

} // namespace

// Lets SearchStatus be a QTest data column. The macro has to stand in the global namespace, which
// is why the anonymous namespace is closed before it and opened again after it.
Q_DECLARE_METATYPE(quendal::record_search::SearchStatus)

namespace {

// The colours the HTML tests are written against: with them a cited source has a badge in #2d8a2d
// and an uncited one in #707070.
const Colors& light()
{
    return colors(false);
}

} // namespace

// The members outlive the single tests. The open callback of each dialog writes into opened, and
// init() empties the list.
class TestRecordSearch : public QObject {
    Q_OBJECT

    FakeServer server;
    // Stands still unless a test moves it. The date decides the expected start of the overview,
    // and doubleClickOpensOnce() advances it by two seconds.
    FixedClock fixed{QDateTime(QDate(2026, 12, 15), QTime(9, 0))};
    // What the dialog asked to open, in order; nothing is really opened.
    QStringList opened; // "file|label"

    // Without a number this opens the archive-wide search, with one the search for that patient.
    // The window has no parent, so the returned pointer owns it, and its callback must not be used
    // after the test object is gone.
    std::unique_ptr<RecordSearchDialog> dialog(const QString& patnum = {})
    {
        auto d = std::make_unique<RecordSearchDialog>(nullptr, patnum, QString(), [this](const QString& f, const QString& l) {
            opened << f + "|" + l;
        });
        d->show();
        return d;
    }

    // Starts a request and waits up to 5 seconds for the answer signal. The spy exists before the
    // call, so even a signal sent at once is counted. The signal also comes for failed requests,
    // so true means answered and not successful.
    static bool answered(RecordSearchDialog* d, void (RecordSearchDialog::*start)())
    {
        QSignalSpy spy(d, &RecordSearchDialog::search_answered);
        (d->*start)();
        return spy.wait(5000);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        // Set before init() touches the configuration for the first time, so the tests work with a
        // store of their own.
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
    }

    void cleanupTestCase()
    {
        // The clock is a member of this object, so the global pointer has to be cleared before the
        // object goes.
        set_clock(nullptr);
    }

    void init()
    {
        // The reset comes first, since it would remove the server address again if it ran after
        // update_config().
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        opened.clear();
    }

    void cleanup()
    {
        // Waits until background requests are over. One that was still running could otherwise
        // show up in the request log of the next test.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
    }

    // ---- tables

    void statusText_data()
    {
        QTest::addColumn<SearchStatus>("status");
        QTest::addColumn<QString>("text");
        // One status object is reused for the rows. Each row keeps its own copy, so resetting s
        // afterwards does not change a row that was already added.
        SearchStatus s;
        s.count = 12;
        s.scanned = 1;
        QTest::newRow("12 hits in one document") << s << "12 Treffer in 1 Dokument.";
        // A cleared status brings back the defaults, so a row shows only the fields set after this
        // line.
        s = {};
        s.scanned = 40;
        s.pending = 2;
        QTest::newRow("none in 40, 2 pending")
            << s << "Keine Treffer in 40 Dokumenten. 2 Dokumente werden gerade noch gelesen und sind noch nicht durchsuchbar.";
        s = {};
        s.count = 50;
        // The total appears because the list was cut: 50 hits are shown and 230 were found. The
        // other rows name the count alone.
        s.total_hits = 230;
        s.scanned = 400;
        s.truncated = true;
        QTest::newRow("truncated") << s << "Die besten 50 von 230 Treffern in 400 Dokumenten.";
        s = {};
        s.count = 3;
        s.scanned = 20;
        s.pending = 1;
        QTest::newRow("pending 1")
            << s << "3 Treffer in 20 Dokumenten. 1 Dokument wird gerade noch gelesen und ist noch nicht durchsuchbar.";
        s = {};
        s.count = 1;
        s.scanned = 5;
        s.waiting_ocr = 1;
        QTest::newRow("waiting_ocr 1") << s
                                       << "1 Treffer in 5 Dokumenten. 1 gescanntes Dokument ist nicht lesbar, weil auf dem "
                                          "Server die Texterkennung (OCR) fehlt.";
        // Not reset here: count 1 and scanned 5 remain from the row before, so the two rows differ
        // only in singular and plural.
        s.waiting_ocr = 4;
        QTest::newRow("waiting_ocr n") << s
                                       << "1 Treffer in 5 Dokumenten. 4 gescannte Dokumente sind nicht lesbar, weil auf dem "
                                          "Server die Texterkennung (OCR) fehlt.";
        s = {};
        s.count = 5;
        s.scanned = 50;
        // Marks a search that has not reached the end. The remark on it comes before the sentence
        // about pending documents.
        s.more = true;
        s.pending = 3;
        QTest::newRow("more and pending")
            << s
            << "5 Treffer in 50 Dokumenten — noch nicht alles durchsucht. 3 Dokumente werden gerade noch gelesen und sind "
               "noch nicht durchsuchbar.";
    }

    void statusText()
    {
        QFETCH(SearchStatus, status);
        QFETCH(QString, text);
        QCOMPARE(status_text(status), text);
    }

    // Ranges are pairs of start and end, the end not included, counted in characters of the raw
    // text. They come from the server, so the rows also cover ranges that are unsorted,
    // overlapping or malformed.
    void highlightRanges_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QJsonArray>("ranges");
        QTest::addColumn<QString>("html");
        // "A" stands in for the colour, as passed by the test function, which keeps the expected
        // HTML short.
        const QString b = "<b style=\"color:A\">";
        QTest::newRow("one") << "Diabetes mellitus" << QJsonArray{QJsonArray{0, 8}} << b + "Diabetes</b> mellitus";
        QTest::newRow("unsorted") << "Diabetes mellitus" << QJsonArray{QJsonArray{9, 17}, QJsonArray{0, 8}}
                                  << b + "Diabetes</b> " + b + "mellitus</b>";
        // The second range starts at 4, inside the first one that ends at 8, so it is dropped as a
        // whole. Nested or broken bold tags cannot come about.
        QTest::newRow("overlapping") << "Diabetes mellitus" << QJsonArray{QJsonArray{0, 8}, QJsonArray{4, 12}}
                                     << b + "Diabetes</b> mellitus";
        // "Diabetes" has 8 characters, so the range ending at 9 is left out and not cut to fit.
        // The valid range beside it still applies.
        QTest::newRow("past the end") << "Diabetes" << QJsonArray{QJsonArray{4, 9}, QJsonArray{0, 2}} << b + "Di</b>abetes";
        QTest::newRow("empty") << "Diabetes" << QJsonArray{QJsonArray{3, 3}, QJsonArray{5, 2}} << "Diabetes";
        // A text as a bound, a single number and a bare number in place of a pair are skipped
        // without an effect on the rest.
        QTest::newRow("not a range") << "Diabetes" << QJsonArray{QJsonArray{"0", 3}, QJsonArray{1}, 7} << "Diabetes";
        // Positions refer to the text before escaping: 2 to 5 is "<b>". Escaping first would shift
        // them, because "<" grows to four characters.
        QTest::newRow("markup in the text") << "a <b>&c" << QJsonArray{QJsonArray{2, 5}}
                                            << "a " + b + "&lt;b&gt;</b>&amp;c";
        // The emoji counts as one character, so "Koloskopie" runs from 2 to 12. QString holds it
        // as two UTF-16 units, where the word would start at 3; the function has to convert.
        QTest::newRow("emoji before") << QString::fromUtf8("😀 Koloskopie <ok>") << QJsonArray{QJsonArray{2, 12}}
                                      << QString::fromUtf8("😀 ") + b + "Koloskopie</b> &lt;ok&gt;";
        // An emoji inside a range moves the ranges after it too: x is 0, the emoji 1, y 2, the
        // space 3 and z 4.
        QTest::newRow("emoji inside") << QString::fromUtf8("x😀y z") << QJsonArray{QJsonArray{1, 3}, QJsonArray{4, 5}}
                                      << "x" + b + QString::fromUtf8("😀y</b> ") + b + "z</b>";
    }

    void highlightRanges()
    {
        QFETCH(QString, text);
        QFETCH(QJsonArray, ranges);
        QFETCH(QString, html);
        QCOMPARE(highlight(text, ranges, "A"), html);
    }

    // The suffix goes into rich text, so names are escaped while the markup of the function itself
    // stays.
    void patientSuffix_data()
    {
        QTest::addColumn<QJsonObject>("hit");
        QTest::addColumn<QString>("suffix");
        QTest::newRow("name") << QJsonObject{{"patnum", 1001}, {"patient", QJsonObject{{"name", "Müller"}, {"prename", "Anna"}}}}
                              << QString::fromUtf8(" — Müller, Anna (Nr. 1001)");
        // The patient number may come as text as well as a number. Without a first name the comma
        // is left out too.
        QTest::newRow("name escaped") << QJsonObject{{"patnum", "7"}, {"patient", QJsonObject{{"name", "<i>O'Neil"}}}}
                                      << QString::fromUtf8(" — &lt;i&gt;O'Neil (Nr. 7)");
        // An empty patient object falls back to the number alone.
        QTest::newRow("number only") << QJsonObject{{"patnum", 1001}, {"patient", QJsonObject()}}
                                     << QString::fromUtf8(" — Patient Nr. 1001");
        // A null number means that the document belongs to no patient yet, and that is said in
        // words.
        QTest::newRow("unassigned") << QJsonObject{{"patnum", QJsonValue()}}
                                    << QString::fromUtf8(" — <i>noch nicht zugeordnet</i>");
    }

    void patientSuffix()
    {
        QFETCH(QJsonObject, hit);
        QFETCH(QString, suffix);
        QCOMPARE(patient_suffix(hit), suffix);
    }

    // The label is plain text, so "&" stays as it is; hit_html() escapes it when it builds the
    // head.
    void hitHead_data()
    {
        QTest::addColumn<QJsonObject>("hit");
        QTest::addColumn<QString>("label");
        // The time of day is dropped from the date, and the client is preferred to the
        // specialization when both are present.
        QTest::newRow("document") << QJsonObject{{"kind", "document"}, {"date", "2024-11-05T10:00:00"}, {"doc_type", "Laborbefund"},
                                                 {"client", "Labor & Co"}, {"specialization", "Labor"}}
                                  << QString::fromUtf8("05.11.2024 · Laborbefund · Labor & Co");
        // A missing type becomes "Dokument", and the specialization takes the place of the missing
        // client.
        QTest::newRow("document without type or client")
            << QJsonObject{{"kind", "document"}, {"date", "2024-11-05"}, {"specialization", "Radiologie"}}
            << QString::fromUtf8("05.11.2024 · Dokument · Radiologie");
        // For a note the title is the label, even when a document type is given.
        QTest::newRow("note") << QJsonObject{{"kind", "note"}, {"date", "2025-01-20"}, {"title", "Rückruf"}, {"doc_type", "x"}}
                              << QString::fromUtf8("20.01.2025 · Rückruf");
        // Without a date the separator goes as well, so the label does not begin with a dot.
        QTest::newRow("no date") << QJsonObject{{"kind", "form"}, {"title", "Anamnese"}} << "Anamnese";
    }

    void hitHead()
    {
        QFETCH(QJsonObject, hit);
        QFETCH(QString, label);
        QCOMPARE(hit_label(hit), label);
    }

    void hitLines()
    {
        // One hit with markup in its type, no patient, no full text yet and two kinds of snippets,
        // so that each part of the HTML can be checked on the same object.
        QJsonObject hit{{"kind", "document"}, {"file", "a.pdf"}, {"date", "2024-11-05"}, {"doc_type", "<Brief>"},
                        {"indexed", false},
                        {"snippets", QJsonArray{QJsonObject{{"page", 2}, {"text", "HbA1c"}, {"highlights", QJsonArray()}},
                                                QJsonObject{{"zone", "meta"}, {"text", "Diabetes"}}}}};
        // The second argument asks for the patient after the head, as the archive-wide search
        // needs it. This hit has no patnum, hence the remark that it is not assigned.
        const QString html = hit_html(hit, true, light());
        QVERIFY(html.startsWith(QString::fromUtf8("<b>05.11.2024 · &lt;Brief&gt;</b> — <i>noch nicht zugeordnet</i>")));
        // A snippet from a page is introduced by its page number, one from the "meta" zone by
        // "Stammdaten".
        QVERIFY(html.contains("S. 2: </span>HbA1c"));
        QVERIFY(html.contains("Stammdaten: </span>Diabetes"));
        QVERIFY(html.contains("Volltext noch nicht gelesen, Treffer nur in den Stammdaten"));
        QVERIFY(!html.contains("<Brief>"));
        // For one patient no patient follows the head.
        QVERIFY(!hit_html(hit, false, light()).contains("zugeordnet"));
        // The same hit with its full text read: the remark on the missing full text must go, which
        // ties it to this field alone.
        hit.insert("indexed", true);
        QVERIFY(!hit_html(hit, true, light()).contains("Volltext"));
        // The tooltip depends on the kind: a document can be opened, a note or voicemail names the
        // tab where it is found.
        QCOMPARE(hit_tooltip(hit), QString("Doppelklick öffnet das Dokument"));
        QCOMPARE(hit_tooltip(QJsonObject{{"kind", "note"}}), QString("Karteieintrag bzw. Notiz: siehe Reiter „Akte“ des Patienten"));
        QCOMPARE(hit_tooltip(QJsonObject{{"kind", "voicemail"}}),
                 QString("Nachricht auf dem Anrufbeantworter: siehe Reiter „Verlauf“ des Patienten"));
    }

    void answerText_data()
    {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<bool>("overview");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("absent");
        // Four entries, one more than are shown, so that the row on the first three can prove the
        // cut.
        const QJsonArray uncited{"a", "b", "c", "d"};
        // Line breaks become paragraphs of their own, and lines with nothing but spaces disappear.
        // Angle brackets in the answer must come out escaped, since the text goes into a rich text
        // view.
        QTest::newRow("lines as paragraphs, escaped")
            << QJsonObject{{"answer", "Zeile <1>\n\n   \nZeile 2"}, {"grounded", true}} << false
            << QStringList{"<p style=\"font-size:14px\">Zeile &lt;1&gt;</p><p style=\"font-size:14px\">Zeile 2</p>"}
            << QStringList{"Quelle", "<1>"};
        // When the whole answer is without a source, the list of single uncited statements adds
        // nothing and is left out.
        QTest::newRow("not grounded hides uncited")
            << QJsonObject{{"answer", "Text"}, {"grounded", false}, {"uncited", uncited}} << false
            << QStringList{"<b>Diese Antwort nennt keine Quelle.</b> Bitte anhand der Textstellen unten prüfen."}
            << QStringList{"Ohne Quellenangabe"};
        // The field "grounded" is missing here, and that must not be read as false: the warning
        // about an answer without a source does not appear.
        QTest::newRow("unverified")
            << QJsonObject{{"answer", "Text"}, {"unverified", QJsonArray{"7,4 %", "142 mg/dl"}}} << false
            << QStringList{"<b>Nicht wörtlich in den genannten Quellen gefunden:</b> 7,4 %, 142 mg/dl. Bitte im Dokument nachsehen."}
            << QStringList{"keine Quelle"};
        // The list stops after three statements, so a long answer does not fill the view with
        // warnings.
        QTest::newRow("uncited, first three")
            << QJsonObject{{"answer", "Text"}, {"grounded", true}, {"uncited", uncited}} << false
            << QStringList{QString::fromUtf8("<b>Ohne Quellenangabe:</b> „a“; „b“; „c“. Diese Aussagen sind nicht belegt.")}
            << QStringList{QString::fromUtf8("„d“")};
        QTest::newRow("uncited without grounded")
            << QJsonObject{{"answer", "Text"}, {"uncited", QJsonArray{"x"}}} << false
            << QStringList{QString::fromUtf8("„x“")} << QStringList{};
        // An unreachable AI server explains both the empty answer and the missing sources, so its
        // message replaces the other two.
        QTest::newRow("ai unavailable")
            << QJsonObject{{"answer", ""}, {"ai_available", false}, {"grounded", false}} << false
            << QStringList{"<b>Der KI-Server ist gerade nicht erreichbar.</b> Die passenden Textstellen stehen unten."}
            << QStringList{"Keine Antwort.", "keine Quelle"};
        // With the AI available an empty answer gets its own text and is not blamed on the server.
        QTest::newRow("no answer") << QJsonObject{{"ai_available", true}} << false << QStringList{"Keine Antwort."}
                                   << QStringList{"erreichbar"};
        // The overview flag changes the wording for an empty answer from "Antwort" to
        // "Zusammenfassung".
        QTest::newRow("no summary") << QJsonObject{} << true << QStringList{"Keine Zusammenfassung."} << QStringList{};
    }

    void answerText()
    {
        QFETCH(QJsonObject, answer);
        QFETCH(bool, overview);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, absent);
        const QString html = answer_html(answer, overview, light());
        // Checks for parts of the HTML and not for the whole, so a row names just what it is
        // about. On failure the full HTML is printed.
        for (const QString& s : shown)
            QVERIFY2(html.contains(s), qPrintable(html));
        for (const QString& s : absent)
            QVERIFY2(!html.contains(s), qPrintable(html));
    }

    void sourcesAndHeading()
    {
        // A cited source gets a bold green badge and its page number, and its excerpt is escaped.
        const QJsonObject cited{{"n", 1}, {"cited", true}, {"page", 2}, {"date", "2024-11-05"}, {"label", "Laborbefund"},
                                {"excerpt", "HbA1c <7>"}, {"kind", "document"}, {"file", "a.pdf"}};
        // A summary speaks for the whole document, so its page is not shown although the field is
        // there. Without an excerpt the "text" field is used.
        const QJsonObject summary{{"n", 2}, {"cited", false}, {"page", 1}, {"is_summary", true}, {"date", "2024-12-12"},
                                  {"label", "Arztbrief"}, {"text", "Hypertonie"}};
        QCOMPARE(source_html(cited, light()),
                 QString::fromUtf8("<b style=\"color:#2d8a2d\">[1]</b> <b>05.11.2024 · Laborbefund, Seite 2</b><br>HbA1c &lt;7&gt;"));
        QCOMPARE(source_html(summary, light()),
                 QString::fromUtf8("<span style=\"color:#707070\">[2]</span> <b>12.12.2024 · Arztbrief</b><br>Hypertonie"));
        // The label for opening a document leaves out the page, unlike the head in the HTML.
        QCOMPARE(source_label(cited), QString::fromUtf8("05.11.2024 · Laborbefund"));
        // Counts the entries with "cited" set: two of these three. If none is cited, the heading
        // says that these are matching passages and makes no claim about the answer.
        QCOMPARE(sources_heading({cited, summary, cited}), QString("Quellen (2 in der Antwort genannt, grün markiert)"));
        QCOMPARE(sources_heading({summary}), QString("Passende Textstellen"));
    }

    void overviewItems()
    {
        // Two sources and three items. The overview lists the items and borrows badge and label
        // from the source that belongs to each, as far as there is one.
        const QJsonObject answer{
            {"sources", QJsonArray{QJsonObject{{"n", 1}, {"cited", true}, {"kind", "document"}, {"file", "a.pdf"},
                                               {"date", "2026-10-01"}, {"label", "Laborbefund"}, {"excerpt", "alt"}},
                                   QJsonObject{{"n", 2}, {"kind", "note"}, {"id", 7}, {"date", "2026-10-02"}, {"label", "Notiz"}}}},
            {"items", QJsonArray{QJsonObject{{"kind", "document"}, {"file", "a.pdf"}, {"date", "2026-10-01"}, {"label", "L"},
                                             {"text", "neu"}},
                                 QJsonObject{{"kind", "note"}, {"id", "7"}, {"date", "2026-10-02"}, {"label", "N"}, {"text", "Notiztext"}},
                                 QJsonObject{{"kind", "record"}, {"id", 7}, {"date", "2026-10-03"}, {"label", "Befund"},
                                             {"text", "Eintrag"}}}}};
        const QList<Entry> entries = overview_entries(answer, light());
        QCOMPARE(entries.size(), 3);
        // Matched by file: the source's badge and head, the item's text.
        QVERIFY(entries[0].html.startsWith("<b style=\"color:#2d8a2d\">[1]</b>"));
        // The item's text "neu" wins over the source's excerpt "alt", while the label in the next
        // check comes from the source and not from the item's "L".
        QVERIFY(entries[0].html.endsWith("<br>neu"));
        QCOMPARE(entries[0].label, QString::fromUtf8("01.10.2026 · Laborbefund"));
        // Matched by id, numbers and texts alike.
        QVERIFY(entries[1].html.contains("[2]"));
        // The source has the id 7 as a number, the item "7" as text; they must still be matched,
        // otherwise the entry would lose its badge.
        QVERIFY(entries[1].html.endsWith("<br>Notiztext"));
        // Same id, other kind: an entry of its own.
        QCOMPARE(entries[2].html, QString::fromUtf8("<b>03.10.2026 · Befund</b><br>Eintrag"));
        QCOMPARE(overview_heading("2026-09-16", 3), QString("Neue Einträge seit dem 16.09.2026 (3)"));
        QCOMPARE(nothing_new("2026-09-16"), QString("Seit dem 16.09.2026 ist nichts Neues in der Akte."));
        QCOMPARE(omitted_hint(5, 12), QString("Die Zusammenfassung berücksichtigt die 5 neuesten von 12 Einträgen."));
    }

    // ---- request functions

    void requests()
    {
        server.on("GET", "search/index/status", Reply::json(QJsonObject{{"searchable", 3}}));
        // One route answers anything below patients/, so the path that was really sent can be read
        // from the request log.
        server.onRegex("*", "patients/.+", [](const RecordedRequest&) { return Reply::json(QJsonObject{{"answer", "x"}}); });
        QVERIFY(servcon::search_index_status("42").ok);
        QCOMPARE(server.lastRequest().queryValue("patnum"), QString("42"));
        QVERIFY(servcon::get_briefing("42", "2026-09-16", true).ok);
        QCOMPARE(server.lastRequest().path, QString("/patients/42/briefing"));
        // The raw query also fixes the order and spelling of the parameters; the next call shows
        // that an empty date leaves "since" out.
        QCOMPARE(server.lastRequest().rawQuery, QByteArray("ai=true&since=2026-09-16"));
        servcon::get_briefing("42", {}, false);
        QCOMPARE(server.lastRequest().rawQuery, QByteArray("ai=false"));
        // A number from outside never reaches another path.
        servcon::ask_record("1/../2", "Wann?");
        // The slashes are encoded, so the odd number stays a single path segment and the request
        // still ends in /ask.
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/patients/1%2F..%2F2/ask"));
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"question", "Wann?"}}));
        server.on("POST", "search/documents", Reply::json(page({}, 0, true)));
        // The patient number is given as text and sent as a JSON number. The empty scope does not
        // appear in the body.
        servcon::search_documents("Diabetes", "42", {}, 50, 77);
        QCOMPARE(server.lastRequest().jsonObject(),
                 (QJsonObject{{"q", "Diabetes"}, {"limit", 50}, {"patnum", 42}, {"before_id", 77}}));
        // Without further arguments the limit is 50, and neither patient nor before_id is sent.
        servcon::search_documents("Diabetes", {}, "inbox");
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"q", "Diabetes"}, {"limit", 50}, {"scope", "inbox"}}));
    }

    // ---- the window against the fake server

    void shortQuerySendsNothing()
    {
        auto d = dialog();
        QCOMPARE(d->windowTitle(), QString("Dokumente durchsuchen"));
        // The archive-wide window has the search tab alone; questions and overview need a patient.
        QCOMPARE(d->tabs()->count(), 1);
        // Blanks around the term do not count, so this is one character and below the minimum of
        // two.
        d->search_field()->setText("  a ");
        d->start_search();
        QCOMPARE(d->status_line()->text(), QString("Bitte einen Suchbegriff mit mindestens zwei Zeichen eingeben."));
        // Gives a request that was sent by mistake time to arrive before the log is checked for
        // being empty.
        QTest::qWait(50);
        QCOMPARE(server.requestCount(), 0);
    }

    void morePagesAppend()
    {
        // Tells the first page from the next by before_id: three hits with more to come, then two
        // that complete the search.
        server.on("POST", "search/documents", [](const RecordedRequest& r) {
            if (r.jsonObject().contains("before_id"))
                return Reply::json(page(hits(2, "b"), 30, true));
            QJsonObject first = page(hits(3, "a"), 50, false, 77);
            first.insert("index", QJsonObject{{"pending", 1}});
            return Reply::json(first);
        });
        auto d = dialog();
        // The second entry of the box limits the search to the inbox, seen as "scope" in the body.
        d->scope_box()->setCurrentIndex(1);
        d->search_field()->setText("Diabetes");
        QVERIFY(answered(d.get(), &RecordSearchDialog::start_search));
        QCOMPARE(d->hit_list()->count(), 3);
        QVERIFY(d->more_button()->isVisible());
        QCOMPARE(d->status_line()->text(),
                 QString("3 Treffer in 50 Dokumenten — noch nicht alles durchsucht. 1 Dokument wird gerade noch gelesen "
                         "und ist noch nicht durchsuchbar."));
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"q", "Diabetes"}, {"limit", 50}, {"scope", "inbox"}}));

        QVERIFY(answered(d.get(), &RecordSearchDialog::search_more));
        // The next page repeats term, limit and scope and adds the id 77 from the previous answer.
        // Without the same scope the list would mix two searches.
        QCOMPARE(server.lastRequest().jsonObject(),
                 (QJsonObject{{"q", "Diabetes"}, {"limit", 50}, {"scope", "inbox"}, {"before_id", 77}}));
        QCOMPARE(d->hit_list()->count(), 5);
        // The new hits stand behind the old ones: items 0 to 2 are a_0 to a_2, so item 4 is b_1.
        QCOMPARE(RecordSearchDialog::item_record(d->hit_list()->item(4)).value("file").toString(), QString("b_1.pdf"));
        QVERIFY(!d->more_button()->isVisible());
        // The counts are added up: 3 + 2 hits and 50 + 30 documents. The remark on pending
        // documents is gone because the last answer does not report any.
        QCOMPARE(d->status_line()->text(), QString("5 Treffer in 80 Dokumenten."));
        QVERIFY(d->search_button()->isEnabled());
    }

    void failureShowsTheServersText()
    {
        server.on("POST", "search/documents", Reply::error(500, "Index kaputt"));
        auto d = dialog("42");
        d->search_field()->setText("Diabetes");
        QVERIFY(answered(d.get(), &RecordSearchDialog::start_search));
        QCOMPARE(d->status_line()->text(), QString("Index kaputt"));
        // The button is enabled again after an error, so the user can repeat the search.
        QVERIFY(d->search_button()->isEnabled());
        // A patient's search sends the number and no scope.
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"q", "Diabetes"}, {"limit", 50}, {"patnum", 42}}));
    }

    void newerSearchWins()
    {
        // The first search is answered after 600 ms and the second at once, so the older answer
        // arrives last.
        server.on("POST", "search/documents", [](const RecordedRequest& r) {
            if (r.jsonObject().value("q") == QLatin1String("erste"))
                return Reply::json(page(hits(4, "old"), 10, true)).withDelay(600);
            return Reply::json(page(hits(1, "new"), 10, true));
        });
        auto d = dialog();
        QSignalSpy spy(d.get(), &RecordSearchDialog::search_answered);
        d->search_field()->setText("erste");
        d->start_search();
        // Makes sure that the first request has reached the server before the second search
        // starts; otherwise there would be no late answer to drop.
        QVERIFY(server.waitForRequests(1));
        d->search_field()->setText("zweite");
        d->start_search();
        QVERIFY(spy.wait(5000));
        // Waits for the slow request as well, and processEvents() then delivers what its worker
        // has queued. Only after that does a single signal prove that the old answer was dropped.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCOMPARE(spy.size(), 1);
        QCOMPARE(d->hit_list()->count(), 1);
        QCOMPARE(RecordSearchDialog::item_record(d->hit_list()->item(0)).value("file").toString(), QString("new_0.pdf"));
    }

    void closingDropsALateAnswer()
    {
        // Both answers take 300 ms, so they are still on their way when the window is closed.
        server.on("POST", "search/documents", Reply::json(page(hits(2, "late"), 10, true)).withDelay(300));
        server.on("POST", "patients/42/ask", Reply::json(QJsonObject{{"answer", "spät"}}).withDelay(300));
        auto d = dialog("42");
        QSignalSpy searched(d.get(), &RecordSearchDialog::search_answered);
        QSignalSpy asked(d.get(), &RecordSearchDialog::ask_answered);
        d->search_field()->setText("Diabetes");
        d->start_search();
        d->question_field()->setText("Wann war die letzte Koloskopie?");
        d->start_ask();
        QVERIFY(server.waitForRequests(2));
        // Closes the window without destroying it: the pointer d still owns it, so its list and
        // answer text can be read below.
        d->close();
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCoreApplication::processEvents();
        QCOMPARE(searched.size(), 0);
        QCOMPARE(asked.size(), 0);
        QCOMPARE(d->hit_list()->count(), 0);
        QVERIFY(!d->ask_answer()->toPlainText().contains("spät"));
    }

    // Return in the search field could start the search by way of the field and again by way of a
    // default button. The log is counted after the workers are idle, so a second request would
    // show.
    void enterStartsOneSearch()
    {
        server.on("POST", "search/documents", Reply::json(page(hits(1, "e"), 1, true)));
        auto d = dialog();
        d->search_field()->setText("Diabetes");
        QSignalSpy spy(d.get(), &RecordSearchDialog::search_answered);
        QTest::keyClick(d->search_field(), Qt::Key_Return);
        QVERIFY(spy.wait(5000));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(server.requestsTo("POST", "/search/documents").size(), 1);
    }

    void doubleClickOpensOnce()
    {
        // A hit without a file, to show that the list holds entries that cannot be opened.
        QJsonObject note{{"kind", "note"}, {"date", "2025-01-20"}, {"title", "Rückruf"}, {"patnum", 42}};
        server.on("POST", "search/documents", Reply::json(page(QJsonArray{document_hit("a.pdf"), note}, 5, true)));
        auto d = dialog();
        d->search_field()->setText("HbA1c");
        QVERIFY(answered(d.get(), &RecordSearchDialog::start_search));
        QListWidget* list = d->hit_list();
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->item(1)->toolTip(), QString("Karteieintrag bzw. Notiz: siehe Reiter „Akte“ des Patienten"));
        // Item positions are relative to the viewport, so the mouse events below go there and not
        // to the list itself.
        const QPoint at = list->visualItemRect(list->item(0)).center();
        // A click followed by a double click is what the list receives from a user. Together they
        // must lead to one call of the open callback.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(opened, QStringList{QString::fromUtf8("a.pdf|05.11.2024 · Laborbefund · Labor Dr. Sommer")});
        // Enter on the same item within the second does nothing; after it, it opens again.
        list->setCurrentItem(list->item(0));
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(opened.size(), 1);
        // The fixed clock does not run on its own, so without this step the guard against opening
        // twice would hold for the rest of the test.
        fixed.advance_secs(2);
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(opened.size(), 2);
        // A note opens nothing.
        const QPoint note_at = list->visualItemRect(list->item(1)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, note_at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, note_at);
        QCOMPARE(opened.size(), 2);
    }

    void itemsFollowTheWidth()
    {
        server.on("POST", "search/documents", Reply::json(page(hits(5, "w"), 5, true)));
        auto d = dialog();
        d->resize(900, 640);
        d->search_field()->setText("HbA1c");
        QVERIFY(answered(d.get(), &RecordSearchDialog::start_search));
        QListWidget* list = d->hit_list();
        // A function and not a stored value, because the width is read again after each resize. It
        // looks at the last item, so each one before it must have been laid out too.
        const auto label_width = [list] { return list->itemWidget(list->item(4))->width(); };
        QCOMPARE(label_width(), list->viewport()->width() - 4);
        d->resize(600, 640);
        // The labels follow the viewport less 4 pixels but do not get narrower than 300. The wait
        // allows for a layout that is brought up to date after the resize.
        QTRY_COMPARE(label_width(), std::max(list->viewport()->width() - 4, 300));
        QVERIFY(label_width() < 600);
        // Wrapped text needs more height when the window gets narrower; an old height would cut
        // off the last lines.
        QCOMPARE(list->item(4)->sizeHint().height(), list->itemWidget(list->item(4))->heightForWidth(label_width()));
    }

    void askShowsSources()
    {
        // The first source is a cited document, the second an uncited note without page or
        // excerpt. Both are listed, but the heading counts one.
        const QJsonArray sources{
            QJsonObject{{"n", 1}, {"cited", true}, {"date", "2024-11-05"}, {"label", "Laborbefund"}, {"page", 1},
                        {"excerpt", "HbA1c 7,4 %"}, {"kind", "document"}, {"file", "a.pdf"}},
            QJsonObject{{"n", 2}, {"cited", false}, {"date", "2024-12-12"}, {"label", "Notiz"}, {"kind", "note"}, {"id", 3}}};
        server.on("POST", "patients/42/ask",
                  Reply::json(QJsonObject{{"answer", "HbA1c 7,4 % [1]"}, {"grounded", true}, {"sources", sources}}));
        auto d = dialog("42");
        QCOMPARE(d->windowTitle(), QString("Akte durchsuchen"));
        QCOMPARE(d->header()->text(), QString("Patient Nr. 42"));
        QCOMPARE(d->tabs()->count(), 3);
        // The notice belongs to the tabs for questions and overview, so it is hidden on the search
        // tab and appears when the tab changes.
        QVERIFY(!d->notice()->isVisible());
        d->tabs()->setCurrentIndex(1);
        QVERIFY(d->notice()->isVisible());
        // Two characters are enough for a search term but too few for a question.
        d->question_field()->setText("HB");
        d->start_ask();
        QCOMPARE(d->ask_answer()->toPlainText(), QString("Bitte eine Frage eingeben."));
        // Expects the wait of 50 ms to run out, which shows that the short question was not sent.
        QVERIFY(!server.waitForRequests(1, 50));

        QSignalSpy spy(d.get(), &RecordSearchDialog::ask_answered);
        d->question_field()->setText("Wie hoch ist der HbA1c?");
        d->start_ask();
        // The button is disabled while the question is on its way, so a second click cannot send
        // it twice.
        QVERIFY(!d->ask_button()->isEnabled());
        QVERIFY(spy.wait(5000));
        QVERIFY(d->ask_button()->isEnabled());
        QCOMPARE(server.lastRequest().jsonObject(), (QJsonObject{{"question", "Wie hoch ist der HbA1c?"}}));
        QCOMPARE(d->ask_answer()->toPlainText(), QString("HbA1c 7,4 % [1]"));
        QVERIFY(d->ask_heading()->isVisible());
        QCOMPARE(d->ask_heading()->text(), QString("Quellen (1 in der Antwort genannt, grün markiert)"));
        QCOMPARE(d->ask_sources()->count(), 2);
        QListWidget* list = d->ask_sources();
        const QPoint at = list->visualItemRect(list->item(0)).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        // Sources open through the same callback as hits, with the label from source_label() and
        // thus without the page.
        QCOMPARE(opened, QStringList{QString::fromUtf8("a.pdf|05.11.2024 · Laborbefund")});

        // The same question now fails. The old sources and their heading must go, or they would
        // seem to belong to the error text.
        server.on("POST", "patients/42/ask", Reply::error(503, "KI-Server nicht erreichbar"));
        d->start_ask();
        QVERIFY(spy.wait(5000));
        QCOMPARE(d->ask_answer()->toPlainText(), QString("KI-Server nicht erreichbar"));
        QCOMPARE(d->ask_sources()->count(), 0);
        QVERIFY(!d->ask_heading()->isVisible());
    }

    void overviewSinceAndItems()
    {
        // One route with two answers: nothing new since 1 December, and two items for other dates.
        // The "since" it returns is the one that was sent.
        server.onRegex("GET", "patients/42/briefing", [](const RecordedRequest& r) {
            if (r.queryValue("since") == QLatin1String("2026-12-01"))
                return Reply::json(QJsonObject{{"since", "2026-12-01"}, {"items", QJsonArray()}});
            return Reply::json(QJsonObject{
                {"answer", "Zwei neue Befunde."}, {"since", r.queryValue("since")}, {"omitted", true},
                {"sources", QJsonArray{QJsonObject{{"n", 1}, {"cited", true}, {"kind", "document"}, {"file", "a.pdf"},
                                                   {"date", "2026-10-01"}, {"label", "Labor"}}}},
                {"items", QJsonArray{QJsonObject{{"kind", "document"}, {"file", "a.pdf"}, {"date", "2026-10-01"}, {"text", "neu"}},
                                     QJsonObject{{"kind", "record"}, {"id", 4}, {"date", "2026-10-02"}, {"label", "Befund"}}}}});
        });
        auto d = dialog("42");
        // The default start is 90 days before the fixed date: 15.12.2026 less 90 days is
        // 16.09.2026. Dates after today cannot be chosen.
        QCOMPARE(d->since_edit()->date(), QDate(2026, 9, 16));
        QCOMPARE(d->since_edit()->maximumDate(), QDate(2026, 12, 15));
        QSignalSpy spy(d.get(), &RecordSearchDialog::briefing_answered);
        d->start_briefing();
        QVERIFY(spy.wait(5000));
        QCOMPARE(server.lastRequest().rawQuery, QByteArray("ai=true&since=2026-09-16"));
        QVERIFY(d->briefing_answer()->toPlainText().contains("Zwei neue Befunde."));
        // The answer has "omitted" set and brings one source for two items, which leads to the
        // hint "1 of 2".
        QVERIFY(d->briefing_answer()->toPlainText().contains(
            "Die Zusammenfassung berücksichtigt die 1 neuesten von 2 Einträgen."));
        QCOMPARE(d->briefing_heading()->text(), QString("Neue Einträge seit dem 16.09.2026 (2)"));
        QCOMPARE(d->briefing_list()->count(), 2);
        // isHidden() asks about the list itself. isVisible() would also depend on its tab, which
        // this test does not bring to the front.
        QVERIFY(!d->briefing_list()->isHidden());

        d->since_edit()->setDate(QDate(2026, 12, 1));
        d->start_briefing();
        QVERIFY(spy.wait(5000));
        QCOMPARE(d->briefing_answer()->toPlainText(), QString("Seit dem 01.12.2026 ist nichts Neues in der Akte."));
        // The two items of the first answer must not stay on view under the text that nothing is
        // new.
        QVERIFY(d->briefing_list()->isHidden());
        QVERIFY(d->briefing_button()->isEnabled());
    }

    void oneWindowPerOwner()
    {
        QWidget owner;
        // A QPointer turns null when its window is deleted, which is how the test sees that a
        // window is really gone and not merely closed.
        QPointer<RecordSearchDialog> first = show_record_search(&owner, "42", "Muster, Erika (Nr. 42)");
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->parentWidget(), &owner);
        QCOMPARE(first->header()->text(), QString("Muster, Erika (Nr. 42)"));
        // The same owner and the same patient bring back the open window, even though no header
        // text is given this time.
        QCOMPARE(show_record_search(&owner, "42"), first.data());

        QPointer<RecordSearchDialog> other = show_record_search(&owner, "43");
        QVERIFY(other != first);
        // Another patient replaces the window of this owner. The old one may be deleted a little
        // later, through the event loop, so the check waits.
        QTRY_VERIFY(first.isNull());
        // The archive-wide search counts as a different target than a patient and replaces the
        // window in the same way.
        QPointer<RecordSearchDialog> archive = show_record_search(&owner);
        QVERIFY(archive != other);
        QCOMPARE(archive->tabs()->count(), 1);
        QTRY_VERIFY(other.isNull());
        // Another owner has a window of its own; a closed one is made anew.
        QWidget second;
        QVERIFY(show_record_search(&second) != archive);
        // Closing a window made by show_record_search() deletes it, in contrast to the dialogs
        // that a test owns itself. The next call must notice this and build a new one.
        archive->close();
        QTRY_VERIFY(archive.isNull());
        QVERIFY(show_record_search(&owner) != nullptr);
    }
};

// Supplies main() with a QApplication for the widget tests. The include after it brings in the moc
// code for the class above, which is defined in a source file and not in a header.
QTEST_MAIN(TestRecordSearch)
#include "test_record_search.moc"
