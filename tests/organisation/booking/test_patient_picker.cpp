/*
 * Checks the patient search field against a fake server: which requests a text leads to, which
 * rows and which info line come out, and what selected() then returns. A number is looked up by
 * number first and searched as a name only when that answer is empty; other text goes straight to
 * the name search. Tests mostly call run_search() themselves instead of waiting for the typing
 * delay, then wait until searching() is false. init() rebuilds settings, routes and log before
 * each test, so the request lists can be compared exactly.
 */
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "organisation/booking/patient_picker.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

using namespace quendal;
using namespace quendal::booking;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

class TestPatientPicker : public QObject {
    Q_OBJECT

    FakeServer server;

    // Uses the raw path and query, not the decoded ones, because the tests check the
    // percent-encoding. The "?" appears only with a query, so text that leaked into one would be
    // visible.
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
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        // Some tests change the typing delay, and that must not carry over. It has to come before
        // the REQUEST_TIMEOUT override below, which it would otherwise remove.
        clear_interval_overrides();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
        server.resetRoutes();
        server.clearLog();
        // The reply names no patnum, yet the tests expect "1234" in the selection, so the number
        // has to come from the text that was typed.
        server.on("GET", "patientnum/1234", Reply::json(QJsonObject{{"name", "Roth"}, {"prename", "Ida"}, {"dob", "01.02.1970"}}));
        // An empty object means the number is unknown, which sends the picker on to the name
        // search for 9999 below.
        server.on("GET", "patientnum/9999", Reply::json(QJsonObject{}));
        server.on("GET", "pat/9999", Reply::json(QJsonArray{QJsonObject{{"patnum", 9999}, {"name", "Neu"}, {"prename", "Nina"}}}));
        QJsonArray many;
        // Numbers 2000 to 2119, more than the list shows, and without a date of birth.
        for (int i = 0; i < 120; ++i)
            many.append(QJsonObject{{"patnum", 2000 + i}, {"name", "Müller"}, {"prename", QString("Kind %1").arg(i)}});
        server.on("GET", "pat/Müller", Reply::json(many));
        // A bare object instead of an array; it has to count as one hit.
        server.on("GET", "pat/Einzel", Reply::json(QJsonObject{{"patnum", 7}, {"name", "Einzel"}, {"prename", "Eva"}}));
        server.on("GET", "pat/Niemand", Reply::json(QJsonArray{}));
        server.on("GET", "pat/Fehler", Reply::error(500, "kaputt"));
        server.on("GET", "patientnum/5555", Reply::raw("<html>Anmeldung</html>", "text/html"));
        server.on("GET", "pat/Proxy", Reply::raw("<html>Anmeldung</html>", "text/html"));
        server.onRegex("GET", "pat/A & B=1/2").reply(Reply::json(QJsonArray{QJsonObject{{"patnum", 5}, {"name", "A & B"}}}));
    }

    void tooShortSendsNothing()
    {
        // Shortens the typing delay, since this is the test that lets the timer start the search
        // rather than calling run_search().
        set_interval_override("patient_picker.DELAY", 20);
        PatientPicker p;
        p.search()->setText("12");
        auto* timer = p.findChild<QTimer*>("patient_picker.delay");
        QVERIFY(timer && timer->isActive());
        QTRY_COMPARE(p.info()->text(), QString("Mindestens 3 Zeichen eingeben"));
        // Two characters are turned down before any request; the hint comes from the picker alone.
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(p.choice()->count(), 1);
        QCOMPARE(p.choice()->itemText(0), QString("—"));
        p.search()->clear();
        // An empty field is not "too short": the hint goes away instead of being shown again.
        p.run_search();
        QCOMPARE(p.info()->text(), QString());
    }

    void searches_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<int>("rows"); // without "—"
        QTest::addColumn<QString>("info");
        QTest::addColumn<QString>("selected"); // patnum, empty for none
        // A number that is found ends the search; the sent list would show an extra /pat/1234
        // otherwise.
        QTest::newRow("known number: no name search")
            << "1234" << QStringList{"/patientnum/1234"} << 1 << "1 Treffer" << "1234";
        QTest::newRow("unknown number falls back")
            << "9999" << QStringList{"/patientnum/9999", "/pat/9999"} << 1 << "1 Treffer" << "9999";
        // The list is cut to 50 rows while the info line still gives the full 120. Nothing is
        // selected here, whereas the rows with a single hit expect that hit to be selected at
        // once.
        QTest::newRow("120 hits, 50 rows") << "Müller" << QStringList{"/pat/M%C3%BCller"} << 50 << "120 Treffer" << "";
        QTest::newRow("one object") << "Einzel" << QStringList{"/pat/Einzel"} << 1 << "1 Treffer" << "7";
        QTest::newRow("nothing") << "Niemand" << QStringList{"/pat/Niemand"} << 0 << "Kein Patient gefunden" << "";
        // The outer spaces are trimmed, and "&", "=" and "/" are encoded, so the text stays one
        // path segment: the slash becomes %2F and cannot start a new one.
        QTest::newRow("one segment, no query")
            << " A & B=1/2 " << QStringList{"/pat/A%20%26%20B%3D1%2F2"} << 1 << "1 Treffer" << "5";
        QTest::newRow("failure") << "Fehler" << QStringList{"/pat/Fehler"} << 0
                                 << "Suche fehlgeschlagen: kaputt" << "";
        // A proxy's page is no "nobody": the number is not searched as a name.
        QTest::newRow("number read answered by a proxy")
            << "5555" << QStringList{"/patientnum/5555"} << 0 << "Suche fehlgeschlagen: Unerwartete Antwort des Servers." << "";
        QTest::newRow("name search answered by a proxy")
            << "Proxy" << QStringList{"/pat/Proxy"} << 0 << "Suche fehlgeschlagen: Unerwartete Antwort des Servers." << "";
    }

    void searches()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, sent);
        QFETCH(int, rows);
        QFETCH(QString, info);
        QFETCH(QString, selected);
        PatientPicker p;
        p.search()->setText(text);
        p.run_search();
        // Checked before the event loop turns, so the loading text has to be set by run_search()
        // itself.
        QCOMPARE(p.info()->text(), QString("Wird geladen …"));
        QTRY_VERIFY(!p.searching());
        QCOMPARE(paths(), sent);
        // One more than the hits, for the "—" entry in front that stands for no patient.
        QCOMPARE(p.choice()->count(), rows + 1);
        QCOMPARE(p.info()->text(), info);
        QCOMPARE(p.selected().value("patnum").toString(), selected);
    }

    void rowsAndChoice()
    {
        PatientPicker p;
        p.search()->setText("1234");
        p.run_search();
        QTRY_VERIFY(!p.searching());
        QCOMPARE(p.choice()->itemText(1), QString("Roth, Ida (geb. 01.02.1970) – Nr. 1234"));
        QCOMPARE(p.selected(), (QJsonObject{{"patnum", "1234"}, {"label", "Roth, Ida"}}));
        // Row 0 is "—", and choosing it must give an empty object, not one with empty fields.
        p.choice()->setCurrentIndex(0);
        QVERIFY(p.selected().isEmpty());
        p.search()->setText("Müller");
        p.run_search();
        QTRY_VERIFY(!p.searching());
        // Index 2 is the second hit, number 2001, as "—" takes index 0. The missing date of birth
        // leaves its place blank and does not drop the row.
        QCOMPARE(p.choice()->itemText(2), QString("Müller, Kind 1 (geb. ) – Nr. 2001"));
        QVERIFY(p.selected().isEmpty());
        p.choice()->setCurrentIndex(2);
        // The server sends 2001 as a JSON number, for which toString() would give an empty string,
        // so selected() must hold it as text.
        QCOMPARE(p.selected().value("patnum").toString(), QString("2001"));
    }

    // The newest text wins: the hits of a slow search typed over never show,
    // nor does its count or its error.
    void lateSearchIsDropped_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::newRow("hits") << false;
        QTest::newRow("error") << true;
    }
    void lateSearchIsDropped()
    {
        QFETCH(bool, fails);
        const QString slowRoute = "pat/Langsam";
        Reply slow = fails ? Reply::error(500, "kaputt") : Reply::json(QJsonArray{QJsonObject{{"patnum", 1}, {"name", "Langsam"}}});
        // Well below the 2000 ms request time-out, so in the "hits" row the late answer really
        // arrives as a success.
        slow.delayMs = 800;
        server.on("GET", slowRoute, slow);
        set_interval_override("patient_picker.DELAY", 60000); // searches only when asked here
        PatientPicker p;
        QSignalSpy done(&p, &PatientPicker::search_done);
        p.search()->setText("Langsam");
        p.run_search();
        p.search()->setText("Einzel");
        p.run_search();
        // The quick search for "Einzel" finishes first and is the only one that may report; the
        // overtaken one must not emit search_done even when its answer comes.
        QTRY_COMPARE(done.count(), 1);
        QCOMPARE(p.info()->text(), QString("1 Treffer"));
        // Makes sure the slow request did reach the server; otherwise the checks below would pass
        // without a late answer.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestCount(), 2, 5000);
        QTest::qWait(1200); // the slow answer has come by now
        QCOMPARE(done.count(), 1);
        QCOMPARE(p.info()->text(), QString("1 Treffer"));
        QCOMPARE(p.selected().value("patnum").toString(), QString("7"));
        // Typed down below three letters: the running search shows nothing either.
        server.on("GET", slowRoute, slow);
        p.search()->setText("Langsam");
        p.run_search();
        p.search()->setText("La");
        // Sends nothing, but must still make the running search for "Langsam" out of date, or its
        // hit would replace the hint after 800 ms.
        p.run_search();
        QTest::qWait(1200);
        QCOMPARE(p.info()->text(), QString("Mindestens 3 Zeichen eingeben"));
        QCOMPARE(p.choice()->count(), 1);
    }

    void presetPatient()
    {
        PatientPicker p;
        // With neither number nor name there is nothing to preset, and the list keeps its "—".
        p.set_patient("", "");
        QCOMPARE(p.choice()->itemText(0), QString("—"));
        // Leftover text, so that the check below can show set_patient() clearing the info line.
        p.info()->setText("alt");
        // A name without a number replaces "—" as the only row. The "?" is for display only:
        // selected() gives an empty patnum, not "?".
        p.set_patient("", "Roth, Ida");
        QCOMPARE(p.choice()->count(), 1);
        QCOMPARE(p.choice()->itemText(0), QString("Roth, Ida – Nr. ?"));
        QCOMPARE(p.selected(), (QJsonObject{{"patnum", ""}, {"label", "Roth, Ida"}}));
        QCOMPARE(p.info()->text(), QString());
        QCOMPARE(server.requestCount(), 0);
    }
};

QTEST_MAIN(TestPatientPicker)
#include "test_patient_picker.moc"
