// The address book's server calls against the fake server, the save checks
// and the stars.
#include "communication/contacts/contact_api.h"
#include "communication/contacts/star_rating.h"
#include "core/image/image_converter.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::MultipartPart;
using quendal::test::Reply;

// The server, the temporary folder and the sample card live for the whole run, while routes, log,
// token and re-login handler are renewed by init. A test that needs another file name copies the
// card, so the original stays the same for the tests after it.
class TestContactApi : public QObject {
    Q_OBJECT
    FakeServer server;
    // Removed with its contents when the test object goes. Until then files from one data row are
    // still there in the next.
    QTemporaryDir dir;
    QString card;

private Q_SLOTS:
    // Adds the user "mfa" first, because init asks the server for a token in that name.
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("mfa", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        card = dir.filePath("karte.png");
        QFile f(card);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The 8-byte PNG signature and 100 filler bytes make 108 bytes, the size that later tests
        // compare. It is no decodable picture, so these uploads work only as long as the client
        // passes the bytes on without reading the image.
        f.write(QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'x'));
    }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        config::set_access_token(server.issueToken("mfa"));
        // Takes away the handler that a row of extract has set, so that its re-login result cannot
        // carry over into another test.
        servcon::set_unauthorized_handler({});
    }

    void extract_data()
    {
        QTest::addColumn<QList<int>>("statuses"); // answers in turn; 0: time-out
        QTest::addColumn<bool>("relogin");        // the silent re-login succeeds
        QTest::addColumn<QString>("error");       // empty: the reading comes back
        QTest::addColumn<int>("attempts");
        QTest::newRow("read") << QList<int>{200} << false << "" << 1;
        QTest::newRow("time-out") << QList<int>{0} << false << "Das Lesen hat zu lange gedauert. Bitte erneut versuchen." << 1;
        QTest::newRow("404") << QList<int>{404} << false
                             << "Der Server kann noch keine Visitenkarten lesen. Bitte den Server aktualisieren." << 1;
        QTest::newRow("401, re-login, second attempt") << QList<int>{401, 200} << true << "" << 2;
        // The request layer repeats once whatever the re-login gave: never more.
        QTest::newRow("401, re-login fails") << QList<int>{401} << false << "Die Sitzung ist abgelaufen. Bitte neu anmelden." << 2;
        // The detail text of a server error is shown as it is. The 502 row has only a plain-text
        // body, so there the message is built from the status number.
        QTest::newRow("500 with detail") << QList<int>{500} << false << "Bild unlesbar" << 1;
        QTest::newRow("502 bare") << QList<int>{502} << false << "Fehler 502 vom Server." << 1;
    }

    void extract()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(bool, relogin);
        QFETCH(QString, error);
        QFETCH(int, attempts);
        // Shared between the test's handler and its copies, so that the requests of one row are
        // counted together.
        auto turn = std::make_shared<std::atomic<int>>(0);
        server.on("POST", "contacts/extract", [statuses, turn](const RecordedRequest&) {
            // Requests beyond the list get its last status. With {401, 200} the first request gets
            // 401 and the second 200; with {401} the second is cut back to index 0 and gets 401
            // again.
            const int status = statuses.value(std::min(int(turn->fetch_add(1)), int(statuses.size()) - 1));
            // The 2000 ms delay is far above the 300 ms limit given to contact_extract below, so
            // the client gives up first.
            if (status == 0)
                return Reply::json(QJsonObject{}).withDelay(2000);
            if (status == 200)
                return Reply::json(QJsonObject{{"contact", QJsonObject{{"name", "Lorenz"}}}, {"engine", "extern"}});
            if (status == 500)
                return Reply::error(500, "Bild unlesbar");
            return Reply::raw("kaputt", "text/plain", status);
        });
        // Stands in for the silent re-login: the row decides whether the session counts as renewed
        // or a login is required.
        servcon::set_unauthorized_handler(
            [relogin] { return relogin ? servcon::AuthResult::Renewed : servcon::AuthResult::LoginRequired; });
        const QJsonObject r = contacts::contact_extract(card, "visitenkarte", 42, std::chrono::milliseconds(300));
        // A missing "error" key reads as an empty string, so this one comparison covers the
        // successful rows too.
        QCOMPARE(r.value("error").toString(), error);
        if (error.isEmpty())
            QCOMPARE(r.value("contact").toObject().value("name").toString(), QString("Lorenz"));
        // Counts what reached the server, which shows whether a request was repeated. Only the 401
        // rows may have two.
        QCOMPARE(server.requestsTo("POST", "/contacts/extract").size(), attempts);
    }

    void extractSendsItsParts()
    {
        server.on("POST", "contacts/extract", Reply::json(QJsonObject{{"contact", QJsonObject()}}));
        contacts::contact_extract(card, "brief");
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.parts.size(), 2); // no exclude_id for a new contact
        QCOMPARE(req.parts[0].name, QString("file"));
        QCOMPARE(req.parts[0].filename, QString("karte.png"));
        QCOMPARE(req.parts[0].contentType, QByteArray("image/png"));
        QCOMPARE(req.parts[0].data.size(), qsizetype(108));
        QCOMPARE(req.parts[1].name, QString("kind"));
        QCOMPARE(req.parts[1].data, QByteArray("brief"));
        // With an id there is a further part, "exclude_id", holding the number as decimal text: 7
        // becomes the byte "7".
        contacts::contact_extract(card, "visitenkarte", 7);
        QCOMPARE(server.lastRequest().part("exclude_id")->data, QByteArray("7"));
    }

    // Quotes cannot close the parameter; a non-ASCII name also goes exactly
    // as filename*.
    void extractFileNameEscaped()
    {
        const QString path = dir.filePath(QString::fromUtf8("Kärtchen \"neu\".png"));
        QVERIFY(QFile::copy(card, path));
        server.on("POST", "contacts/extract", Reply::json(QJsonObject{{"contact", QJsonObject()}}));
        contacts::contact_extract(path);
        const RecordedRequest req = server.lastRequest();
        QCOMPARE(req.parts.size(), 2);
        // The plain parameter keeps the ä but writes each quote as "%22", so the name cannot end
        // early at its own quotation mark.
        QCOMPARE(req.parts[0].filename, QString::fromUtf8("Kärtchen %22neu%22.png"));
        QByteArray disposition;
        // Header names are case-insensitive in HTTP, so the search must not depend on how the
        // client spells this one.
        for (const auto& [name, value] : req.parts[0].headers)
            if (name.compare("Content-Disposition", Qt::CaseInsensitive) == 0)
                disposition = value;
        // In filename* everything outside plain ASCII is percent-encoded UTF-8: ä becomes
        // "%C3%A4", the blank "%20" and the quote "%22". It has to be the last parameter for
        // endsWith to hold.
        QVERIFY2(disposition.endsWith("; filename*=UTF-8''K%C3%A4rtchen%20%22neu%22.png"), disposition.constData());
        // Here contact_extract was called with the path alone, so this pins the default kind.
        QCOMPARE(req.parts[1].data, QByteArray("visitenkarte"));
    }

    // A HEIC photo goes as "karte.jpg" from a "kalvoria_karte_" folder that
    // is gone after the reading; when the conversion fails, as picked.
    void heicThroughConverter_data()
    {
        QTest::addColumn<bool>("converts");
        QTest::newRow("converted") << true;
        QTest::newRow("conversion fails") << false;
    }
    void heicThroughConverter()
    {
        QFETCH(bool, converts);
        // Takes the converter's place and copies the source instead of converting it. The payload
        // is therefore 108 bytes in both rows, and only name and content type tell them apart.
        struct Fake : image::ImageConverter {
            bool ok;
            QString target;
            explicit Fake(bool o) : ok(o) {}
            bool heic_to_jpeg(const QString& source, const QString& out) override
            {
                // Noted before the outcome is decided, so that the folder checks below also work
                // when the conversion fails.
                target = out;
                return ok && QFile::copy(source, out);
            }
        };
        auto fake = std::make_shared<Fake>(converts);
        image::set_converter(fake);
        const QString heic = dir.filePath("IMG_4711.HEIC");
        // QFile::copy does not overwrite. The file left by the first row would make the copy fail
        // in the second.
        QFile::remove(heic);
        QVERIFY(QFile::copy(card, heic));
        server.on("POST", "contacts/extract", Reply::json(QJsonObject{{"contact", QJsonObject{{"name", "Berg"}}}}));
        const QJsonObject r = contacts::read_picture(heic, "visitenkarte", std::nullopt);
        // Taken out before the first comparison, since a failing QCOMPARE leaves the function and
        // the fake would stay in place for later tests. The test's own shared pointer keeps target
        // readable.
        image::set_converter(nullptr);
        QCOMPARE(r.value("contact").toObject().value("name").toString(), QString("Berg"));
        QCOMPARE(QFileInfo(fake->target).fileName(), QString("karte.jpg"));
        const QDir folder = QFileInfo(fake->target).dir();
        QVERIFY(folder.dirName().startsWith("kalvoria_karte_"));
        // The absolute path of a QFileInfo is its parent directory, so this checks that the folder
        // lies directly in the system's temporary folder.
        QCOMPARE(QFileInfo(folder.absolutePath()).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        QVERIFY(!folder.exists());
        const MultipartPart* file = server.lastRequest().part("file");
        QVERIFY(file);
        // After a failed conversion the picked file goes out under its own name and as image/heif;
        // the reading is still attempted.
        QCOMPARE(file->filename, converts ? QString("karte.jpg") : QString("IMG_4711.HEIC"));
        QCOMPARE(file->contentType, converts ? QByteArray("image/jpeg") : QByteArray("image/heif"));
        QCOMPARE(file->data.size(), qsizetype(108));
        QVERIFY(QFile::exists(heic));
    }

    // The real layer: a HEIC made by heif-enc arrives as a JPEG.
    void realHeicArrivesAsJpeg()
    {
        // Both command-line tools are needed, one to make the sample and one to convert it back.
        // Without them the test is skipped, not failed.
        if (QStandardPaths::findExecutable("heif-enc").isEmpty() || QStandardPaths::findExecutable("heif-convert").isEmpty())
            QSKIP("libheif-examples is not installed (scripts/install-deps.sh)");
        QImage picture(64, 40, QImage::Format_RGB32);
        picture.fill(QColor(200, 60, 40));
        const QString png = dir.filePath("visitenkarte.png");
        QVERIFY(picture.save(png));
        const QString heic = dir.filePath("Visitenkarte Berg.heic");
        QCOMPARE(QProcess::execute("heif-enc", {"-o", heic, png}), 0);
        server.on("POST", "contacts/extract", Reply::json(QJsonObject{{"contact", QJsonObject()}}));
        contacts::read_picture(heic, "visitenkarte", 3);
        const RecordedRequest req = server.lastRequest();
        const MultipartPart* file = req.part("file");
        QVERIFY(file);
        QCOMPARE(file->filename, QString("karte.jpg"));
        QImage back;
        // Decoding with the format named proves that the bytes really are a JPEG, whatever the
        // file name says. Only the size is compared, as lossy compression may shift the colours.
        QVERIFY(back.loadFromData(file->data, "JPEG"));
        QCOMPARE(back.size(), QSize(64, 40));
        QCOMPARE(req.part("exclude_id")->data, QByteArray("3"));
    }

    // Nothing creates these files, so the answers can only come from the names. Upper-case endings
    // such as ".PDF" and ".TIFF" have to count like lower-case ones.
    void kinds()
    {
        QCOMPARE(contacts::kind_for("/x/Brief.PDF"), QString("brief"));
        QCOMPARE(contacts::kind_for("/x/karte.png"), QString("visitenkarte"));
        QVERIFY(contacts::readable_picture("/x/scan.TIFF"));
        QVERIFY(contacts::readable_picture("/x/foto.heic"));
        QVERIFY(!contacts::readable_picture("/x/notiz.txt"));
    }

    void extractUnreadableFile()
    {
        const QJsonObject r = contacts::contact_extract(dir.filePath("fehlt.jpg"));
        QVERIFY(r.value("error").toString().startsWith("Die Datei konnte nicht gelesen werden: "));
        // The file is read before anything is sent, so a missing one costs no request.
        QCOMPARE(server.requestCount(), 0);
    }

    void matches()
    {
        server.on("POST", "contacts/matches",
                  Reply::json(QJsonObject{{"matches", QJsonArray{QJsonObject{{"label", "Dr. Berg"}}}}}));
        QCOMPARE(contacts::contact_matches(QJsonObject{{"name", "Berg"}}).size(), 1);
        const QJsonObject body = server.lastRequest().jsonObject();
        QCOMPARE(body.value("contact").toObject().value("name").toString(), QString("Berg"));
        // isNull is false for a key that is absent, because value then gives undefined. The key
        // must therefore be sent with an explicit JSON null, unlike the upload, which leaves its
        // exclude_id part out.
        QVERIFY(body.value("exclude_id").isNull());
        contacts::contact_matches(QJsonObject{{"name", "Berg"}}, 5);
        QCOMPARE(server.lastRequest().jsonObject().value("exclude_id").toInt(), 5);
        // A server without this route answers 404, and the caller gets an empty list, the same as
        // for no matches.
        server.on("POST", "contacts/matches", Reply::error(404, "Not Found"));
        QVERIFY(contacts::contact_matches(QJsonObject{{"name", "Berg"}}).isEmpty());
    }

    // Each row names the field that check has to report. A name or a practice name is enough to
    // save; a first name alone is not, and then "name" is reported.
    void checks_data()
    {
        QTest::addColumn<QJsonObject>("data");
        QTest::addColumn<QString>("field"); // empty: may be saved
        QTest::newRow("practice only") << QJsonObject{{"name_praxis", "Apotheke am Markt"}} << "";
        QTest::newRow("nothing") << QJsonObject{{"prename", "Jana"}} << "name";
        QTest::newRow("mail without point") << QJsonObject{{"name", "Berg"}, {"email", "a@b"}} << "email";
        // Blanks around the address are ignored, while a blank inside it, as in the private mail
        // row, is an error.
        QTest::newRow("mail .test") << QJsonObject{{"name", "Berg"}, {"email", " a@praxis.test "}} << "";
        QTest::newRow("mail two at") << QJsonObject{{"name", "Berg"}, {"email", "a@b@c.de"}} << "email";
        QTest::newRow("private mail blank inside") << QJsonObject{{"name", "Berg"}, {"email_privat", "a b@c.de"}}
                                                   << "email_privat";
        QTest::newRow("birthday short") << QJsonObject{{"name", "Berg"}, {"birthday", "1.2.1960"}} << "";
        QTest::newRow("birthday ISO") << QJsonObject{{"name", "Berg"}, {"birthday", "1960-02-01"}} << "birthday";
        // The day is checked against the calendar and not just against 31: 29 February passes in
        // 2020, a leap year, but not in 2021.
        QTest::newRow("birthday 31 February") << QJsonObject{{"name", "Berg"}, {"birthday", "31.02.2020"}} << "birthday";
        QTest::newRow("birthday 29 February, leap year") << QJsonObject{{"name", "Berg"}, {"birthday", "29.2.2020"}} << "";
        QTest::newRow("birthday 29 February") << QJsonObject{{"name", "Berg"}, {"birthday", "29.02.2021"}} << "birthday";
        QTest::newRow("birthday month 13") << QJsonObject{{"name", "Berg"}, {"birthday", "01.13.1960"}} << "birthday";
        QTest::newRow("birthday day 0") << QJsonObject{{"name", "Berg"}, {"birthday", "0.1.1960"}} << "birthday";
        QTest::newRow("birthday year 0") << QJsonObject{{"name", "Berg"}, {"birthday", "1.1.0000"}} << "birthday";
        // Both values are wrong, but only one problem is returned, so the order of the checks
        // decides which field the user is sent to.
        QTest::newRow("order: mail before birthday")
            << QJsonObject{{"name", "Berg"}, {"email", "x"}, {"birthday", "x"}} << "email";
    }

    void checks()
    {
        QFETCH(QJsonObject, data);
        QFETCH(QString, field);
        const auto problem = contacts::check(data);
        QCOMPARE(problem ? problem->field : QString(), field);
    }

    void fieldText()
    {
        // An ISO date is turned into day.month.year, while a date already written that way stays
        // as it is. JSON null and the text "None" both count as empty.
        const QJsonObject r{{"birthday", "1960-02-01"}, {"name", "None"}, {"phone", QJsonValue()}, {"title", "Dr."}};
        QCOMPARE(contacts::field_text(r, "birthday"), QString("01.02.1960"));
        QCOMPARE(contacts::field_text(r, "name"), QString());
        QCOMPARE(contacts::field_text(r, "phone"), QString());
        QCOMPARE(contacts::field_text(r, "title"), QString("Dr."));
        QCOMPARE(contacts::field_text(QJsonObject{{"birthday", "1.2.1960"}}, "birthday"), QString("1.2.1960"));
        // Adding or removing a contact field changes this number, so the test has to be changed
        // along with it.
        QCOMPARE(contacts::field_names().size(), 22);
    }

    void stars()
    {
        StarRating stars;
        QSignalSpy spy(&stars, &StarRating::changed);
        stars.set_value(3);
        // Stars are numbered from 1: with a value of 3, star 3 is the last filled one and star 4
        // the first hollow one.
        QCOMPARE(stars.star(3)->text(), QString("★"));
        QCOMPARE(stars.star(4)->text(), QString("☆"));
        QCOMPARE(stars.star(2)->toolTip(), QString("2 von 5"));
        stars.star(3)->click(); // the current value again clears it
        QCOMPARE(stars.value(), 0);
        // The first signal recorded carries 0, from the click. Had set_value(3) emitted changed as
        // well, a 3 would stand here, so setting the value from code stays silent.
        QCOMPARE(spy.takeFirst().at(0).toInt(), 0);
        stars.star(5)->click();
        QCOMPARE(stars.value(), 5);
        // The value may not go above 5. Text that is not a number, as in the next call, sets it to
        // 0.
        stars.set_value(9);
        QCOMPARE(stars.value(), 5);
        stars.set_value("viele");
        QCOMPARE(stars.value(), 0);
    }
};

QTEST_MAIN(TestContactApi)
#include "test_contact_api.moc"
