/*
 * Exercises the letterhead functions end to end: reading from the server with a fallback to the
 * local copy, caching, saving, embedded images, practice data and templates. Requests go to a fake
 * server whose replies are set per test, and files land in a temporary home folder, so each test
 * can check what was sent and what was written. The clock is fixed and moved by hand, which makes
 * the cache's age exact. Server, clock and login handler are set up once, while home folder,
 * config, caches, routes and request log are renewed before each test row. The rows of the _data
 * slots feed the slot of the same name.
 */
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/print/safe_text_document.h"
#include "tests/support/fakeserver.h"
#include "tests/support/full_disk.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QTextBlock>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Makes a whole list of replies usable as a test data column, since addColumn and QFETCH need a
// registered type. It has to stand at global scope, outside the namespaces.
Q_DECLARE_METATYPE(QList<quendal::test::Reply>)

namespace bp = quendal::briefpapier;

namespace {

// A file that cannot be opened reads as empty, just like a file without content. Tests that care
// about the difference ask QFile::exists as well.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the parent folders too. It returns void because QVERIFY leaves the function with a plain
// return; on failure the test is marked as failed, but the calling slot runs on. The file is
// flushed and closed when f goes out of scope, so a reader called afterwards sees all of the data.
void write_file(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The fill is needed because a new QImage holds uninitialised pixels. Plain red is the default
// because localImagesNeverRead searches its canvas for exactly that colour.
QImage solid(int w, int h, QColor c = Qt::red)
{
    QImage img(w, h, QImage::Format_ARGB32);
    img.fill(c);
    return img;
}

// An otherwise empty record with only the header set, so a comparison against it also covers the
// default values of the other parts.
QJsonObject filled(const QString& header)
{
    QJsonObject r = bp::leer();
    r.insert("header_html", header);
    return r;
}

// A save as the designer makes it where the server holds no letterhead yet:
// the local copy, the whole record to the server, what that came to.
QJsonObject save(const QJsonObject& record)
{
    // Normalised once, before both writes, so that the local file and the PUT body carry the same
    // record.
    const QJsonObject rec = bp::normalisieren(record);
    QString why;
    // A failed local write does not end the save: the result and its reason are kept, the server
    // still gets the record, and gespeichert() joins both outcomes into one message.
    const bool local = bp::lokal_speichern(rec, &why);
    return bp::gespeichert(bp::save_letterhead(rec), local, why);
}

} // namespace

// QTest calls init() before each data row as well as before each plain slot, so a row must not
// count on files, routes or cached records of the row before it. The clock and the server object
// do carry over.
class TestBriefpapier : public QObject {
    Q_OBJECT
    FakeServer server;
    // Stands still until a test advances it, and init() does not put it back. Only
    // ladenCachesFor120Seconds moves it, by 119 + 121 seconds, so later tests run at 09:04.
    FixedClock fixed{QDateTime(QDate(2025, 3, 14), QTime(9, 0))};
    // Held by pointer so that init() can replace it; dropping the old object deletes its folder
    // with all files from the test before.
    std::unique_ptr<QTemporaryDir> home;
    int road_calls = 0;

    // The first choice for the local files. Where it does not exist, bp::ordner() answers with
    // ~/.quendal instead.
    QString letterhead_dir() const { return home->path() + "/quendal"; }

private Q_SLOTS:
    void initTestCase()
    {
        // A failure here makes QTest skip the test slots, which could do nothing useful without a
        // server.
        QVERIFY(server.start());
        set_secret_store(std::make_shared<MemorySecretStore>());
        set_clock(&fixed);
        // Reports a renewed login without changing the token, so a 401 leads to another attempt.
        // The row "401 then 200" depends on this to end up with the server's record.
        servcon::set_unauthorized_handler([this] {
            ++road_calls;
            return servcon::AuthResult::Renewed;
        });
    }

    void cleanupTestCase()
    {
        // Clock and handler are registered outside this object but point into it, so both have to
        // be taken back before it is destroyed.
        set_clock(nullptr);
        servcon::set_unauthorized_handler({});
    }

    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        // Must come before anything that looks for the home folder, because the letterhead paths
        // are derived from it.
        qputenv("HOME", home->path().toLocal8Bit());
        // Created up front so that the local copy goes to the first-choice folder; tests of the
        // fallback remove it again.
        QDir().mkpath(letterhead_dir());
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        // Both caches outlive a single test. As the clock stands still between rows, a record read
        // by the row before would still count as fresh and no request would reach the fake server.
        servcon::invalidate_cache();
        bp::cache_leeren();
        server.resetRoutes();
        // Emptied so that the request counts in the tests start from zero.
        server.clearLog();
        road_calls = 0;
    }

    // ---------------------------------------------------------- laden

    void laden_data()
    {
        // Rows fill the columns by position, so the order here must match the order of the <<
        // values below.
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<QString>("local");      // header of a local copy; empty: none
        QTest::addColumn<QString>("quelle");
        QTest::addColumn<QString>("header");
        QTest::addColumn<bool>("files_written"); // the local copy now holds the server's record
        QTest::addColumn<bool>("unread");        // the server gave no answer: why is told

        // Carries the modified and modified_by keys so that the test can show they are dropped
        // from the result.
        const QJsonObject server_rec{{"version", 1},
                                     {"header_html", "<p>Praxis Dr. Kern</p>"},
                                     {"footer_html", "<p>Fuß</p>"},
                                     {"followup_html", ""},
                                     {"show_kalvoria_credit", false},
                                     {"modified", "2025-03-01T10:00:00"},
                                     {"modified_by", "admin"}};
        // Empty in meaning though not in bytes: the header is markup without text and the footer
        // is null. Such a record must not win over a filled local copy.
        const QJsonObject empty_rec{{"version", 1}, {"header_html", "<p></p>"}, {"footer_html", QJsonValue()}};
        QTest::newRow("server filled") << QList<Reply>{Reply::json(server_rec)} << QString("<p>Alt</p>")
                                       << "server" << "<p>Praxis Dr. Kern</p>" << true << false;
        QTest::newRow("server empty, local filled") << QList<Reply>{Reply::json(empty_rec)} << QString("<p>Lokal</p>")
                                                    << "lokal" << "<p>Lokal</p>" << false << false;
        // With nothing better at hand the server's record is still the one returned, hence the
        // header "<p></p>" rather than an empty string, but it is not written to disk.
        QTest::newRow("server empty, no local") << QList<Reply>{Reply::json(empty_rec)} << QString() << "leer"
                                                << "<p></p>" << false << false;
        // A 404 counts as an answer, namely that there is no letterhead for the practice. The
        // local copy is used and no reason is reported, unlike the dropped connection below.
        QTest::newRow("404, local") << QList<Reply>{Reply::error(404, "Not Found")} << QString("<p>Lokal</p>")
                                    << "lokal" << "<p>Lokal</p>" << false << false;
        QTest::newRow("404, nothing") << QList<Reply>{Reply::error(404, "Not Found")} << QString() << "leer" << ""
                                      << false << false;
        QTest::newRow("down") << QList<Reply>{Reply::dropConnection()} << QString("<p>Lokal</p>") << "lokal"
                              << "<p>Lokal</p>" << false << true;
        QTest::newRow("401 then 200") << QList<Reply>{Reply::error(401, "expired"), Reply::json(server_rec)}
                                      << QString() << "server" << "<p>Praxis Dr. Kern</p>" << true << false;
        // Refused again after the renewed login: this falls back to the local copy and, unlike a
        // 404, tells why.
        QTest::newRow("401 twice") << QList<Reply>{Reply::error(401, "expired")} << QString("<p>Lokal</p>")
                                   << "lokal" << "<p>Lokal</p>" << false << true;
        // Status 200 alone is not enough. A body that is not JSON is treated as no answer, and
        // without a local copy the result is the empty record.
        QTest::newRow("200 not JSON") << QList<Reply>{Reply::text("<html>")} << QString() << "leer" << "" << false << true;
    }

    void laden()
    {
        QFETCH(QList<Reply>, replies);
        QFETCH(QString, local);
        QFETCH(QString, quelle);
        QFETCH(QString, header);
        QFETCH(bool, files_written);
        QFETCH(bool, unread);
        server.on("GET", "letterhead").sequence(replies);
        QByteArray local_before;
        if (!local.isEmpty()) {
            QVERIFY(bp::lokal_speichern(filled(local)));
            // The raw bytes are kept, not the parsed record, so that even a rewrite with other
            // formatting would be noticed below.
            local_before = read_file(bp::lokale_datei());
        }

        QString why;
        const QJsonObject got = bp::laden(false, &why);
        QCOMPARE(!why.isEmpty(), unread);
        // Starts as "-" so that the cached call has to set the reason itself, even to an empty
        // string; a value left untouched would fail the comparison.
        QString cached_why = QStringLiteral("-");
        bp::laden(false, &cached_why); // from the cache, with its reason
        QCOMPARE(cached_why, why);
        QCOMPARE(got.value("quelle").toString(), quelle);
        QCOMPARE(got.value("header_html").toString(), header);
        QVERIFY(!got.contains("modified"));
        QVERIFY(!got.contains("modified_by"));
        // The last request is checked because the 401 rows send more than one, and the repeated
        // one needs the token as well.
        QCOMPARE(server.requestsTo("GET", "/letterhead").last().bearerToken(), QString("tok"));

        if (files_written) {
            const QJsonObject stored = QJsonDocument::fromJson(read_file(bp::lokale_datei())).object();
            // The returned record has the extra key quelle, which says where it came from.
            // Normalising removes it, and the file must equal that reduced form.
            QCOMPARE(stored, bp::normalisieren(got));
            QVERIFY(!stored.contains("quelle"));
            QCOMPARE(stored.value("show_kalvoria_credit").toBool(), false);
            // Besides the JSON record a plain HTML file is kept, holding the header alone.
            QCOMPARE(QString::fromUtf8(read_file(bp::alte_html_datei())), header);
        } else if (!local.isEmpty()) {
            // Falling back to the local copy must only read it; a failed or empty server reply
            // never changes the file.
            QCOMPARE(read_file(bp::lokale_datei()), local_before);
        } else {
            // The empty record is a result for the caller only. Writing it would leave a local
            // copy where none had been saved.
            QVERIFY(!QFile::exists(bp::lokale_datei()));
        }
    }

    void serverErrorTexts_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error");
        // 401 and 404 have fixed texts, so the server's own "x" and "Not Found" are not shown.
        // Other failures show the server's detail text if there is one, as in the row "500 with
        // detail".
        QTest::newRow("401 twice") << Reply::error(401, "x") << "Die Anmeldung ist abgelaufen. Bitte neu anmelden.";
        QTest::newRow("404") << Reply::error(404, "Not Found")
                             << "Der Server kennt noch kein praxisweites Briefpapier. Bitte den Server aktualisieren.";
        QTest::newRow("500 with detail") << Reply::error(500, "Datenbank gesperrt") << "Datenbank gesperrt";
        // Two fallbacks without a detail text: a JSON body gives the general message, a body that
        // is not JSON gives the one with the status number.
        QTest::newRow("500 without detail") << Reply::json(QJsonObject{{"x", 1}}, 500) << "Unbekannter KI-Fehler";
        QTest::newRow("502 no JSON") << Reply::text("Bad Gateway", 502) << "Server-Fehler (HTTP 502)";
        QTest::newRow("down") << Reply::dropConnection() << "Der Server ist nicht erreichbar.";
        // A page delivered with status 200, such as a login page put in between, must still come
        // out as an error and not as an empty letterhead.
        QTest::newRow("200 proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html")
                                        << "Unerwartete Antwort des Servers.";
    }

    void serverErrorTexts()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        server.on("GET", "letterhead", reply);
        const servcon::ApiReply got = bp::get_letterhead();
        QVERIFY(got.is_error());
        QCOMPARE(got.error(), error);
        QVERIFY(!got.object().contains("forbidden")); // only a refused PUT
    }

    void ladenCachesFor120Seconds()
    {
        server.on("GET", "letterhead", Reply::json(filled("<p>Eins</p>")));
        QCOMPARE(bp::laden().value("quelle").toString(), QString("server"));
        // At 119 seconds the record is still fresh, so the request count stays at 1.
        fixed.advance_secs(119);
        QJsonObject second = bp::laden();
        QCOMPARE(server.requestsTo("GET", "/letterhead").size(), 1);
        second.insert("header_html", "verändert"); // callers get copies
        QCOMPARE(bp::laden().value("header_html").toString(), QString("<p>Eins</p>"));
        QCOMPARE(server.requestsTo("GET", "/letterhead").size(), 1);

        // Passing true skips the cache although the record is still fresh, and the new reading
        // starts the 120 seconds again.
        QCOMPARE(bp::laden(true).value("header_html").toString(), QString("<p>Eins</p>"));
        QCOMPARE(server.requestsTo("GET", "/letterhead").size(), 2);
        // Now 240 seconds after the first read and 121 after the forced one, so the cached record
        // is too old and a third request goes out.
        fixed.advance_secs(121);
        bp::laden();
        QCOMPARE(server.requestsTo("GET", "/letterhead").size(), 3);
    }

    // ---------------------------------------------------------- speichern

    void speichern_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<bool>("folder_usable");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("on_server");
        QTest::addColumn<QString>("meldung");
        // ok means that the record was kept in at least one place, on_server that the whole
        // practice has it. The message must make clear which of the two happened.
        QTest::newRow("200") << Reply::json(QJsonObject{{"version", 1}}) << true << true << true
                             << "Das Briefpapier wurde für die ganze Praxis gespeichert.";
        QTest::newRow("403") << Reply::error(403, "Forbidden") << true << true << false
                             << "Das Briefpapier wurde nur auf diesem Rechner gespeichert.\n"
                                "(Das Briefpapier der Praxis darf nur ein Administrator ändern.)";
        QTest::newRow("404") << Reply::error(404, "Not Found") << true << true << false
                             << "Das Briefpapier wurde nur auf diesem Rechner gespeichert.\n"
                                "(Der Server kennt noch kein praxisweites Briefpapier. Bitte den Server aktualisieren.)";
        // Neither place took the record. The message gives the server's reason, not the one from
        // the local write.
        QTest::newRow("403, no folder") << Reply::error(403, "Forbidden") << false << false << false
                                        << "Das Briefpapier konnte nicht gespeichert werden: "
                                           "Das Briefpapier der Praxis darf nur ein Administrator ändern.";
    }

    void speichern()
    {
        QFETCH(Reply, reply);
        QFETCH(bool, folder_usable);
        QFETCH(bool, ok);
        QFETCH(bool, on_server);
        QFETCH(QString, meldung);
        server.on("PUT", "letterhead", reply);
        server.on("GET", "letterhead", Reply::json(bp::leer()));
        if (!folder_usable) {
            // Neither ~/quendal nor ~/.quendal can be a folder.
            QVERIFY(QDir(letterhead_dir()).removeRecursively());
            // A plain file of this name keeps the fallback folder from being created, so the local
            // write has nowhere to go.
            write_file(home->path() + "/.quendal", "kein Ordner");
        }
        bp::laden(); // fills the cache, which the save must drop

        QJsonObject rec = filled("<p>Müller &amp; Söhne</p>");
        // These two keys must not travel: quelle is added on reading and modified is not part of a
        // normalised record.
        rec.insert("quelle", "server");
        rec.insert("modified", "gestern");
        const QJsonObject got = save(rec);
        QCOMPARE(got.value("ok").toBool(), ok);
        QCOMPARE(got.value("server").toBool(), on_server);
        QCOMPARE(got.value("meldung").toString(), meldung);
        // Kept on this computer for good only where the server said so.
        QCOMPARE(got.value("nur_lokal").toBool(), ok && !on_server);

        // value(0) yields a default request if no PUT was made, so the comparison fails in an
        // orderly way instead of reading past the end.
        const QJsonObject body = server.requestsTo("PUT", "/letterhead").value(0).jsonObject();
        QCOMPARE(body, bp::normalisieren(rec));
        // Five keys in all, so neither quelle nor modified slipped through.
        QCOMPARE(body.keys().size(), 5);
        QCOMPARE(QFile::exists(bp::lokale_datei()), folder_usable);
        if (folder_usable)
            QVERIFY(read_file(bp::lokale_datei()).contains("Müller"));
        bp::laden();
        // One read before the save and one after it. The clock has not moved, so the second
        // request proves that the save dropped the cache, even in the rows where the server
        // refused it.
        QCOMPARE(server.requestsTo("GET", "/letterhead").size(), 2);
    }

    // The practice has the new letterhead, this workstation's copy (printed
    // without a server) could not be written: said in one line, the old
    // copy intact.
    void savedOnServerLocalCopyOnFullDisk()
    {
        QUENDAL_FULL_DISK(disk, 256 * 1024, letterhead_dir());
        // The old copy has to be written while there is still room; only then is the disk filled.
        // The new header, with 6000 extra characters, no longer fits.
        QVERIFY(bp::lokal_speichern(filled("<p>Alt</p>")));
        server.on("PUT", "letterhead", Reply::json(QJsonObject{{"version", 2}}));
        disk.fill();
        const QJsonObject got = save(filled("<p>Neu</p>" + QString(6000, 'n')));
        QCOMPARE(got.value("ok").toBool(), true);
        QCOMPARE(got.value("server").toBool(), true);
        QCOMPARE(got.value("lokal").toBool(), false);
        QCOMPARE(got.value("meldung").toString(),
                 QString("Das Briefpapier wurde für die ganze Praxis gespeichert.\n"
                         "Die Kopie auf diesem Rechner wurde nicht geschrieben: Auf dem Datenträger ist kein Platz mehr."));
        QCOMPARE(bp::lokal_laden().value("header_html").toString(), QString("<p>Alt</p>"));
        // Just the two files of the old copy: the failed write leaves no partial or temporary file
        // behind.
        QCOMPARE(disk.entries(), (QStringList{"briefpapier.html", "briefpapier.json"}));
    }

    // The same 403 is read differently by method. A refused PUT sets the forbidden flag and gets a
    // text about administrator rights, while a refused GET carries no flag.
    void forbiddenFlag()
    {
        server.on("PUT", "letterhead", Reply::error(403, "Forbidden"));
        const servcon::ApiReply got = bp::save_letterhead(bp::leer());
        QCOMPARE(got.object().value("forbidden").toBool(), true);
        QCOMPARE(got.error(), QString("Das Briefpapier der Praxis darf nur ein Administrator ändern."));
        server.on("GET", "letterhead", Reply::error(403, "Forbidden"));
        QVERIFY(!bp::get_letterhead().object().contains("forbidden"));
    }

    // Saved locally without the right; the practice's letterhead wins later.
    void serverLetterheadOverwritesOwnCopy()
    {
        server.on("PUT", "letterhead", Reply::error(403, "Forbidden"));
        QVERIFY(save(filled("<p>Eigener</p>")).value("ok").toBool());
        server.on("GET", "letterhead", Reply::json(filled("<p>Praxis</p>")));
        // Forced, so that the answer surely comes from the server and not from a cached record.
        // Reading it replaces both local files, the JSON record and the HTML header, which are
        // checked in turn.
        QCOMPARE(bp::laden(true).value("quelle").toString(), QString("server"));
        QCOMPARE(QString::fromUtf8(read_file(bp::alte_html_datei())), QString("<p>Praxis</p>"));
        QCOMPARE(bp::lokal_laden().value("header_html").toString(), QString("<p>Praxis</p>"));
    }

    void localFolderFallsBackToDotQuendal()
    {
        QVERIFY(QDir(letterhead_dir()).removeRecursively());
        QCOMPARE(bp::ordner(), home->path() + "/.quendal");
        // Nothing has created ~/.quendal by hand here, so finding the file there also shows that
        // the folder is made when needed.
        QVERIFY(bp::lokal_speichern(filled("<p>X</p>")));
        QVERIFY(QFile::exists(home->path() + "/.quendal/briefpapier.json"));
        // One line, non-ASCII as it is.
        QVERIFY(bp::lokal_speichern(filled("<p>Ärztin</p>")));
        const QByteArray json = read_file(bp::lokale_datei());
        QVERIFY(json.contains("Ärztin"));
        // Trimmed first, so a line break at the end of the file would be allowed, but none inside
        // the record.
        QVERIFY(!json.trimmed().contains('\n'));
    }

    // ---------------------------------------------------------- record

    void normalisieren_data()
    {
        QTest::addColumn<QJsonObject>("input");
        QTest::addColumn<QJsonObject>("expected");
        // Expected records are built from leer(), so the rows state only what differs from the
        // defaults.
        const QJsonObject empty = bp::leer();
        QJsonObject flag_off = empty;
        flag_off.insert("show_kalvoria_credit", false);
        QJsonObject with_header = empty;
        with_header.insert("header_html", "<p>K</p>");
        QJsonObject number_part = empty;
        number_part.insert("footer_html", "42");
        QTest::newRow("nothing") << QJsonObject() << empty;
        QTest::newRow("unknown keys and version dropped")
            << QJsonObject{{"version", 7}, {"header_html", "<p>K</p>"}, {"quelle", "server"}, {"x", 1}} << with_header;
        // Null is not the same as missing. A null part becomes an empty text and a null flag
        // becomes false, whereas a missing flag keeps its default, as in the row "nothing".
        QTest::newRow("nulls") << QJsonObject{{"header_html", QJsonValue()}, {"footer_html", ""},
                                              {"show_kalvoria_credit", QJsonValue()}}
                               << flag_off;
        QTest::newRow("flag false") << QJsonObject{{"show_kalvoria_credit", false}} << flag_off;
        QTest::newRow("flag 0") << QJsonObject{{"show_kalvoria_credit", 0}} << flag_off;
        // The flag goes by truthiness: 0 gives false, while a text such as "ja" counts as set.
        QTest::newRow("flag text") << QJsonObject{{"show_kalvoria_credit", "ja"}} << empty;
        QTest::newRow("number as text") << QJsonObject{{"footer_html", 42}} << number_part;
    }

    void normalisieren()
    {
        QFETCH(QJsonObject, input);
        QFETCH(QJsonObject, expected);
        QCOMPARE(bp::normalisieren(input), expected);
    }

    void gefuellt_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("filled");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("text") << QString("<p>Praxis</p>") << true;
        // A picture counts as content even without any text, so a letterhead made of a logo alone
        // is not taken for empty.
        QTest::newRow("image only") << QString("<p><img src=\"data:image/png;base64,AAAA\"></p>") << true;
        QTest::newRow("markup only") << QString("<p><b></b></p><br/>") << false;
        // Text inside style and title is not visible content and must not count, although it
        // remains if only the tags are stripped.
        QTest::newRow("head with style") << QString("<html><head><style>p { color: red; }</style><title>T</title>"
                                                    "</head><body><p></p></body></html>")
                                         << false;
        // The decorative line alone does not fill a part; together with text, in the last row, it
        // does.
        QTest::newRow("rule only") << bp::linie_html() << false;
        QTest::newRow("nbsp") << QString("<p>&nbsp;&nbsp;</p>") << false;
        QTest::newRow("rule and text") << bp::linie_html() + "<p>Tel.</p>" << true;
    }

    void gefuellt()
    {
        QFETCH(QString, html);
        QFETCH(bool, filled);
        QCOMPARE(bp::teil_gefuellt(html), filled);
        QJsonObject rec = bp::leer();
        // Only the part for following pages is set, so ist_leer() has to look beyond header and
        // footer to get this right.
        rec.insert("followup_html", html);
        QCOMPARE(bp::ist_leer(rec), !filled);
    }

    void lokalLaden_data()
    {
        QTest::addColumn<QByteArray>("json"); // null: no file
        QTest::addColumn<QByteArray>("html"); // null: no file
        QTest::addColumn<QJsonObject>("expected");
        QJsonObject from_html = bp::leer();
        // The text of the HTML file becomes the header unchanged, including the line break at its
        // end.
        from_html.insert("header_html", "<p>Alter Kopf</p>\n");
        QJsonObject from_json = bp::leer();
        from_json.insert("footer_html", "<p>F</p>");
        QTest::newRow("nothing") << QByteArray() << QByteArray() << bp::leer();
        // A readable JSON record wins and the HTML file beside it is ignored. Unknown keys are
        // dropped, and the missing flag gets its default.
        QTest::newRow("json with unknown keys, flag default")
            << QByteArray(R"({"footer_html": "<p>F</p>", "farbe": "rot", "quelle": "lokal"})")
            << QByteArray("<p>ignoriert</p>") << from_json;
        QTest::newRow(".html only") << QByteArray() << QByteArray("<p>Alter Kopf</p>\n") << from_html;
        // The HTML file is used when the JSON file is damaged as well as when it is missing.
        QTest::newRow("broken .json, .html") << QByteArray("{\"header_html\": ") << QByteArray("<p>Alter Kopf</p>\n")
                                             << from_html;
        QTest::newRow("broken .json alone") << QByteArray("[1, 2") << QByteArray() << bp::leer();
        // Valid JSON, but an array: it is treated like a damaged file, not as a record.
        QTest::newRow(".json not an object") << QByteArray("[1]") << QByteArray() << bp::leer();
    }

    void lokalLaden()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, html);
        QFETCH(QJsonObject, expected);
        // Null stands for "create no file", which is why isNull() is asked; an empty but non-null
        // value would create an empty file.
        if (!json.isNull())
            write_file(letterhead_dir() + "/briefpapier.json", json);
        if (!html.isNull())
            write_file(letterhead_dir() + "/briefpapier.html", html);
        QCOMPARE(bp::lokal_laden(), expected);
    }

    // ---------------------------------------------------------- images

    void bildZuDataUri_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("stored");
        // Widths above 600 are scaled down in proportion: 1200 x 800 is halved to 600 x 400.
        // Smaller images are not enlarged, and exactly 600 stays as it is.
        QTest::newRow("1200 wide") << QSize(1200, 800) << QSize(600, 400);
        QTest::newRow("400 wide") << QSize(400, 300) << QSize(400, 300);
        QTest::newRow("600 wide") << QSize(600, 10) << QSize(600, 10);
    }

    void bildZuDataUri()
    {
        QFETCH(QSize, size);
        QFETCH(QSize, stored);
        const QString uri = bp::bild_zu_data_uri(solid(size.width(), size.height()));
        QVERIFY(uri.startsWith("data:image/png;base64,"));
        const QImage back = bp::data_uri_zu_bild(uri);
        QCOMPARE(back.size(), stored);
        QCOMPARE(back.pixelColor(stored.width() / 2, stored.height() / 2), QColor(Qt::red));
        // A null image gives an empty string, not a data URI without content.
        QCOMPARE(bp::bild_zu_data_uri(QImage()), QString());
    }

    void dataUriRejected_data()
    {
        QTest::addColumn<QString>("uri");
        // The bare base64 text of a real PNG. Under the type text/plain it must still be refused,
        // so the declared type matters and not just the bytes.
        const QString png = bp::bild_zu_data_uri(solid(4, 4)).mid(QString("data:image/png;base64,").size());
        QTest::newRow("text") << "data:text/plain;base64," + png;
        QTest::newRow("html") << QString("data:text/html,<b>x</b>");
        QTest::newRow("not base64") << QString("data:image/png,abc");
        QTest::newRow("broken base64") << QString("data:image/png;base64,!!!");
        // Type and encoding are right here, but the decoded bytes "hallo" are no image.
        QTest::newRow("no image inside") << QString("data:image/png;base64,") + QString::fromLatin1(QByteArray("hallo").toBase64());
        QTest::newRow("file url") << QString("file:///etc/passwd");
        QTest::newRow("empty") << QString();
    }

    void dataUriRejected()
    {
        QFETCH(QString, uri);
        QVERIFY(bp::data_uri_zu_bild(uri).isNull());
    }

    // A server letterhead naming a PNG of this workstation (the scan folder,
    // say) shows nothing and is never uploaded with the next save.
    void localImagesNeverRead_data()
    {
        QTest::addColumn<bool>("as_url");
        QTest::newRow("path") << false;
        QTest::newRow("file url") << true;
    }

    void localImagesNeverRead()
    {
        QFETCH(bool, as_url);
        // A folder of its own, outside the temporary home, with a real file whose red would be
        // easy to see if it were ever loaded.
        QTemporaryDir scans;
        const QString png = scans.path() + "/befund.png";
        QVERIFY(solid(80, 40).save(png));
        const QString src = as_url ? QUrl::fromLocalFile(png).toString() : png;
        const QString header = "<p>Kopf<img src=\"" + src + "\" width=\"80\" height=\"40\"></p>";

        QTextDocument plain; // the fixture is real: Qt's own document reads it
        plain.setHtml(header);
        QVERIFY(plain.resource(QTextDocument::ImageResource, QUrl(src)).isValid());

        SafeTextDocument doc;
        doc.setHtml(header);
        QVERIFY(doc.image_for(src).isNull());
        // The document answers with a valid 1 x 1 image, where the plain document above loaded the
        // scan of 80 x 40. image_for() in contrast reports null, so callers can tell that there is
        // no usable picture.
        QCOMPARE(doc.resource(QTextDocument::ImageResource, QUrl(src)).value<QImage>().size(), QSize(1, 1));
        SafeTextDocument owner;
        // The copy needs the same refusal. QTextDocument::clone() would create a plain
        // QTextDocument, which reads local files. The clone belongs to owner and is deleted with
        // it.
        QTextDocument* clone = SafeTextDocument::safe_clone(doc, &owner);
        QCOMPARE(clone->resource(QTextDocument::ImageResource, QUrl(src)).value<QImage>().size(), QSize(1, 1));

        // Drawn, as the editor and the print engine draw them: no red pixel.
        for (QTextDocument* d : {static_cast<QTextDocument*>(&doc), clone}) {
            QImage canvas(400, 100, QImage::Format_ARGB32);
            canvas.fill(Qt::white);
            {
                // The inner block ends the painter before the pixels are read.
                QPainter p(&canvas);
                d->drawContents(&p);
            }
            bool red = false;
            for (int y = 0; y < canvas.height() && !red; ++y)
                for (int x = 0; x < canvas.width() && !red; ++x)
                    red = canvas.pixelColor(x, y) == QColor(Qt::red);
            QVERIFY(!red);
        }
        QVERIFY(doc.image_for(src).isNull()); // drawing registered nothing

        server.on("PUT", "letterhead", Reply::json(QJsonObject()));
        QVERIFY(save(filled(bp::html_mit_bildern(doc))).value("server").toBool());
        const QByteArray body = server.requestsTo("PUT", "/letterhead").value(0).body;
        QVERIFY(!body.contains("data:image"));
        // 40 base64 characters stand for the first 30 bytes of the file. This catches the scan
        // being sent in another form than the data URI ruled out above.
        QVERIFY(!body.contains(read_file(png).toBase64().left(40)));
    }

    void registeredAndDataImagesEmbedded()
    {
        SafeTextDocument doc;
        // Registered under a name that only this document knows, as opposed to a file or a data
        // URI. It is wider than 600, so embedding must also scale it.
        doc.addResource(QTextDocument::ImageResource, QUrl("eingefuegt-1"), solid(1200, 600, Qt::blue));
        const QString kept = bp::bild_zu_data_uri(solid(10, 10, Qt::green));
        doc.setHtml("<p><img src=\"eingefuegt-1\"> <img src='" + kept + "'> <img src=\"\"></p>");
        const QString html = bp::html_mit_bildern(doc);
        QVERIFY(!html.contains("eingefuegt-1"));
        // Three images go in but only two data URIs come out, because the one with the empty
        // source has nothing to embed.
        QCOMPARE(html.count("data:image/png;base64,"), 2);
        // An image that already is a data URI is taken over character by character and not encoded
        // again.
        QVERIFY(html.contains(kept));

        SafeTextDocument again;
        again.setHtml(html);
        // The first source in the document is the registered image, now as a data URI. 1200 x 600
        // has become 600 x 300, and the new document shows it without the registration, so the
        // HTML stands on its own.
        const QString first = QRegularExpression("src=\"(data:[^\"]+)\"").match(html).captured(1);
        QCOMPARE(again.image_for(first).size(), QSize(600, 300));
        QCOMPARE(again.image_for(first).pixelColor(5, 5), QColor(Qt::blue));
    }

    // ---------------------------------------------------------- templates

    void praxisdaten_data()
    {
        QTest::addColumn<Reply>("practice");
        QTest::addColumn<Reply>("accounts");
        QTest::addColumn<QJsonObject>("user");
        QTest::addColumn<QJsonObject>("expected");
        // Covers the repairs to the data: the name is trimmed, the empty specialization gives way
        // to fachrichtung, the numeric plz is joined with the location to "79098 Freiburg", and
        // the empty email is taken from the mail account.
        const QJsonObject practice{{"name", " Hausarztpraxis am Markt "},
                                   {"specialization", ""},
                                   {"fachrichtung", "Allgemeinmedizin"},
                                   {"street", "Marktplatz 3"},
                                   {"plz", 79098},
                                   {"location", "Freiburg"},
                                   {"phone", "0761 1234"},
                                   {"fax", ""},
                                   {"email", ""},
                                   {"website", "www.praxis.example"}};
        const QJsonArray accounts{QJsonObject{{"email", "info@praxis.example"}}};
        QTest::newRow("filled")
            << Reply::json(practice) << Reply::json(accounts)
            << QJsonObject{{"title", "Dr."}, {"prename", "Anna"}, {"name", "Kern"}}
            << QJsonObject{{"name", "Hausarztpraxis am Markt"}, {"fach", "Allgemeinmedizin"}, {"arzt", "Dr. Anna Kern"},
                           {"strasse", "Marktplatz 3"}, {"ort", "79098 Freiburg"}, {"telefon", "0761 1234"},
                           {"fax", ""}, {"email", "info@praxis.example"}, {"web", "www.praxis.example"}};
        // Without practice data most fields get a placeholder text, but fach, fax and web stay
        // empty. The account entry is not an object and is passed over, and the empty title and
        // surname leave "Anna" without extra spaces.
        QTest::newRow("server fails")
            << Reply::error(500, "kaputt") << Reply::json(QJsonArray{"kein Datensatz"})
            << QJsonObject{{"title", ""}, {"prename", "Anna"}, {"name", ""}}
            << QJsonObject{{"name", "Praxis/Klinik Name"}, {"fach", ""}, {"arzt", "Anna"},
                           {"strasse", "Straße und Hausnummer"}, {"ort", "PLZ Ort"}, {"telefon", "[Telefon]"},
                           {"fax", ""}, {"email", "[E-Mail]"}, {"web", ""}};
        // An array where an object is expected counts as no practice data. Without a user the
        // doctor's name gets a placeholder too.
        QTest::newRow("no user") << Reply::json(QJsonArray()) << Reply::json(QJsonArray()) << QJsonObject()
                                 << QJsonObject{{"name", "Praxis/Klinik Name"}, {"fach", ""},
                                                {"arzt", "Dr. med. Vorname Nachname"},
                                                {"strasse", "Straße und Hausnummer"}, {"ort", "PLZ Ort"},
                                                {"telefon", "[Telefon]"}, {"fax", ""}, {"email", "[E-Mail]"},
                                                {"web", ""}};
    }

    void praxisdaten()
    {
        QFETCH(Reply, practice);
        QFETCH(Reply, accounts);
        QFETCH(QJsonObject, user);
        QFETCH(QJsonObject, expected);
        server.on("GET", "settings/praxis/1", practice);
        server.on("GET", "settings/praxismail/all", accounts);
        // The doctor's name comes from the signed-in user in the config, not from the two replies
        // above.
        config::set_user(user);
        QCOMPARE(bp::praxisdaten(), expected);
    }

    void vorlagen()
    {
        // The name contains all five characters that need escaping in HTML, so a template that
        // inserts it raw is caught below. The empty web entry covers a missing line.
        const QJsonObject d{{"name", "Kern & <Partner> \"Praxis\" 's"}, {"fach", "Innere"}, {"arzt", "Dr. Kern"},
                            {"strasse", "Weg 1"}, {"ort", "79098 Freiburg"}, {"telefon", "0761"},
                            {"fax", "0762"}, {"email", "a@b.example"}, {"web", ""}};
        const QString logo = bp::bild_zu_data_uri(solid(300, 100, Qt::blue));
        const QJsonArray all = bp::vorlagen(d, logo);
        QStringList names;
        for (const QJsonValue& v : all)
            names << v.toObject().value("name").toString();
        // Names and order are both fixed here; adding or moving a template means changing this
        // list.
        QCOMPARE(names, (QStringList{"Klassisch zentriert", "Zweispaltig, Logo links", "Schmal mit Akzentlinie",
                                     "Rechtsbündiger Block", "Farbiges Band", "Serife, ruhig"}));
        for (const QJsonValue& v : all) {
            const QJsonObject t = v.toObject();
            QVERIFY2(!t.value("beschreibung").toString().isEmpty(), qPrintable(names.join(",")));
            const QString header = t.value("header_html").toString();
            // The exact escaped form is expected, with the apostrophe as &#x27;. Further down the
            // parsed document must show the original characters again, which rules out escaping
            // twice.
            QVERIFY(header.contains("Kern &amp; &lt;Partner&gt; &quot;Praxis&quot; &#x27;s"));
            QVERIFY(!header.contains("<Partner>"));
            // The logo is 300 pixels wide but shown at 150, while the embedded image keeps its
            // full size.
            QVERIFY(header.contains("width=\"150\""));
            QVERIFY(header.contains(logo));
            QVERIFY(t.value("followup_html").toString().contains("{{SEITE}}"));
            QVERIFY(t.value("footer_html").toString().contains("Kern &amp;"));
            SafeTextDocument doc;
            doc.setHtml(header);
            QVERIFY(doc.toPlainText().contains("Kern & <Partner> \"Praxis\" 's"));
            QVERIFY(doc.toPlainText().contains("Fax 0762"));
            QVERIFY(doc.lastBlock().text().isEmpty()); // ends with an empty paragraph
            // The document can decode the logo from its data URI alone, since nothing was
            // registered with it.
            QVERIFY(!doc.image_for(logo).isNull());
        }
        // Without a logo no image at all.
        for (const QJsonValue& v : bp::vorlagen(d))
            QVERIFY(!v.toObject().value("header_html").toString().contains("<img"));
    }
};

// Supplies main() with an application object, which the text documents and painting need. The moc
// file is included after it because a class with Q_OBJECT stands in this source file and not in a
// header.
QTEST_MAIN(TestBriefpapier)
#include "test_briefpapier.moc"
