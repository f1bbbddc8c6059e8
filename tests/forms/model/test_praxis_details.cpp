/*
 * Checks how the practice's details are fetched, cached and put into form texts. The fill tests
 * pass a fixed set of details to praxis_fill and praxis_fill_field and need no server. The cache
 * tests let praxis_values ask a fake server, move a fixed clock across the five-minute limit and
 * count the requests that arrived. Clock, cache, configuration and server are shared by the tests,
 * so init() puts all but the clock back before each one; the clock only moves forward, and the
 * tests rely on steps, not on the time of day.
 */
#include "core/clock.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "forms/model/praxis_details.h"
#include "tests/support/fakeserver.h"

#include <QJsonArray>
#include <QTest>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a Reply be a column of test data, as in failuresAreCachedToo.
Q_DECLARE_METATYPE(quendal::test::Reply)

class TestPraxisDetails : public QObject {
    Q_OBJECT

    FakeServer server;
    FixedClock fixed{QDateTime(QDate(2024, 3, 4), QTime(9, 0))};
    // One entry for each kind of value that matters to a section: text, empty text, numbers, true,
    // false, null, and empty or filled containers.
    const QJsonObject details{{"praxis_name", "Praxis Dr. Weber"},
                              {"telefon", "0621 123"},
                              {"fax", ""},
                              {"zahl", 123},
                              {"null_wert", 0},
                              {"offen", true},
                              {"zu", false},
                              {"nichts", QJsonValue()},
                              {"liste", QJsonArray()},
                              {"voll", QJsonArray{1}},
                              {"leer_obj", QJsonObject()}};

    // Counts only since clearLog() in init(), so each test starts at 0.
    int hits() const { return server.requestsTo("GET", "/forms/praxis-angaben").size(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // The clock is handed over as a pointer to a member, so cleanupTestCase() takes it out
        // again before this object goes.
        set_clock(&fixed);
    }
    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        // Without this an answer cached by one test would still be valid in the next, as the clock
        // may not have moved in between.
        reset_praxis_values();
    }

    void fill_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("filled");
        QTest::newRow("variable") << "Willkommen in der {{praxis_name}}." << "Willkommen in der Praxis Dr. Weber.";
        QTest::newRow("blanks in braces") << "{{ praxis_name }}" << "Praxis Dr. Weber";
        // An unknown name stays readable in the text instead of turning into a gap.
        QTest::newRow("unknown variable kept") << "Tel. {{handy}}" << "Tel. {{handy}}";
        // As a variable 0 is printed; as the condition of a section, further down, it counts as
        // false.
        QTest::newRow("number as text") << "{{zahl}} / {{null_wert}}" << "123 / 0";
        QTest::newRow("false and null empty") << "[{{zu}}|{{nichts}}]" << "[|]";
        QTest::newRow("true as json text") << "{{offen}}" << "true";
        QTest::newRow("# over name kept, variable filled")
            << "{{#praxis_name}}Bei {{praxis_name}}{{/praxis_name}}" << "Bei Praxis Dr. Weber";
        QTest::newRow("^ over missing name kept") << "{{^handy}}kein Handy{{/handy}}" << "kein Handy";
        // A missing name is false for a section, although the same name as a variable would be
        // left standing.
        QTest::newRow("# over missing name removed") << "a{{#handy}}x{{/handy}}b" << "ab";
        QTest::newRow("# over true") << "{{#offen}}ja{{/offen}}" << "ja";
        QTest::newRow("# over false") << "{{#zu}}ja{{/zu}}-" << "-";
        QTest::newRow("# over 0") << "{{#null_wert}}ja{{/null_wert}}-" << "-";
        QTest::newRow("# over empty text") << "{{#fax}}Fax: {{fax}}{{/fax}}-" << "-";
        QTest::newRow("# over []") << "{{#liste}}ja{{/liste}}-" << "-";
        QTest::newRow("# over [1]") << "{{#voll}}ja{{/voll}}" << "ja";
        QTest::newRow("# over {}") << "{{#leer_obj}}ja{{/leer_obj}}-" << "-";
        QTest::newRow("^ over false") << "{{^zu}}nein{{/zu}}" << "nein";
        QTest::newRow("^ over true") << "{{^offen}}nein{{/offen}}-" << "-";
        QTest::newRow("^ over 0") << "{{^null_wert}}null{{/null_wert}}" << "null";
        // praxis_name and telefon hold text, so A, the phone number and B stay; offen is true, so
        // the ^ section with X goes. Result: "ATel 0621 123B".
        QTest::newRow("nested of different names")
            << "{{#praxis_name}}A{{#telefon}}Tel {{telefon}}{{/telefon}}{{^offen}}X{{/offen}}B{{/praxis_name}}"
            << "ATel 0621 123B";
        // Blanks inside the tags are ignored, while the line breaks next to them belong to the
        // content and stay.
        QTest::newRow("span over lines") << "{{# offen }}\nZeile 1\nZeile 2\n{{/ offen }}" << "\nZeile 1\nZeile 2\n";
        // The section ends at the first closer: "{{#zu}}a{{/zu}}" goes because zu is false, and
        // the second closer is left as plain text.
        QTest::newRow("nearest closer") << "{{#zu}}a{{/zu}}b{{/zu}}" << "b{{/zu}}";
        QTest::newRow("no braces") << "Kein Platzhalter" << "Kein Platzhalter";
    }
    void fill()
    {
        QFETCH(QString, text);
        QFETCH(QString, filled);
        QCOMPARE(praxis_fill(text, details), filled);
    }

    void fillLeavesWhatItCannotFill()
    {
        QCOMPARE(praxis_fill(QString("{{praxis_name}}"), QJsonObject()), QString("{{praxis_name}}"));
        QCOMPARE(praxis_fill(QJsonValue(42), details), QJsonValue(42));
        // Only a text itself is filled; texts inside a list come back as they were.
        QCOMPARE(praxis_fill(QJsonValue(QJsonArray{"{{praxis_name}}"}), details),
                 QJsonValue(QJsonArray{"{{praxis_name}}"}));
        // A field that is not an object is returned unchanged, even when it is a text with a
        // variable.
        QCOMPARE(praxis_fill_field(QJsonValue("{{praxis_name}}"), details), QJsonValue("{{praxis_name}}"));
    }

    void fillFieldCopies()
    {
        const QJsonObject field{{"id", "f"},
                                {"label", "Bei {{praxis_name}}"},
                                {"text", "{{telefon}}"},
                                {"placeholder", 5},
                                {"hidden_text", "{{praxis_name}}"},
                                {"block_title", "{{praxis_name}}"}};
        const QJsonObject filled = praxis_fill_field(field, details).toObject();
        QCOMPARE(filled.value("label").toString(), QString("Bei Praxis Dr. Weber"));
        QCOMPARE(filled.value("text").toString(), QString("0621 123"));
        QCOMPARE(filled.value("block_title").toString(), QString("Praxis Dr. Weber"));
        QCOMPARE(filled.value("placeholder"), QJsonValue(5));
        QCOMPARE(filled.value("hidden_text").toString(), QString("{{praxis_name}}")); // not a display text
        // Display texts the field does not have are not added as empty ones.
        QVERIFY(!filled.contains("content"));
        QVERIFY(!filled.contains("block_description"));
        // The filling works on a copy; the form's own field keeps its variables.
        QCOMPARE(field.value("label").toString(), QString("Bei {{praxis_name}}"));
    }

    void valuesAreCachedForFiveMinutes()
    {
        server.on("GET", "forms/praxis-angaben", Reply::json(details));
        QCOMPARE(praxis_values(), details);
        // 299 seconds are still within the period of 300; the 2 more below make 301 and cause the
        // second request.
        fixed.advance_secs(299);
        QCOMPARE(praxis_values(), details);
        QCOMPARE(hits(), 1);
        // Without details of its own the call uses the cached ones, so the count stays at 1.
        QCOMPARE(praxis_fill(QString("{{praxis_name}}")), QString("Praxis Dr. Weber"));
        QCOMPARE(hits(), 1);
        fixed.advance_secs(2);
        QCOMPARE(praxis_values(), details);
        QCOMPARE(hits(), 2);
    }

    void failuresAreCachedToo_data()
    {
        QTest::addColumn<Reply>("reply");
        // This reply is not used: the row points the base url at a closed port instead.
        QTest::newRow("down") << Reply();
        QTest::newRow("500") << Reply::error(500, "kaputt");
        // Valid JSON, but a list and not an object, so it counts as a failure although the details
        // are in it.
        QTest::newRow("list body") << Reply::json(QJsonArray{details});
        QTest::newRow("not json") << Reply::text("praxis_name=x");
        QTest::newRow("401") << Reply::error(401, "abgelaufen");
    }
    // "down" is a closed loopback port; the live server then proves that
    // nothing is asked within the period.
    void failuresAreCachedToo()
    {
        QFETCH(Reply, reply);
        const bool down = QByteArray(QTest::currentDataTag()) == "down";
        bool road = false;
        // Notes whether a 401 leads to the login. It must not: the details are fetched in the
        // background of a form and may simply be missing.
        servcon::set_unauthorized_handler([&road] {
            road = true;
            return servcon::AuthResult::LoginRequired;
        });
        if (down)
            config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        else
            server.on("GET", "forms/praxis-angaben", reply);
        QCOMPARE(praxis_values(), QJsonObject());
        QCOMPARE(praxis_fill(QString("{{praxis_name}}")), QString("{{praxis_name}}"));
        // From here on a request would succeed, so a result that is still empty can only come from
        // the cached failure.
        config::update_config({{"base_url", server.baseUrl()}});
        server.on("GET", "forms/praxis-angaben", Reply::json(details));
        fixed.advance_secs(200);
        QCOMPARE(praxis_values(), QJsonObject());
        // In the "down" row the first request went to the closed port and never reached this
        // server, hence one less here and below.
        QCOMPARE(hits(), down ? 0 : 1);
        // 200 + 101 = 301 seconds since the failure, so the next call asks again.
        fixed.advance_secs(101);
        QCOMPARE(praxis_values(), details);
        QCOMPARE(hits(), down ? 1 : 2);
        QVERIFY(!road);
        // The handler holds a reference to the local road and must not outlive this function.
        servcon::set_unauthorized_handler(nullptr);
    }

    void sendsTheTokenWhenHeld()
    {
        config::set_access_token("abc");
        server.on("GET", "forms/praxis-angaben", Reply::json(details));
        praxis_values();
        QCOMPARE(server.lastRequest().bearerToken(), QString("abc"));
    }
};

QTEST_GUILESS_MAIN(TestPraxisDetails)
#include "test_praxis_details.moc"
