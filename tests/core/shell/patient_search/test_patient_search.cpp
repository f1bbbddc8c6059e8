/*
 * Tests the patient search from the delayed network call up to the toolbar field with its popup,
 * against a fake server in the same process. Text goes in through request() or the line edit, the
 * server records the resulting call, and the answer comes back as a signal or as rows in the
 * popup's list. The server is shared by the tests, so routes, log and configuration are reset
 * before each one, and each one ends by waiting until no search call is running. Much of the
 * checking is about timing: answers that are superseded, cancelled or outlive their search.
 */
#include "core/session/config.h"
#include "core/process/logging.h"
#include "core/shell/patient_search.h"
#include "core/session/secret_store.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a Reply be stored in a QVariant, which the test data table with a Reply column needs.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Long enough for a test to act while a call is still running; shutdownWaitsBounded() also uses it
// as the upper limit for a wait that must give up early.
constexpr int kAnswerDelayMs = 250;

// An undefined patnum leaves the key out of the record, while a null one is stored as null.
QJsonObject hit(const QJsonValue& patnum, const QString& name, const QString& prename = "Eva")
{
    QJsonObject o{{"name", name}, {"prename", prename}, {"birthday", "1970-01-01"}};
    if (!patnum.isUndefined())
        o.insert("patnum", patnum);
    return o;
}

// Returns the patient numbers in row order, so comparing the result checks both the sorting and
// which hits were kept.
QStringList texts(const QListWidget* list)
{
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << hit_patnum(list->item(i));
    return out;
}

} // namespace

class TestPatientSearch : public QObject {
    Q_OBJECT

    FakeServer server;

    // Answers every search after a delay with one hit named after the text.
    void answerSlowly()
    {
        // The captured search text comes back as the hit's name, so a test can tell which request
        // an answer belongs to: a call for "Mue" yields one hit named "Mue" with number 1.
        server.onRegex("GET", "patpaged/(.*)", [](const RecordedRequest& r) {
            return Reply::json(QJsonArray{hit(1, r.captures.value(0))}).withDelay(kAnswerDelayMs);
        });
    }

    // The count comes from a free function, not from a search object, so it still includes calls
    // whose search has been deleted.
    static bool idle() { return running_search_calls() == 0; }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        logging::set_stderr_enabled(false);
    }

    // Runs before each test and each data row. The reset has to come before the address and token
    // are set, and the emptied log lets tests count requests from zero.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
    }

    // A call can go on after its test has returned. Waiting here keeps a late one from reaching
    // the server during the next test and upsetting its request count.
    void cleanup()
    {
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 5000);
    }

    // ---------------------------------------------------------- PatientSearch

    void typingCollapsesIntoNewestText()
    {
        answerSlowly();
        // The second argument is the hit limit sent to the server, the third the delay before a
        // request goes out. The three texts below are requested without returning to the event
        // loop, so no delay can run out between them and one call, for "Mue", remains.
        PatientSearch search(nullptr, 200, 20);
        QSignalSpy spy(&search, &PatientSearch::results);
        for (const char* t : {"M", "Mu", "Mue"})
            search.request(t);
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), QString("Mue"));
        QCOMPARE(spy[0][1].toJsonArray()[0].toObject()["name"].toString(), QString("Mue"));
        QCOMPARE(server.requestCount(), 1);
        QCOMPARE(server.lastRequest().bearerToken(), QString("tok"));
    }

    void supersededAnswerIsDropped()
    {
        answerSlowly();
        PatientSearch search(nullptr, 200, 20);
        QSignalSpy spy(&search, &PatientSearch::results);
        search.request("Mue");
        // The first call must have reached the server before the text changes; otherwise the delay
        // would merge both texts into one request and nothing would be superseded.
        QTRY_COMPARE(server.requestCount(), 1);
        search.request("Muel"); // while the call for "Mue" runs
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), QString("Muel"));
        QTRY_VERIFY(idle());
        // Extra time after the last call has ended, so that a late signal for "Mue" would still be
        // counted. Both calls were made: a newer text discards the old answer but does not undo a
        // request already sent.
        QTest::qWait(50);
        QCOMPARE(spy.size(), 1);
        const QList<RecordedRequest> calls = server.requests();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].path, QString("/patpaged/Mue"));
        QCOMPARE(calls[1].path, QString("/patpaged/Muel"));
    }

    void cancelDropsTheAnswer()
    {
        answerSlowly();
        PatientSearch search(nullptr, 200, 20);
        QSignalSpy spy(&search, &PatientSearch::results);
        search.request("Mue");
        QTRY_COMPARE(server.requestCount(), 1);
        search.cancel();
        QVERIFY(!search.current_text());
        // cancel() clears the current text at once, but the running call is only waited for here.
        // The pause after it would reveal an answer delivered in spite of the cancel.
        QTRY_VERIFY(!search.call_in_flight());
        QTest::qWait(50);
        QCOMPARE(spy.size(), 0);

        // Cancelled before the delay ran out: no call at all.
        search.request("Kra");
        search.cancel();
        QTest::qWait(100);
        QCOMPARE(server.requestCount(), 1);
    }

    void encodingAndQuery_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("rawPath");
        // The text has to stay a single path segment, so a slash inside it becomes %2F and cannot
        // split the path.
        QTest::newRow("slash and blank") << "a/b c" << QByteArray("/patpaged/a%2Fb%20c");
        QTest::newRow("umlaut as UTF-8") << QString::fromUtf8("Müller") << QByteArray("/patpaged/M%C3%BCller");
        QTest::newRow("unreserved kept") << "a-b_c.d~e" << QByteArray("/patpaged/a-b_c.d~e");
        QTest::newRow("query characters") << "x?y&z=1#" << QByteArray("/patpaged/x%3Fy%26z%3D1%23");
        // Dots are kept inside other text, as in the "unreserved kept" row, but a segment of ".."
        // alone would mean the parent directory in a URL and is therefore escaped.
        QTest::newRow("dots only") << ".." << QByteArray("/patpaged/%2E%2E");
    }
    void encodingAndQuery()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, rawPath);
        server.onRegex("GET", "patpaged/.*").reply(Reply::json(QJsonArray{}));
        // The limit of 50 reappears in the expected query as limit=50, and the delay of 0 sends
        // the request without waiting for further typing.
        PatientSearch search(nullptr, 50, 0);
        QSignalSpy spy(&search, &PatientSearch::results);
        search.request(text);
        QTRY_COMPARE(spy.size(), 1);
        QCOMPARE(spy[0][0].toString(), text);
        const RecordedRequest r = server.lastRequest();
        QCOMPARE(r.rawPath, rawPath);
        QCOMPARE(r.rawQuery, QByteArray("skip=0&limit=50"));
    }

    // A failed search is no search without hits: it says why, and the
    // quick search's list shows that line instead of an empty list.
    void failuresAreNoEmptyHits_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QString>("error");
        // The server's own message is passed on for an error status. An object or plain text
        // arrives as a successful reply but is not the expected array, so both rows share one
        // fixed message.
        QTest::newRow("500") << Reply::error(500, "kaputt") << "kaputt";
        QTest::newRow("object") << Reply::json(QJsonObject{{"detail", "x"}}) << "Unerwartete Antwort des Servers.";
        QTest::newRow("not JSON") << Reply::text("<html>") << "Unerwartete Antwort des Servers.";
        QTest::newRow("dropped") << Reply::dropConnection() << "Der Kalvoria-Server ist nicht erreichbar.";
    }
    void failuresAreNoEmptyHits()
    {
        QFETCH(Reply, answer);
        QFETCH(QString, error);
        server.onRegex("GET", "patpaged/.*").reply(answer);
        PatientSearch search(nullptr, 200, 0);
        QSignalSpy hits(&search, &PatientSearch::results);
        QSignalSpy failed(&search, &PatientSearch::failed);
        search.request("Roth");
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed[0][1].toString(), error);
        QCOMPARE(hits.size(), 0);

        // The second half repeats the failure through the toolbar field, which has its own search.
        // The error line has no item flags, so it can be neither selected nor clicked like a hit.
        QWidget window;
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, &field);
        field.setText("Roth");
        QListWidget* list = quick.popup()->list();
        QTRY_COMPARE(list->count(), 1);
        QCOMPARE(list->item(0)->text(), "Suche fehlgeschlagen: " + error);
        QCOMPARE(list->item(0)->flags(), Qt::NoItemFlags);
    }

    void callOutlivesItsSearch()
    {
        answerSlowly();
        // Created with new so that it can be deleted in the middle of a call. The running count
        // stays at 1 afterwards, which shows that the call does not depend on the search object's
        // lifetime.
        auto* search = new PatientSearch(nullptr, 200, 0);
        search->request("Roth");
        QTRY_COMPARE(server.requestCount(), 1);
        QCOMPARE(running_search_calls(), 1);
        delete search;
        QCOMPARE(running_search_calls(), 1);
        QTRY_VERIFY(idle()); // delivered to nobody, then released
    }

    void shutdownWaitsBounded()
    {
        answerSlowly();
        PatientSearch search(nullptr, 200, 0);
        QSignalSpy spy(&search, &PatientSearch::results);
        search.request("Roth");
        QTRY_COMPARE(server.requestCount(), 1);
        QElapsedTimer t;
        t.start();
        // A limit of 20 ms is far below the 250 ms answer delay, so this returns while the call is
        // still running. No result may be signalled afterwards, even though the answer does
        // arrive.
        search.shutdown(20);
        QVERIFY(t.elapsed() < kAnswerDelayMs);
        search.shutdown(3000); // now waits until the call ended
        QVERIFY(!search.current_text());
        QTRY_VERIFY(idle());
        QCOMPARE(spy.size(), 0);
    }

    // ---------------------------------------------------------- hit lists

    void hitListOrderAndFilter()
    {
        QListWidget list;
        list.setSortingEnabled(true);
        list.sortItems(Qt::AscendingOrder);
        const QJsonArray hits{hit(3, "C"), hit(100, "A"), hit(QJsonValue::Null, "Null"), hit(QJsonValue(), "Ohne"),
                              QJsonValue("kein Datensatz"), hit("20", "B")};
        // Sorting is already on when the list is filled, and the rows must follow it. Ascending
        // gives 100, 20, 3, which is not numeric order. Entries with a null number or that are no
        // object are skipped, while a number given as the string "20" is accepted.
        fill_hit_list(&list, hits, &QuickSearch::item_text, QSize(445, 44));
        QCOMPARE(texts(&list), QStringList({"100", "20", "3"}));
        QCOMPARE(list.item(0)->text(), QString::fromUtf8("🔢 100  •  👤 A, Eva"));
        QCOMPARE(list.item(0)->sizeHint(), QSize(445, 44));
        // Filling must leave the list able to repaint.
        QVERIFY(list.updatesEnabled());

        list.sortItems(Qt::DescendingOrder);
        QCOMPARE(texts(&list), QStringList({"3", "20", "100"}));

        // Refilling replaces the items.
        fill_hit_list(&list, QJsonArray{hit(7, "D")}, &patient_name, QSize(10, 10));
        QCOMPARE(texts(&list), QStringList({"7"}));
        QCOMPARE(list.item(0)->text(), QString("D, Eva"));
    }

    // The number is taken from the item's stored data where there is some, even an integer such as
    // 17, and from the visible text otherwise.
    void hitPatnum()
    {
        PatientHitItem own("42", "anything");
        QCOMPARE(hit_patnum(&own), QString("42"));
        QCOMPARE(own.data(Qt::UserRole).toString(), QString("42"));
        QListWidgetItem stored("Text");
        stored.setData(Qt::UserRole, 17);
        QCOMPARE(hit_patnum(&stored), QString("17"));
        QListWidgetItem plain("99");
        QCOMPARE(hit_patnum(&plain), QString("99"));
    }

    void patientName_data()
    {
        QTest::addColumn<QJsonObject>("hit");
        QTest::addColumn<QString>("name");
        QTest::newRow("both") << QJsonObject{{"name", "Roth"}, {"prename", "Ida"}} << "Roth, Ida";
        // A missing or null part becomes empty but the comma and blank stay, so the result is
        // "Roth, " and not "Roth".
        QTest::newRow("no first name") << QJsonObject{{"name", "Roth"}} << "Roth, ";
        QTest::newRow("null name") << QJsonObject{{"name", QJsonValue::Null}, {"prename", "Ida"}} << ", Ida";
    }
    void patientName()
    {
        QFETCH(QJsonObject, hit);
        QFETCH(QString, name);
        QCOMPARE(patient_name(hit), name);
    }

    // ---------------------------------------------------------- toolbar field and popup

    void minimumLength_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("searches");
        // One digit is enough, other text needs two characters, and surrounding blanks do not
        // count: "  M  " is five characters long but is treated as the single letter M.
        QTest::newRow("one digit") << "7" << true;
        QTest::newRow("one letter") << "M" << false;
        QTest::newRow("two letters") << "Mu" << true;
        QTest::newRow("letter with blanks") << "  M  " << false;
        QTest::newRow("digit and letter") << "1a" << true;
        QTest::newRow("blanks") << "   " << false;
    }
    void minimumLength()
    {
        QFETCH(QString, typed);
        QFETCH(bool, searches);
        server.onRegex("GET", "patpaged/.*").reply(Reply::json(QJsonArray{hit(5, "X")}));
        QWidget window;
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, &field);
        field.setText(typed);
        // Checked straight after setText(), without running the event loop: the popup opens when a
        // search is requested, not when its answer arrives.
        QCOMPARE(quick.popup()->isVisible(), searches);
        QCOMPARE(quick.search()->current_text().has_value(), searches);
        if (searches) {
            QTRY_COMPARE(quick.popup()->list()->count(), 1);
            QCOMPARE(server.lastRequest().path, "/patpaged/" + typed.trimmed());
        }
    }

    // The popup grows with its hits, so that a dozen are all in view, and
    // stops at 600 px.
    void popupHeightFollowsHits_data()
    {
        QTest::addColumn<int>("hits");
        QTest::newRow("none") << 0;
        QTest::newRow("three") << 3;
        QTest::newRow("ten") << 10;
        QTest::newRow("forty") << 40;
    }

    void popupHeightFollowsHits()
    {
        QFETCH(int, hits);
        QJsonArray answer;
        for (int i = 0; i < hits; ++i)
            answer.append(hit(100 + i, "Muster"));
        server.onRegex("GET", "patpaged/.*").reply(Reply::json(answer));
        QWidget window;
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, &field);
        field.setText("10");
        QListWidget* list = quick.popup()->list();
        // With no hits expected, the list's count is already right before the answer comes.
        // Waiting for the request and for the call to end keeps that row from passing too early.
        QTRY_VERIFY(server.requestCount() == 1 && idle());
        QTRY_COMPARE(list->count(), hits);
        // Lets pending layout and resize events take effect before heights are measured.
        QCoreApplication::processEvents();
        QVERIFY(quick.popup()->height() <= 600);
        if (hits > 0 && hits <= 10) {
            // Every hit in view: the list needs no scrolling.
            QCOMPARE(list->verticalScrollBar()->maximum(), 0);
            QVERIFY(list->visualItemRect(list->item(hits - 1)).bottom() <= list->viewport()->height());
        }
        if (hits == 40)
            QCOMPARE(quick.popup()->height(), 600);
    }

    void backToOneLetterHidesAndDrops()
    {
        answerSlowly();
        QWidget window;
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, &field);
        field.setText("Mu");
        QVERIFY(quick.popup()->isVisible());
        QTRY_COMPARE(server.requestCount(), 1);
        // Falling below the minimum length hides the popup at once. The call for "Mu" is already
        // at the server and still finishes, so the pause further down gives its answer a chance to
        // show up wrongly in the list.
        field.setText("M");
        QVERIFY(!quick.popup()->isVisible());
        QTRY_VERIFY(idle());
        QTest::qWait(30);
        QCOMPARE(quick.popup()->list()->count(), 0);
    }

    void clickOpensPatientAndClears()
    {
        server.onRegex("GET", "patpaged/.*").reply(Reply::json(QJsonArray{hit(31, "Roth"), hit(4, "Rothe")}));
        QWidget window;
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, &field);
        QSignalSpy chosen(&quick, &QuickSearch::patient_chosen);
        field.setText("Rot");
        // The popup's top left corner lies 5 px below the field's lower left corner, in screen
        // coordinates.
        QCOMPARE(quick.popup()->pos(), field.mapToGlobal(QPoint(0, field.height())) + QPoint(0, 5));
        QTRY_COMPARE(quick.popup()->list()->count(), 2);
        QCOMPARE(texts(quick.popup()->list()), QStringList({"31", "4"}));
        QCOMPARE(quick.popup()->list()->item(0)->font().pointSize(), 12);
        QVERIFY(quick.popup()->list()->item(0)->font().bold());

        quick.popup()->ascending()->click(); // cleared: descending
        QCOMPARE(texts(quick.popup()->list()), QStringList({"4", "31"}));

        QListWidget* list = quick.popup()->list();
        // After the switch to descending, row 1 holds patient 31. The list's signal is emitted
        // directly, so no mouse position has to be worked out.
        Q_EMIT list->itemClicked(list->item(1));
        QTRY_COMPARE(chosen.size(), 1);
        QCOMPARE(chosen[0][0].toString(), QString("31"));
        QVERIFY(field.text().isEmpty());
        QVERIFY(!quick.popup()->isVisible());
    }

    void reattachAfterToolbarRebuild()
    {
        server.onRegex("GET", "patpaged/.*").reply(Reply::json(QJsonArray{}));
        QWidget window;
        auto* old = new QLineEdit(&window);
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, old);
        // From here on the old field must have no effect: typing in it opens nothing and deleting
        // it must do no harm. The single request counted at the end comes from the new field.
        quick.attach(&field);
        old->setText("Roth");
        QVERIFY(!quick.popup()->isVisible());
        delete old;
        field.setText("Roth");
        QVERIFY(quick.popup()->isVisible());
        QTRY_COMPARE(server.requestCount(), 1);
    }

    void answerForOldFieldTextIgnored()
    {
        answerSlowly();
        QWidget window;
        QLineEdit field(&window);
        window.show();
        QuickSearch quick(&window, &field);
        field.setText("Ro");
        // The call for "Ro" is under way before the field changes, so its answer is due first.
        // Were it not ignored, the first row to appear would name "Ro" instead of "Rot".
        QTRY_COMPARE(server.requestCount(), 1);
        field.setText("Rot");
        QTRY_COMPARE(quick.popup()->list()->count(), 1);
        QCOMPARE(quick.popup()->list()->item(0)->text(), QString::fromUtf8("🔢 1  •  👤 Rot, Eva"));
    }
};

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_MAIN(TestPatientSearch)
#include "test_patient_search.moc"
