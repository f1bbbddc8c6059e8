/*
 * Checks how ICD codes are cleaned up, listed and filled in from the catalogue, with a FakeServer
 * answering icd/lookup. Codes enter an IcdCodesWidget by typing, setText() or setEntries(), pass
 * through the same normal form, and show up in entries(), text() and the row texts. Titles and the
 * verified flag come later from a worker, or at once when the caller hands over an answer from
 * read_catalogue(). Tests on the later path therefore poll, or wait for the workers and then run
 * the event loop.
 */
#include "archive/icd/icd_codes_widget.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace quendal;
using namespace quendal::icd;
using quendal::test::FakeServer;
using quendal::test::Reply;

class TestIcdCodesWidget : public QObject {
    Q_OBJECT
    FakeServer server;

    // Stands outside the slots section, so QtTest does not run it as a test. The route gives the
    // same three codes whatever the query asks for; X99.9 is the one the catalogue does not know,
    // with an empty title.
    void catalogue()
    {
        server.resetRoutes();
        servcon::invalidate_cache();
        server.on("GET", "icd/lookup",
                  Reply::json(QJsonObject{{"codes", QJsonObject{
                      {"I10", QJsonObject{{"catalog_available", true}, {"title", "Essentielle Hypertonie"},
                                          {"terminal", true}, {"in_catalog", true}}},
                      {"J06.9", QJsonObject{{"catalog_available", true}, {"title", "Infekt <obere Atemwege>"},
                                            {"terminal", true}, {"in_catalog", true}}},
                      {"X99.9", QJsonObject{{"catalog_available", true}, {"title", ""},
                                            {"terminal", true}, {"in_catalog", false}}}}}}));
    }

private Q_SLOTS:
    // Address and token are set once, as the server runs for the whole class; init() only renews
    // the route and the cache.
    void initTestCase()
    {
        QVERIFY(server.start());
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
    }
    void init() { catalogue(); }

    // The rows cover lower case, blanks, a trailing letter or mark, and a missing point. The point
    // goes in after the third character: E119 becomes E11.9 and M5416 becomes M54.16.
    void normalize_data()
    {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::newRow("suffix g") << "e11.9g" << "E11.9";
        QTest::newRow("blank G") << "E11.9 G" << "E11.9";
        QTest::newRow("no point") << "E119" << "E11.9";
        QTest::newRow("bang") << "J06.9!" << "J06.9";
        QTest::newRow("blanks lower") << " i10 " << "I10";
        QTest::newRow("dash") << "A00-" << "A00";
        QTest::newRow("four digits") << "M5416" << "M54.16";
        QTest::newRow("markers") << "F32.1+*" << "F32.1";
    }
    void normalize()
    {
        QFETCH(QString, in);
        QFETCH(QString, out);
        QCOMPARE(normalize_code(in), out);
    }

    void manualAdd()
    {
        IcdCodesWidget w;
        QSignalSpy changed(&w, &IcdCodesWidget::changed);
        // One input with two codes, a semicolon and a stray word: both codes are taken, "x" is
        // dropped, and changed fires once for the pair.
        w.input()->setText("J06.9; I10 x");
        QTest::keyClick(w.input(), Qt::Key_Return);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(w.text(), QStringLiteral("J06.9, I10"));
        QVERIFY(w.input()->text().isEmpty());
        const QJsonObject first = w.entries().at(0).toObject();
        // What is typed by hand gets full confidence and a fixed reason; the row text "von Hand"
        // below belongs to such an entry.
        QCOMPARE(first.value("konfidenz").toInt(), 100);
        QCOMPARE(first.value("begründung").toString(), QStringLiteral("Manuell eingegeben"));
        // The titles come from the catalogue, read on a worker.
        QTRY_COMPARE(w.entries().at(0).toObject().value("titel").toString(), QStringLiteral("Infekt <obere Atemwege>"));
        QCOMPARE(w.entries().at(0).toObject().value("verified").toBool(), true);
        // Titles are escaped in the rich-text row.
        QVERIFY(w.row_texts().at(0).contains("Infekt &lt;obere Atemwege&gt;"));
        QVERIFY(w.row_texts().at(0).contains("von Hand"));

        // i10 has the normal form I10, which is already listed: no second entry, and the count of
        // changed stays at 1.
        w.input()->setText("i10");
        QTest::keyClick(w.input(), Qt::Key_Return);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(w.entries().size(), 2);
        QCOMPARE(server.requestsTo("GET", "/icd/lookup").size() >= 1, true);
    }

    void setEntries()
    {
        IcdCodesWidget w;
        QSignalSpy changed(&w, &IcdCodesWidget::changed);
        // Five values in, three entries out. The second I10 and the empty code fall away; the bare
        // string and j069 are accepted and normalised.
        w.setEntries(QJsonArray{"I10",
                                QJsonObject{{"code", "j069"}, {"titel", ""}, {"konfidenz", 80},
                                            {"begründung", "Im Dokument genannt"}, {"_x", 1}},
                                QJsonObject{{"code", "I10"}, {"konfidenz", 99}},
                                QJsonObject{{"code", ""}},
                                QJsonObject{{"code", "E11.9"}, {"konfidenz", 0}, {"begründung", "nicht endständig"}}},
                     false);
        // Filling the widget from code is silent; changed is for edits by the user, as in
        // manualAdd() and removeAndSetText().
        QCOMPARE(changed.count(), 0);
        const QJsonArray out = w.entries();
        QCOMPARE(out.size(), 3);
        // Keys with a leading underscore, like the _x passed in above, must not get out through
        // entries().
        for (const QJsonValue& v : out)
            for (const QString& key : v.toObject().keys())
                QVERIFY2(!key.startsWith('_'), qPrintable(key));
        // The first I10 wins: its confidence is the default 50 of a bare string, not the 99 of the
        // later duplicate.
        QCOMPARE(out.at(0).toObject(), (QJsonObject{{"code", "I10"}, {"titel", ""}, {"konfidenz", 50}, {"begründung", ""}}));
        QCOMPARE(out.at(1).toObject().value("code").toString(), QStringLiteral("J06.9"));
        // The origin shown follows from the reason and the confidence: neither given, a reason
        // naming the document, or another reason, which is shown after "KI-Vorschlag". With a
        // confidence of 70 and no reason, failedLookupChangesNothing() expects the percentage
        // there.
        QVERIFY(w.row_texts().at(0).contains("Herkunft unbekannt"));
        QVERIFY(w.row_texts().at(1).contains("aus dem Dokument"));
        QVERIFY(w.row_texts().at(2).contains("KI-Vorschlag · nicht endständig"));
        QCOMPARE(w.row_frames().at(0), QStringLiteral("#ddd"));
    }

    void notInCatalogue()
    {
        IcdCodesWidget w(nullptr, true);
        w.input()->setText("X99.9");
        QTest::keyClick(w.input(), Qt::Key_Return);
        // The frame changes only once the lookup's answer is in, so this poll comes first and the
        // checks below can read directly. The unknown code is marked but stays in the list.
        QTRY_COMPARE(w.row_frames().value(0), QStringLiteral("#c98a20"));
        QVERIFY(w.row_texts().value(0).contains("Titel unbekannt"));
        QVERIFY(w.row_texts().value(0).contains(" · nicht im Katalog"));
        QCOMPARE(w.entries().at(0).toObject().value("verified").toBool(), false);
    }

    void failedLookupChangesNothing()
    {
        server.resetRoutes();
        servcon::invalidate_cache();
        server.on("GET", "icd/lookup", Reply::error(500, "kaputt"));
        IcdCodesWidget w;
        w.setEntries(QJsonArray{QJsonObject{{"code", "I10"}, {"titel", "Alt"}, {"konfidenz", 70}}});
        // Three waits in order: the request has arrived, the worker is done, the answer is
        // delivered. Checked earlier, the old title would still be there simply because nothing
        // had come back yet.
        QVERIFY(server.waitForRequestsTo("GET", "/icd/lookup", 1));
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50); // the answer's delivery
        QCOMPARE(w.entries().at(0).toObject().value("titel").toString(), QStringLiteral("Alt"));
        QCOMPARE(w.row_frames().at(0), QStringLiteral("#ddd"));
        QVERIFY(w.row_texts().at(0).contains("KI-Vorschlag · 70 %"));
    }

    // The sidebar hands the catalogue's answer read with the document: no
    // request. A late answer fills only the codes still shown.
    void catalogueAnswers()
    {
        server.clearLog();
        IcdCodesWidget w;
        const QJsonArray list{QJsonObject{{"code", "i10"}, {"titel", ""}}, "J06.9"};
        // Objects and bare strings both yield a code, already in normal form, so the read asks for
        // I10 and not i10.
        QCOMPARE(IcdCodesWidget::codes_of(list), (QStringList{"I10", "J06.9"}));
        w.setEntries(list, IcdCodesWidget::read_catalogue(IcdCodesWidget::codes_of(list)));
        server.clearLog();
        // An empty answer leaves the title empty, though the call before had one for I10: titles
        // are not carried over from earlier answers.
        w.setEntries(list, IcdCodesWidget::read_catalogue({}));
        QCOMPARE(w.entries().at(0).toObject().value("titel").toString(), QString());
        w.setEntries(list, IcdCodesWidget::read_catalogue(IcdCodesWidget::codes_of(list)));
        // No wait is needed, as the answer was handed over with the entries.
        QCOMPARE(w.entries().at(0).toObject().value("titel").toString(), QStringLiteral("Essentielle Hypertonie"));
        QCOMPARE(server.requestsTo("GET", "/icd/lookup").size(), 1); // only the read asked for, none of the widget

        // The delay of 300 ms leaves time to shorten the list before the answer to the first
        // setText() comes. The answer covers only I10, the code that is removed.
        server.on("GET", "icd/lookup", Reply::json(QJsonObject{{"codes", QJsonObject{
                      {"I10", QJsonObject{{"catalog_available", true}, {"title", "Essentielle Hypertonie"},
                                          {"terminal", true}, {"in_catalog", true}}}}}}).withDelay(300));
        IcdCodesWidget late;
        late.setText("I10, J06.9");
        late.setText("J06.9");
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QTest::qWait(50);
        // The late answer for I10 must not bring the code back.
        QCOMPARE(late.text(), QStringLiteral("J06.9"));
    }

    void removeAndSetText()
    {
        IcdCodesWidget w;
        w.setText("I10, j069");
        QCOMPARE(w.text(), QStringLiteral("I10, J06.9"));
        // Created after setText(), so the count below belongs to the click alone.
        QSignalSpy changed(&w, &IcdCodesWidget::changed);
        auto buttons = w.findChildren<QPushButton*>();
        QPushButton* remove = nullptr;
        // Each row has its own button, and the tooltip with the code tells them apart; the check
        // after the loop keeps a null pointer from being clicked.
        for (QPushButton* b : buttons)
            if (b->toolTip() == QStringLiteral("I10 entfernen"))
                remove = b;
        QVERIFY(remove);
        remove->click();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(w.text(), QStringLiteral("J06.9"));
    }
};

// Supplies main() with the application object widgets need; the .moc include below it is required
// for a Q_OBJECT class in a source file.
QTEST_MAIN(TestIcdCodesWidget)
#include "test_icd_codes_widget.moc"
