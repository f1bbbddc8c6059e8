/*
 * Checks how a practice's look is saved to the server and cached, how logo files become data URLs,
 * and how colours are found in pictures, style text and websites. Three fake servers keep the
 * roles apart: one receives the authenticated save, one plays the website, and one is the origin
 * the website redirects to. init() empties routes, logs, the branding cache and timeout overrides,
 * so request counts and cache checks start from zero in each test. Error tests compare the full
 * text the user reads.
 */
#include "core/clock.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "forms/branding/branding_colors.h"
#include "forms/look/branding.h"
#include "tests/support/fakeserver.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using namespace quendal::forms;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a whole server reply be a column of a QTest data table. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Undoes a base64 data URL, so tests can check the picture itself and not only the label in front
// of it.
QImage decode_data_url(const QString& url, QByteArray* format = nullptr)
{
    const QByteArray bytes = QByteArray::fromBase64(url.mid(url.indexOf(',') + 1).toLatin1());
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    // The buffer has no file name, so the format is recognised from the bytes. That proves a real
    // PNG, independent of the type the URL claims.
    QImageReader reader(&buffer);
    if (format)
        *format = reader.format();
    return reader.read();
}

// pageCutAtTheCap() cuts off the closing tags by their length, so the page has to end in exactly
// </body></html>.
QByteArray html(const QByteArray& head, const QByteArray& body = {})
{
    return "<!DOCTYPE html><html><head>" + head + "</head><body>" + body + "</body></html>";
}

Reply page(const QByteArray& text)
{
    return Reply::raw(text, "text/html; charset=utf-8");
}

Reply css(const QByteArray& text)
{
    return Reply::raw(text, "text/css");
}

} // namespace

// The tests share the three servers and the process-wide settings, so anything a test changes must
// be something init() restores.
class TestBrandingColors : public QObject {
    Q_OBJECT

    FakeServer server; // the practice server
    FakeServer site;   // a practice website
    FakeServer other;  // a second origin the website redirects to
    QTemporaryDir dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        QVERIFY(site.start());
        QVERIFY(other.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        // This token has to reach the practice server in saveFillsTheCache() and must not turn up
        // at a website in noAuthorizationGoesOut().
        config::set_access_token("geheim");
        for (FakeServer* s : {&server, &site, &other}) {
            s->resetRoutes();
            s->clearLog();
        }
        // saveMessages() expects no branding to be available after a failed save, which would not
        // hold with a look cached by an earlier test.
        reset_praxis_branding();
        clear_interval_overrides();
    }

    // ---- save

    void saveMessages_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("message");
        const QString admin = "Die Gestaltung der Praxis kann nur ein Administrator ändern.";
        const QString old = "Der Server kennt das Praxis-Branding noch nicht. Bitte den Server aktualisieren.";
        // 401 and 403 share one sentence about missing rights; 404 and 405 both mean that the
        // server does not offer this function.
        QTest::newRow("401") << Reply::error(401, "Not authenticated") << admin;
        QTest::newRow("403") << Reply::error(403, "Forbidden") << admin;
        QTest::newRow("404") << Reply::error(404, "Not Found") << old;
        QTest::newRow("405") << Reply::error(405, "Method Not Allowed") << old;
        QTest::newRow("500 with detail") << Reply::error(500, "Datenbank gesperrt") << "Fehler 500: Datenbank gesperrt";
        // 6 + 300 + 7 = 313 bytes, long enough to be shortened: the message keeps the first 200,
        // that is the opening tag and 194 times "x".
        const QByteArray long_page = "<html>" + QByteArray(300, 'x') + "</html>";
        // A reply that is not JSON does not count as saved, even without an error status; a login
        // page from a proxy would look like this.
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html") << "Unerwartete Antwort des Servers.";
        QTest::newRow("500 without JSON") << Reply::raw(long_page, "text/html", 500)
                                          << "Fehler 500: " + QString::fromLatin1(long_page.left(200));
    }
    void saveMessages()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, message);
        server.on("PUT", "forms/branding", reply);
        const BrandingSave r = praxis_branding_save(QJsonObject{{"primary_color", "#0a7e8c"}});
        QVERIFY(!r.ok);
        QCOMPARE(r.message, message);
        // A failed save must not put anything into the cache, neither the look sent nor an empty
        // one.
        QVERIFY(!praxis_branding_available());
    }

    // No answer: the request layer's German sentence after the prefix,
    // libcurl's and OpenSSL's wording only in the log.
    void saveServerDown_data()
    {
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("message");
        QTest::newRow("nobody listens") << false
                                        << "Server nicht erreichbar: Der Kalvoria-Server ist nicht erreichbar.";
        QTest::newRow("https to a plain server") << true
                                                 << "Server nicht erreichbar: Der Kalvoria-Server ist nicht erreichbar.";
    }

    void saveServerDown()
    {
        QFETCH(bool, tls);
        QFETCH(QString, message);
        // Started to obtain a free port and then stopped, so that nobody listens there. The TLS
        // row leaves it running and uses the practice server instead.
        FakeServer gone;
        QVERIFY(gone.start());
        QString url = gone.baseUrl();
        // The server speaks plain HTTP, so the TLS handshake fails although the port is open. The
        // user reads the same sentence as for a closed port.
        if (tls)
            url = server.baseUrl().replace("http://", "https://");
        else
            gone.stop();
        config::update_config({{"base_url", url}});
        const BrandingSave r = praxis_branding_save(QJsonObject());
        QVERIFY(!r.ok);
        QCOMPARE(r.message, message);
    }

    void saveFillsTheCache()
    {
        const QJsonObject look{{"logo_data", ""}, {"primary_color", "#0a7e8c"}, {"secondary_color", "#123456"}};
        server.on("PUT", "forms/branding", Reply::json(look));
        const BrandingSave r = praxis_branding_save(look);
        QVERIFY(r.ok);
        // The look is returned from the save itself, so a caller needs no second request.
        QCOMPARE(r.look, look);
        QVERIFY(praxis_branding_available());
        QCOMPARE(praxis_branding_load(), look); // from the cache, no GET
        // No GET route is registered by this test either; the look loaded above can only come from
        // the save.
        QCOMPARE(server.requestsTo("GET", "/forms/branding").size(), 0);
        const auto put = server.requestsTo("PUT", "/forms/branding");
        QCOMPARE(put.size(), 1);
        QCOMPARE(put.at(0).jsonObject(), look);
        QCOMPARE(put.at(0).bearerToken(), QString("geheim"));
    }

    // ---- logo files

    void logoFiles()
    {
        // SVG: the bytes as they are.
        const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' "
                               "height='10' fill='#0a7e8c'/></svg>";
        // The upper-case extension shows that SVG is recognised regardless of case.
        const QString svg_path = dir.filePath("logo.SVG");
        QFile f(svg_path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(svg);
        f.close();
        LogoFile r = image_file_to_data_url(svg_path);
        QVERIFY(r.ok());
        QVERIFY(r.data_url.startsWith("data:image/svg+xml;base64,"));
        // Compares byte for byte: an SVG is passed on as it is and not drawn into a bitmap.
        QCOMPARE(QByteArray::fromBase64(r.data_url.mid(r.data_url.indexOf(',') + 1).toLatin1()), svg);

        // A wide PNG is scaled into 800 × 300.
        QImage wide(1600, 300, QImage::Format_RGB32);
        // The width needs the factor 800 / 1600 = 0.5 while the height already fits. Keeping the
        // proportions gives 800 × 150.
        wide.fill(QColor("#0a7e8c"));
        QVERIFY(wide.save(dir.filePath("wide.png")));
        r = image_file_to_data_url(dir.filePath("wide.png"));
        QVERIFY(r.ok());
        QVERIFY(r.data_url.startsWith("data:image/png;base64,"));
        QCOMPARE(decode_data_url(r.data_url).size(), QSize(800, 150));

        // A small JPEG becomes a PNG of its own size.
        QImage small(40, 30, QImage::Format_RGB32);
        small.fill(Qt::darkRed);
        QVERIFY(small.save(dir.filePath("small.jpg"), "JPEG"));
        r = image_file_to_data_url(dir.filePath("small.jpg"));
        QVERIFY(r.ok());
        QByteArray format;
        // 40 × 30 lies within the limits and is not enlarged; only the format changes.
        QCOMPARE(decode_data_url(r.data_url, &format).size(), QSize(40, 30));
        QCOMPARE(format, QByteArray("png"));

        // Text is no picture, whatever its name.
        QFile t(dir.filePath("notes.png"));
        QVERIFY(t.open(QIODevice::WriteOnly));
        // The content decides, so a .png name does not help. A missing file gets the same sentence
        // below.
        t.write("Sprechzeiten Mo-Fr");
        t.close();
        r = image_file_to_data_url(t.fileName());
        QVERIFY(!r.ok());
        QCOMPARE(r.error, QString("Die Datei ist kein lesbares Bild."));
        QVERIFY(r.data_url.isEmpty());
        QCOMPARE(image_file_to_data_url(dir.filePath("missing.png")).error, QString("Die Datei ist kein lesbares Bild."));
    }

    // ---- colours of a picture

    void pictureColors()
    {
        // Rows of known colours, by falling area: transparent green, grey,
        // red, white, a near copy of red, blue, black, green.
        QImage image(80, 80, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter p(&image);
        int y = 0;
        // Each call paints a band across the full width and moves `y` on, so a colour covers 80 ×
        // n pixels.
        auto rows = [&](int n, const QColor& c) {
            p.fillRect(0, y, 80, n, c);
            y += n;
        };
        // The same green as in the last band, but nearly transparent. If it counted, green would
        // have the largest area and lead the result; instead it comes third, with its two opaque
        // rows.
        rows(25, QColor(40, 180, 60, 20));
        // The largest opaque area, yet absent from the result because grey is not a usable brand
        // colour; white and black are left out as well.
        rows(20, QColor(128, 128, 128));
        rows(14, QColor(200, 30, 30));
        rows(6, QColor(255, 255, 255));
        // With 6 rows this covers more than blue with its 5, but it is too close to the red
        // already chosen and is dropped.
        rows(6, QColor(215, 40, 30));
        rows(5, QColor(30, 60, 200));
        rows(2, QColor(0, 0, 0));
        rows(2, QColor(40, 180, 60));
        // Painting has to end before the image is saved or scaled.
        p.end();
        // Guards the layout: 25 + 20 + 14 + 6 + 6 + 5 + 2 + 2 = 80. A changed band would otherwise
        // overflow or leave a gap unnoticed.
        QCOMPARE(y, 80);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(image.save(&buffer, "PNG"));
        const QString url = "data:image/png;base64," + QString::fromLatin1(png.toBase64());
        // The colours are rounded, not exact. The values fit channels moved to the middle of their
        // step of 16: red (200, 30, 30) becomes (200, 24, 24) = #c81818, and green (40, 180, 60)
        // becomes (40, 184, 56) = #28b838.
        QCOMPARE(extract_colors_from_image(url), (QStringList{"#c81818", "#1838c8", "#28b838"}));
        QCOMPARE(extract_colors_from_image(url, 2), (QStringList{"#c81818", "#1838c8"}));

        // The same as a file, four times the size: scaled to 80 × 80 first.
        QVERIFY(image.scaled(320, 320).save(dir.filePath("blocks.png")));
        // scaled() repeats pixels by default and does not blend them, so the larger file holds the
        // same colours and must give the same result.
        QCOMPARE(extract_colors_from_image(dir.filePath("blocks.png")), (QStringList{"#c81818", "#1838c8", "#28b838"}));
        QVERIFY(extract_colors_from_image("https://127.0.0.1:1/logo.png").isEmpty()); // never fetched
        QVERIFY(extract_colors_from_image(dir.filePath("missing.png")).isEmpty());
    }

    // ---- notations in style text

    void notations_data()
    {
        QTest::addColumn<QByteArray>("style");
        QTest::addColumn<QStringList>("colors");
        // Results are compared in lower case, whatever the style text uses.
        QTest::newRow("six digits, upper case") << QByteArray("a{color:#0A7E8C}") << QStringList{"#0a7e8c"};
        QTest::newRow("three digits doubled") << QByteArray("a{color:#abc;}") << QStringList{"#aabbcc"};
        // Six valid digits followed by another letter are not a colour; the match must not stop
        // after the sixth.
        QTest::newRow("seven characters") << QByteArray("a{color:#abcdefg}") << QStringList{};
        // Four and eight digits, the forms with transparency, are skipped and not cut down to
        // three or six.
        QTest::newRow("four digits") << QByteArray("a{color:#abcd}") << QStringList{};
        QTest::newRow("eight digits") << QByteArray("a{color:#aabbccdd}") << QStringList{};
        // "fade" consists of hexadecimal digits only, but an id of this kind must not be taken for
        // a colour.
        QTest::newRow("id selector") << QByteArray("#fade-in{}") << QStringList{};
        // 300 is lowered to 255 = ff; 20 and 10 become 14 and 0a.
        QTest::newRow("rgb capped") << QByteArray("a{color:rgb(300, 20,10)}") << QStringList{"#ff140a"};
        // Upper case and spaces are accepted, and the fourth value, the opacity, is ignored.
        QTest::newRow("rgba") << QByteArray("a{background:RGBA( 1 ,2,3 , .5)}") << QStringList{"#010203"};
        QTest::newRow("not whole numbers") << QByteArray("a{color:rgb(1.5,2,3)}") << QStringList{};
        QTest::newRow("two numbers") << QByteArray("a{color:rgb(1,2)}") << QStringList{};
        // Without the closing bracket the notation is incomplete and ignored. This row and the
        // next also end the text in the middle of a notation, where reading on would pass its end.
        QTest::newRow("cut off at the end") << QByteArray("a{color:rgb(1,2,3") << QStringList{};
        QTest::newRow("hash at the end") << QByteArray("a{color:#") << QStringList{};
        // rgb(17,17,17) is #111111 and joins the entry already there. Greys still appear at this
        // stage; they are sorted out later, when the colours of a website are chosen.
        QTest::newRow("order first seen")
            << QByteArray("#222 #111 #222 rgb(17,17,17) #0a7e8c") << QStringList{"#222222", "#111111", "#0a7e8c"};
    }
    void notations()
    {
        QFETCH(QByteArray, style);
        QFETCH(QStringList, colors);
        QStringList got;
        // Going through QColor gives each colour as #rrggbb; only the order counts here, the
        // numbers are checked in notationCounts().
        for (const auto& [c, n] : count_color_notations(style))
            got << QColor(c).name();
        QCOMPARE(got, colors);
    }

    void notationCounts()
    {
        const ColorCounts counts = count_color_notations("#222 #111 #222 rgb(17,17,17)");
        // Four notations but two colours: #222 occurs twice, and #111 and rgb(17,17,17) add up to
        // two.
        QCOMPARE(counts.size(), 2);
        QCOMPARE(counts.at(0).second, 2);
        QCOMPARE(counts.at(1).second, 2);
    }

    // ---- website

    void themeColorComesFirst()
    {
        site.on("GET", "/", page(html("<meta name=\"theme-color\" content=\"#1D4ED8\">"
                                      "<meta name=\"msapplication-TileColor\" content=\"#0c0\">"
                                      "<style>body{color:#c2410c} h1{color:#c2410c}</style>",
                                      "<p style=\"background: rgb(22, 163, 74)\">Sprechzeiten</p>")));
        const WebsiteColors r = extract_colors_from_website(site.baseUrl());
        QCOMPARE(r.error, QString());
        // The two meta colours lead although each occurs once and #c2410c twice; behind them the
        // more frequent colour comes first. #0c0 is doubled to #00cc00, and rgb(22, 163, 74) is
        // #16a34a.
        QCOMPARE(r.colors, (QStringList{"#1d4ed8", "#00cc00", "#c2410c", "#16a34a"}));
        QCOMPARE(extract_colors_from_website(site.baseUrl(), 1).colors, QStringList{"#1d4ed8"});
        const auto got = site.requestsTo("GET", "/");
        // Two calls, two requests: the page is fetched again each time.
        QCOMPARE(got.size(), 2);
        QCOMPARE(got.at(0).header("User-Agent"), QByteArray("Mozilla/5.0 (Quendal Formular-Editor)"));
    }

    // A redirect to a second origin is followed; sheets are resolved against
    // the final address; 404, slow, file: and data: sheets are skipped.
    void redirectsAndSheets()
    {
        // Short enough that slow.css, delayed by 2000 ms, is given up without holding up the test.
        set_interval_override("forms.SHEET_TIMEOUT", 300);
        const QString local = dir.filePath("secret.css");
        QFile f(local);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("body{color:#e11d48}");
        f.close();
        site.on("GET", "/", Reply::redirect(other.url("praxis/start.html")));
        // Each sheet carries a colour of its own, so an unexpected entry in the result tells which
        // one was wrongly read. The relative names must resolve to /praxis/ on the second server.
        other.on("GET", "praxis/start.html",
                 page(html("<link rel=\"stylesheet\" href=\"missing.css\">"
                           "<link rel=\"preload stylesheet\" href=\"slow.css\">"
                           "<link rel=\"stylesheet\" href=\"" + QUrl::fromLocalFile(local).toEncoded() + "\">"
                           "<link rel=\"stylesheet\" href=\"data:text/css,a%7Bcolor:%237c3aed%7D\">"
                           "<link rel=\"icon\" href=\"haupt.css\">"
                           "<link rel=\"StyleSheet\" href=\"haupt.css\">")));
        // The error reply carries valid style text on purpose: its colour must not count.
        other.on("GET", "praxis/missing.css", Reply::raw("a{color:#f59e0b}", "text/css", 404));
        other.on("GET", "praxis/slow.css", css("a{color:#0891b2}").withDelay(2000));
        other.on("GET", "praxis/haupt.css", css("a{color:#0a7e8c} b{color:#0a7e8c}"));
        const WebsiteColors r = extract_colors_from_website(site.baseUrl());
        QCOMPARE(r.error, QString());
        QCOMPARE(r.colors, QStringList{"#0a7e8c"});
        // One request although two links name the sheet: the icon link is ignored, and
        // "StyleSheet" is recognised despite its capitals.
        QCOMPARE(other.requestsTo("GET", "/praxis/haupt.css").size(), 1);
        // Shows that the sheet was requested and then dropped for its 404, not overlooked.
        QCOMPARE(other.requestsTo("GET", "/praxis/missing.css").size(), 1);
    }

    void tooManyRedirects()
    {
        // The two addresses point at each other, so only the limit on redirects ends the chain.
        site.on("GET", "/", Reply::redirect(site.url("a")));
        site.on("GET", "a", Reply::redirect(site.url("/")));
        const WebsiteColors r = extract_colors_from_website(site.baseUrl());
        QVERIFY2(r.error.startsWith("Seite nicht erreichbar: "), qPrintable(r.error));
        QCOMPARE(site.requestCount(), 6); // the page and five redirects
    }

    void pageCutAtTheCap()
    {
        QByteArray text = html("<style>a{color:#0a7e8c}</style>");
        // Takes off the closing tags so that more content can be added inside the body.
        text.chop(QByteArray("</body></html>").size());
        // The comment alone is as long as the cap, so the second colour surely lies behind it
        // while the style in the head lies before it.
        text += "<!--" + QByteArray(int(kPageCap), ' ') + "--><div style=\"color:#e11d48\"></div></body></html>";
        site.on("GET", "/", page(text));
        const WebsiteColors r = extract_colors_from_website(site.baseUrl());
        // A page over the cap is no error: what arrived up to there is still evaluated.
        QCOMPARE(r.colors, QStringList{"#0a7e8c"});
        site.on("GET", "/", page(text).chunkedBody()); // no length announced
        QCOMPARE(extract_colors_from_website(site.baseUrl()).colors, QStringList{"#0a7e8c"});
    }

    void noAuthorizationGoesOut()
    {
        // Attributes without quotes and with single quotes have to be understood too, or the sheet
        // would not be requested.
        site.on("GET", "/", page(html("<link rel=stylesheet href=/s.css>", "<p style='color:#0a7e8c'>x</p>")));
        site.on("GET", "s.css", css("a{color:#c2410c}"));
        QVERIFY(extract_colors_from_website(site.baseUrl()).error.isEmpty());
        // Page and sheet must both have been fetched; with no requests recorded the loop below
        // would pass without checking anything.
        QCOMPARE(site.requestCount(), 2);
        for (const auto& r : site.requests())
            QVERIFY2(!r.hasHeader("Authorization"), qPrintable(r.path));
    }

    // What the user reads when a website gives no colours: German sentences,
    // never libcurl's or OpenSSL's own wording.
    void websiteErrors_data()
    {
        // `kind` selects the branch in websiteErrors() that prepares the address, since ports are
        // known only once the servers run.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("shown");
        QTest::newRow("blank") << "blank" << "Bitte eine Adresse eingeben.";
        QTest::newRow("nobody listens") << "gone"
                                        << "Seite nicht erreichbar: Die Verbindung wurde abgelehnt oder kam nicht zustande.";
        // OpenSSL: "error:0A00010B:SSL routines::wrong version number".
        QTest::newRow("https to a plain server") << "tls"
                                                 << "Seite nicht erreichbar: Die sichere Verbindung (TLS) kam nicht zustande.";
        QTest::newRow("without scheme means https") << "no scheme"
                                                    << "Seite nicht erreichbar: Die sichere Verbindung (TLS) kam nicht zustande.";
        QTest::newRow("404") << "404" << "Seite nicht erreichbar: Die Seite antwortet mit Fehler 404.";
        QTest::newRow("redirect loop") << "loop" << "Seite nicht erreichbar: Die Seite leitet zu oft weiter.";
        QTest::newRow("no answer in time") << "stall" << "Seite nicht erreichbar: Die Gegenstelle hat nicht rechtzeitig geantwortet.";
        QTest::newRow("broken address") << "bad" << "Seite nicht erreichbar: Die Adresse ist ungültig.";
        QTest::newRow("only greys") << "grey" << "Auf der Seite wurden keine passenden Farben gefunden.";
    }

    void websiteErrors()
    {
        QFETCH(QString, kind);
        QFETCH(QString, shown);
        QString url;
        FakeServer gone;
        if (kind == "blank") {
            // Spaces alone count as no input.
            url = "   ";
        } else if (kind == "gone") {
            QVERIFY(gone.start());
            url = gone.baseUrl();
            // The address stays valid in form, but its port no longer accepts connections.
            gone.stop();
        } else if (kind == "tls") {
            url = site.baseUrl().replace("http://", "https://");
        } else if (kind == "no scheme") {
            // No scheme is given, so https is assumed. The plain HTTP server cannot answer that,
            // which makes the TLS sentence the proof.
            url = QString("127.0.0.1:%1").arg(site.port());
        } else if (kind == "404") {
            site.on("GET", "weg", Reply::error(404, "Not Found"));
            url = site.url("weg");
        } else if (kind == "loop") {
            site.on("GET", "/", Reply::redirect(site.url("a")));
            site.on("GET", "a", Reply::redirect(site.url("/")));
            url = site.baseUrl();
        } else if (kind == "stall") {
            // 200 ms against a delay of 1500 ms. The page itself has a usable colour, so only the
            // timeout can cause the error.
            set_interval_override("forms.WEBSITE_TIMEOUT", 200);
            site.on("GET", "/", page(html("<style>a{color:#0a7e8c}</style>")).withDelay(1500));
            url = site.baseUrl();
        } else if (kind == "bad") {
            // The bracket of the IPv6 address is not closed, so the address is refused as invalid.
            url = "https://[::1";
        } else if (kind == "grey") {
            // The page loads, but grey, white and black are all filtered out. An empty result has
            // its own sentence, without the prefix about an unreachable page.
            site.on("GET", "grau", page(html("<style>a{color:#777;background:#fff;border-color:#000}</style>")));
            url = site.url("grau");
        }
        const WebsiteColors r = extract_colors_from_website(url);
        QCOMPARE(r.error, shown);
        // An error and colours exclude each other in these cases, so a caller can go by either.
        QVERIFY(r.colors.isEmpty());
    }
};

// Supplies main() with an application object. The .moc include has to follow the class, because
// its Q_OBJECT code belongs in this .cpp file.
QTEST_MAIN(TestBrandingColors)
#include "test_branding_colors.moc"
