/*
 * Checks how a form gets its look: which colours count as valid or as the form's own, how form,
 * practice and standard values are combined, which text colour is readable on them, and how logos
 * are decoded. The practice look comes from a fake server and is kept in a process-wide cache that
 * remembers failures as well as answers. Tests measure that cache by counting requests while a
 * fixed clock is moved by hand, so no test has to wait a real minute. init() therefore empties
 * both the cache and the request log before each test and each data row.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "forms/look/branding.h"
#include "tests/support/fakeserver.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Reply is used as a column type in the test data, and QTest stores such values in a QVariant,
// which needs the type declared. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Builds a real PNG in memory. One flat colour keeps the encoded text short however large the
// picture is, while decoding still needs about w * h * 4 bytes.
QString png_data_url(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return "data:image/png;base64," + QString::fromLatin1(bytes.toBase64());
}

} // namespace

class TestBranding : public QObject {
    Q_OBJECT

    FakeServer server;
    // Time moves only through advance_secs() and is not set back between tests, so tests rely on
    // differences, not on the hour.
    FixedClock fixed{QDateTime(QDate(2024, 3, 4), QTime(9, 0))};
    // The logo is only compared as text here and never decoded, so it need not be a real picture.
    const QJsonObject look{{"logo_data", "data:image/png;base64,AAA"},
                           {"primary_color", "#0a7e8c"},
                           {"secondary_color", "#123456"}};

    // Requests for the practice look since init() cleared the log. An unchanged count means the
    // answer came from the cache.
    int hits() const { return server.requestsTo("GET", "/forms/branding").size(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
    }
    // The clock is a member of this object, so the global pointer to it is taken back before the
    // object goes.
    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        server.resetRoutes();
        server.clearLog();
        // Without this a look loaded by one test would still be fresh in the next, and its request
        // counts would be off.
        reset_praxis_branding();
    }

    void validColor_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("color");
        QTest::newRow("lower") << QJsonValue("#0a7e8c") << "#0a7e8c";
        // Blanks are trimmed and letters lowered, so later comparisons can use plain string
        // equality.
        QTest::newRow("upper, blanks") << QJsonValue("  #0A7E8C ") << "#0a7e8c";
        QTest::newRow("no hash") << QJsonValue("0a7e8c") << "";
        QTest::newRow("short") << QJsonValue("#fff") << "";
        QTest::newRow("seven digits") << QJsonValue("#0a7e8c1") << "";
        // The whole text has to match: anything after the six digits makes the value invalid, it
        // is not cut down to the valid start.
        QTest::newRow("injection") << QJsonValue("#0a7e8c; background: url(x)") << "";
        // Six digits, but a JSON number and not a string, so it is refused.
        QTest::newRow("number") << QJsonValue(123456) << "";
    }
    void validColor()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, color);
        QCOMPARE(valid_color(value), color);
    }

    void ownColors_data()
    {
        QTest::addColumn<QJsonValue>("branding");
        QTest::addColumn<bool>("own");
        QTest::newRow("not an object") << QJsonValue("x") << false;
        QTest::newRow("empty") << QJsonValue(QJsonObject()) << false;
        // Standard colours count as none even in capitals, because they are normalised before they
        // are compared.
        QTest::newRow("standard colours, no flag")
            << QJsonValue(QJsonObject{{"primary_color", "#667EEA"}, {"secondary_color", "#764ba2"}}) << false;
        // The flag alone is enough, without any colour. In the rows without it, the colours
        // decide.
        QTest::newRow("flag") << QJsonValue(QJsonObject{{"own_colors", true}}) << true;
        QTest::newRow("flag false, standard")
            << QJsonValue(QJsonObject{{"own_colors", false}, {"primary_color", "#667eea"}}) << false;
        QTest::newRow("only a secondary") << QJsonValue(QJsonObject{{"secondary_color", "#00ff00"}}) << true;
        // An invalid colour is treated as absent, not as a colour that differs from the standard.
        QTest::newRow("invalid primary") << QJsonValue(QJsonObject{{"primary_color", "red"}}) << false;
    }
    void ownColors()
    {
        QFETCH(QJsonValue, branding);
        QFETCH(bool, own);
        QCOMPARE(form_has_own_colors(branding), own);
    }

    void effective_data()
    {
        QTest::addColumn<QJsonObject>("form");
        QTest::addColumn<QJsonObject>("praxis");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary");
        QTest::addColumn<QString>("logo");
        QTest::addColumn<bool>("logo_is_praxis");
        const QJsonObject none;
        // The last fallback: neither form nor practice has a value, so the standard colours apply
        // and the logo is empty.
        QTest::newRow("nothing anywhere") << none << none << LEGACY_PRIMARY << LEGACY_SECONDARY << "" << false;
        QTest::newRow("practice look") << none << look << "#0a7e8c" << "#123456" << "data:image/png;base64,AAA"
                                       << true;
        QTest::newRow("standard colours count as none")
            << QJsonObject{{"primary_color", "#667eea"}, {"secondary_color", "#764ba2"}} << look << "#0a7e8c"
            << "#123456" << "data:image/png;base64,AAA" << true;
        // Each colour is resolved by itself: the secondary is the form's, in lower case, while the
        // primary still comes from the practice.
        QTest::newRow("only own secondary: primary from practice")
            << QJsonObject{{"secondary_color", "#00FF00"}} << look << "#0a7e8c" << "#00ff00"
            << "data:image/png;base64,AAA" << true;
        // "blau" is skipped in spite of the flag, and with no practice look the primary ends at
        // the standard, while the valid secondary is kept.
        QTest::newRow("own flag, invalid colour falls through")
            << QJsonObject{{"own_colors", true}, {"primary_color", "blau"}, {"secondary_color", "#abcdef"}} << none
            << LEGACY_PRIMARY << "#abcdef" << "" << false;
        // A logo of the form beats the practice's, so logo_is_praxis is false although the colours
        // are the practice's.
        QTest::newRow("logo_path first")
            << QJsonObject{{"logo_path", "/tmp/a.png"}, {"logo_data", "data:b"}} << look << "#0a7e8c" << "#123456"
            << "/tmp/a.png" << false;
        // An empty logo_path counts as missing and lets logo_data have its turn.
        QTest::newRow("logo_data second")
            << QJsonObject{{"logo_path", ""}, {"logo_data", "data:b"}} << look << "#0a7e8c" << "#123456" << "data:b"
            << false;
    }
    void effective()
    {
        QFETCH(QJsonObject, form);
        QFETCH(QJsonObject, praxis);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        QFETCH(QString, logo);
        QFETCH(bool, logo_is_praxis);
        const QJsonObject e = effective_branding(form, praxis);
        QCOMPARE(e.value("primary_color").toString(), primary);
        QCOMPARE(e.value("secondary_color").toString(), secondary);
        QCOMPARE(e.value("logo").toString(), logo);
        QCOMPARE(e.value("logo_is_praxis").toBool(), logo_is_praxis);
        // The flag in the result speaks of the form alone; colours taken from the practice do not
        // set it.
        QCOMPARE(e.value("own_colors").toBool(), form_has_own_colors(form));
        QCOMPARE(server.requestCount(), 0); // a given practice look is not loaded
    }

    void effectiveLoadsThePracticeLook()
    {
        server.on("GET", "forms/branding", Reply::json(look));
        QCOMPARE(effective_branding(QJsonObject()).value("primary_color").toString(), QString("#0a7e8c"));
        // Without a second argument the look is loaded, and this second call must be served from
        // the cache.
        effective_branding(QJsonObject());
        QCOMPARE(hits(), 1);
    }

    void readableText_data()
    {
        QTest::addColumn<QStringList>("colors");
        QTest::addColumn<QString>("text");
        QTest::newRow("#667eea") << QStringList{"#667eea"} << TEXT_LIGHT;
        QTest::newRow("#764ba2") << QStringList{"#764ba2"} << TEXT_LIGHT;
        QTest::newRow("standard gradient") << QStringList{"#667eea", "#764ba2"} << TEXT_LIGHT;
        QTest::newRow("#fbbf24") << QStringList{"#fbbf24"} << TEXT_DARK;
        QTest::newRow("white") << QStringList{"#ffffff"} << TEXT_DARK;
        QTest::newRow("black") << QStringList{"#000000"} << TEXT_LIGHT;
        // The light colour stands second, so a function that judged only the first one would fail
        // here.
        QTest::newRow("the lightest decides") << QStringList{"#1f2328", "#fbbf24"} << TEXT_DARK;
        // Grey #b0b0b0 has a luminance of 0.4342, #aeaeae of 0.4233: either side of 0.4273.
        QTest::newRow("just above the switch") << QStringList{"#b0b0b0"} << TEXT_DARK;
        // Worked for 0xae = 174: 174 / 255 is 0.6824, and ((0.6824 + 0.055) / 1.055) ^ 2.4 is
        // 0.4233. In a grey the three channels are equal and their weights add up to 1, so this is
        // already the luminance.
        QTest::newRow("just below the switch") << QStringList{"#aeaeae"} << TEXT_LIGHT;
        QTest::newRow("invalid left out") << QStringList{"gelb", "#000000"} << TEXT_LIGHT;
    }
    void readableText()
    {
        QFETCH(QStringList, colors);
        QFETCH(QString, text);
        QCOMPARE(readable_text_on(colors), text);
    }

    void loadCachesForAMinute()
    {
        server.on("GET", "forms/branding", Reply::json(look));
        QCOMPARE(praxis_branding_load(), look);
        QVERIFY(praxis_branding_available());
        // One second short of the minute, so the next load sends no request. Passing true then
        // asks the server in spite of the fresh cache.
        fixed.advance_secs(59);
        QCOMPARE(praxis_branding_load(), look);
        QCOMPARE(hits(), 1);
        QCOMPARE(praxis_branding_load(true), look);
        QCOMPARE(hits(), 2);
        // Counted from the forced load, 61 seconds are past the minute, so an ordinary load asks
        // again.
        fixed.advance_secs(61);
        praxis_branding_load();
        QCOMPARE(hits(), 3);
    }

    void failedLoadIsCachedAndNotAvailable_data()
    {
        // unknown: no usable answer, which a window says (a server too old
        // to know the look answered).
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("unknown");
        // The empty Reply is not used as a route; the test recognises this row by its name and
        // points the base URL elsewhere.
        QTest::newRow("down") << Reply() << true;
        QTest::newRow("500") << Reply::error(500, "kaputt") << true;
        // A 404 still means no look is available, but it is a usable answer, so failed() stays
        // false.
        QTest::newRow("404, server too old") << Reply::error(404, "Not Found") << false;
        // Valid JSON of the wrong kind: the look sits inside a list, which counts as a failure.
        QTest::newRow("list body") << Reply::json(QJsonArray{look}) << true;
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << true;
    }
    void failedLoadIsCachedAndNotAvailable()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, unknown);
        const bool down = QByteArray(QTest::currentDataTag()) == "down";
        if (down)
            config::update_config({{"base_url", "http://127.0.0.1:9/"}});
        else
            server.on("GET", "forms/branding", reply);
        QCOMPARE(praxis_branding_load(), QJsonObject());
        QVERIFY(!praxis_branding_available());
        // The optional holds a value after a failed load too, so a caller can tell a failure from
        // a look that was not loaded yet.
        const std::optional<PraxisLook> cached = praxis_branding_cached();
        QVERIFY(cached);
        QCOMPARE(cached->failed(), unknown);
        QVERIFY(!cached->available);
        // The server is good again from here on, so an empty result after 30 seconds can only come
        // from the remembered failure.
        config::update_config({{"base_url", server.baseUrl()}});
        server.on("GET", "forms/branding", Reply::json(look));
        fixed.advance_secs(30);
        QCOMPARE(praxis_branding_load(), QJsonObject());
        // In the "down" row the first attempt never reached this server, so its counts stay one
        // lower to the end.
        QCOMPARE(hits(), down ? 0 : 1);
        // 30 + 31 = 61 seconds since the failure: the cache has expired and the good answer is
        // fetched.
        fixed.advance_secs(31);
        QCOMPARE(praxis_branding_load(), look);
        QVERIFY(praxis_branding_available());
        QVERIFY(!praxis_branding_cached()->failed()); // an answer clears the reason
        QCOMPARE(hits(), down ? 1 : 2);
        praxis_branding_load(true);
        QCOMPARE(hits(), down ? 2 : 3);
    }

    void saveReplacesTheCache()
    {
        server.on("GET", "forms/branding", Reply::error(500, "kaputt"));
        praxis_branding_load();
        QVERIFY(!praxis_branding_available());
        // Overwrites the remembered failure at once. The count of 1 below is the failed load, so
        // neither this nor the following load sent a request.
        praxis_branding_replace_cache(look);
        QVERIFY(praxis_branding_available());
        QCOMPARE(praxis_branding_load(), look);
        QCOMPARE(hits(), 1);
    }

    void displayImage()
    {
        // The tighter side sets the scale: 160 / 400 = 0.4 against 48 / 100 = 0.48, so 400 x 100
        // becomes 160 x 40 and keeps its proportions.
        QCOMPARE(display_image(png_data_url(400, 100), QSize(160, 48)).size(), QSize(160, 40));
        QCOMPARE(display_image(png_data_url(20, 10)).size(), QSize(20, 10));
        // A web address as logo gives a null image, and so do the unusable data URLs and the empty
        // text below. Callers test for isNull().
        QVERIFY(display_image("https://127.0.0.1:9/logo.png", QSize(160, 48)).isNull());
        QVERIFY(display_image("http://127.0.0.1:9/logo.png").isNull());
        QVERIFY(display_image("data:image/png;base64,bm9wZQ==").isNull());
        QVERIFY(display_image("data:image/png;base64").isNull());
        QVERIFY(display_image("").isNull());

        QTemporaryDir dir;
        const QString svg = dir.filePath("logo.svg");
        QFile f(svg);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'>"
                "<rect width='100' height='50' fill='#0a7e8c'/></svg>");
        // Closing writes out what the file object still buffers, so that display_image() finds the
        // complete SVG.
        f.close();
        // Scaled by 60 / 100 = 0.6, since 40 / 50 = 0.8 would be too wide: 60 x 30.
        QCOMPARE(display_image(svg, QSize(60, 40)).size(), QSize(60, 30));
        QVERIFY(display_image(dir.filePath("fehlt.png")).isNull());
        QVERIFY(display_image(dir.path()).isNull());
        // This device can be opened but has no end, so the function has to turn it down instead of
        // reading until the data stops.
        QVERIFY(display_image("/dev/zero").isNull());
    }

    // A picture that would need more memory than Qt's allocation limit is
    // not decoded.
    void displayImageHonoursTheAllocationLimit()
    {
        // The limit is in megabytes and holds for the whole process, so the old value is kept and
        // put back for later tests.
        const int before = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(1);
        // 2000 x 1000 pixels at 4 bytes are 8,000,000 bytes, well over 1 MB. The limit concerns
        // reading only, so png_data_url() can still build the picture.
        QVERIFY(display_image(png_data_url(2000, 1000)).isNull());
        QImageReader::setAllocationLimit(before);
        // The same picture decodes under the old limit, which shows that the null image above was
        // due to the limit.
        QVERIFY(!display_image(png_data_url(2000, 1000)).isNull());
    }
};

QTEST_MAIN(TestBranding)
#include "test_branding.moc"
