// The import worker on the fake server: the patient number of a file, the
// filing in both modes, the patient check, progress, stop and the ends of a
// run without PDFs.
#include "archive/legacyimport/fake_container_runner.h"
#include "archive/legacyimport/import_thread.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::legacy;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

struct Run {
    QList<QPair<int, QString>> progress;
    QJsonObject stats;
    QString error;
    bool ended = false;
};

// Runs the import in the calling thread. The callbacks write into the local r by reference, so
// they are valid only until this function returns.
Run run(const ImportJob& job, std::function<bool()> stop = {})
{
    Run r;
    ImportEvents events;
    // The middle argument, the total, is dropped here; progressOfTenFiles checks it to be 100.
    events.progress = [&](int current, int, const QString& message) { r.progress.append({current, message}); };
    events.finished = [&](const QJsonObject& s) {
        r.stats = s;
        r.ended = true;
    };
    events.error = [&](const QString& e) {
        r.error = e;
        r.ended = true;
    };
    // Without a stop argument this is an empty std::function. Calling one throws
    // std::bad_function_call, so the worker has to test it before asking.
    events.stop_asked = std::move(stop);
    run_import(job, events);
    return r;
}

// A run that ended in an error has no stats, and the missing key then reads as an empty array.
QJsonArray lines(const Run& r)
{
    return r.stats.value("error_files").toArray();
}

} // namespace

// One object serves the whole run: server, folder and clock are shared by all tests, and init()
// resets routes, request log and files before each test function and each data row. Tests put
// their PDFs below "in", run the import, then compare its stats with what the server received and
// what lies in "patfiles".
class TestImportThread : public QObject {
    Q_OBJECT
    FakeServer server;
    QTemporaryDir dir;
    // Both forms of the time in the expected values come from this one instant: 20250304_050607 in
    // the names of copies and 2025-03-04T05:06:07 in the posted records.
    FixedClock fixed{QDateTime(QDate(2025, 3, 4), QTime(5, 6, 7))};

    QString folder(const QString& name) const { return dir.filePath(name); }

    // A PDF below the import folder, with a modification time of its own.
    QString pdf(const QString& relative, const QByteArray& body = "%PDF-1.4\n%%EOF\n")
    {
        const QString path = folder("in/" + relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // A failed write gives an empty path and does not fail the test by itself.
        if (!f.open(QIODevice::WriteOnly) || f.write(body) != body.size())
            return {};
        // setFileTime needs an open file, so it is called before f closes at the end of the scope.
        f.setFileTime(QDateTime(QDate(2019, 1, 2), QTime(3, 4, 5)), QFileDevice::FileModificationTime);
        return path;
    }

    void known_patients(const QList<int>& known)
    {
        // The list is captured by value because the server keeps the handler after this function
        // has returned. With {1001} known, a request for 2002 captures "2002", is not found in the
        // list and gets the 404 that stands for an unknown patient.
        server.onRegex("GET", "patients/num/(-?[0-9]+)", [known](const test::RecordedRequest& req) {
            const int n = req.captures.value(0).toInt();
            if (!known.contains(n))
                return Reply::error(404, "Patient not found");
            return Reply::json(QJsonObject{{"patnum", n}, {"name", "Muster"}});
        });
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The order matters: the base URL is read from the running server, and the user is added
        // before a token is issued for it.
        QVERIFY(server.start());
        server.addUser("admin", "pw");
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        set_clock(&fixed);
        set_interval_override("servcon.REQUEST_TIMEOUT", 2000);
    }

    // set_clock() was given the address of a member, so it is taken back before this object is
    // destroyed.
    void cleanupTestCase() { set_clock(nullptr); }

    void init()
    {
        server.resetRoutes();
        server.clearLog();
        // Both folders are removed and not made again. pdf() creates "in" when it writes, a test
        // without PDFs has to create it itself, and documentsMode relies on "patfiles" being
        // absent.
        QDir(folder("in")).removeRecursively();
        QDir(folder("patfiles")).removeRecursively();
        set_patfiles_folder(folder("patfiles"));
        // Both imports accept by default. A test that wants a refusal registers the route again
        // after init(), as documentsMode does.
        server.on("POST", "patfiles/import/", Reply::json(QJsonObject{{"message", "success"}}));
        server.on("POST", "documents/import/", Reply::json(QJsonObject{{"message", "success"}}));
    }

    void patnum_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("patnum"); // -1000: none
        // The part of the file name before the underscore comes first, and the folders are tried
        // from the inside outwards only if it is no number.
        QTest::newRow("file name") << "/x/12345_Befund.pdf" << qint64(12345);
        QTest::newRow("folder") << "/x/pat/678/Befund.pdf" << qint64(678);
        // Zero and negative numbers count in a file name but not as a folder name; compare the
        // rows "zero in the name" and "signed with blanks".
        QTest::newRow("folder 0") << "/x/pat/0/Befund.pdf" << qint64(-1000);
        QTest::newRow("no number") << "/x/pat/Befund.pdf" << qint64(-1000);
        QTest::newRow("zero in the name") << "/x/0_x.pdf" << qint64(0);
        QTest::newRow("signed with blanks") << "/x/ -5 _x.pdf" << qint64(-5);
        QTest::newRow("plus sign") << "/x/+7_x.pdf" << qint64(7);
        QTest::newRow("outer folder") << "/x/4711/scans/Befund.pdf" << qint64(4711);
        // "12a" is rejected as a whole and not read as 12, so the folder 33 decides.
        QTest::newRow("name part not a number") << "/x/33/12a_x.pdf" << qint64(33);
        QTest::newRow("negative folder") << "/x/-3/Befund.pdf" << qint64(-1000);
        // Twenty nines exceed the qint64 maximum of 9223372036854775807, so the conversion fails,
        // and the folder "x" offers no number either.
        QTest::newRow("too large") << "/x/99999999999999999999_x.pdf" << qint64(-1000);
    }

    void patnum()
    {
        QFETCH(QString, path);
        QFETCH(qint64, patnum);
        const std::optional<qint64> n = extract_patnum(path);
        QCOMPARE(n.value_or(-1000), patnum);
    }

    // Mode "patfiles": the copy beside the scans with its timestamps, the
    // record posted; an unknown patient keeps the copy and is skipped.
    void patfilesMode()
    {
        known_patients({1001});
        const QString known = pdf("1001_Befund.pdf");
        pdf("2002_Labor.pdf");
        pdf("Brief.pdf");
        const Run r = run({folder("in"), "patfiles", QString()});
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        // The three files add up as 1 imported and 2 skipped. files_copied is 1 although two
        // copies lie in the folder, because the copy for the unknown patient 2002 is not counted.
        QCOMPARE(r.stats, (QJsonObject{{"total", 3}, {"imported", 1}, {"skipped", 2}, {"errors", 0},
                                       {"error_files", QJsonArray{"2002_Labor.pdf: Patient 2002 nicht auf dem Server",
                                                                  "Brief.pdf: Keine Patientennummer gefunden"}},
                                       {"db_restored", false}, {"files_copied", 1}}));

        // The copy's name is the patient number, the time stamp and the full original name, which
        // is why 1001 appears twice.
        const QString copy = folder("patfiles/1001_20250304_050607_1001_Befund.pdf");
        QVERIFY(QFileInfo::exists(copy));
        QCOMPARE(QFileInfo(copy).lastModified(), QFileInfo(known).lastModified());
        QVERIFY(QFileInfo::exists(folder("patfiles/2002_20250304_050607_2002_Labor.pdf")));
        // Brief.pdf has no patient number and is therefore never copied.
        QCOMPARE(QDir(folder("patfiles")).entryList(QDir::Files).size(), 2);

        const auto posts = server.requestsTo("POST", "/patfiles/import/");
        QCOMPARE(posts.size(), 1);
        // The whole object is compared, so an added or missing field fails too. patnum is a JSON
        // number here but a string in the "documents" mode.
        QCOMPARE(posts[0].jsonObject(),
                 (QJsonObject{{"patnum", 1001}, {"file", copy}, {"diagnose", ""}, {"sender", ""}, {"specialization", ""},
                              {"doctor", ""}, {"opendev", ""}, {"password", ""}, {"client", "Import aus altem System"},
                              {"date", "2025-03-04T05:06:07"}, {"created", "2025-03-04T05:06:07"},
                              {"modified", "2025-03-04T05:06:07"}, {"source", "Import"},
                              {"desc", "Importiert aus: " + known}, {"rating", 0}, {"checked", false}, {"opened", false}}));
        QCOMPARE(server.requestsTo("GET", "/patients/num/1001").size(), 1);
    }

    // The check tells an unknown patient from a failed request.
    void patientCheck_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome"); // imported, skipped, error
        QTest::addColumn<QString>("line");
        // Eight server answers are tried in both modes, with the same outcome and the same line
        // expected from each.
        for (const QString mode : {"patfiles", "documents"}) {
            const QByteArray m = mode.toUtf8();
            QTest::newRow(m + ": 404") << mode << 404 << QByteArray("{\"detail\":\"x\"}") << "skipped"
                                      << "1001_a.pdf: Patient 1001 nicht auf dem Server";
            // Status 200 alone does not prove that the patient exists: an empty object, null or no
            // body at all counts as unknown.
            QTest::newRow(m + ": empty object") << mode << 200 << QByteArray("{}") << "skipped"
                                               << "1001_a.pdf: Patient 1001 nicht auf dem Server";
            QTest::newRow(m + ": null") << mode << 200 << QByteArray("null") << "skipped"
                                       << "1001_a.pdf: Patient 1001 nicht auf dem Server";
            QTest::newRow(m + ": no body") << mode << 204 << QByteArray() << "skipped"
                                          << "1001_a.pdf: Patient 1001 nicht auf dem Server";
            // Of the error statuses only 404 means "unknown". After a 500 or 403 the question
            // stays open, so the file counts as an error and not as skipped.
            QTest::newRow(m + ": server error") << mode << 500 << QByteArray("{}") << "error"
                                               << "1001_a.pdf: Patient 1001 konnte nicht geprüft werden (HTTP 500)";
            QTest::newRow(m + ": forbidden") << mode << 403 << QByteArray("{}") << "error"
                                            << "1001_a.pdf: Patient 1001 konnte nicht geprüft werden (HTTP 403)";
            QTest::newRow(m + ": known") << mode << 200 << QByteArray("{\"patnum\":1001}") << "imported" << "";
            // patientCheck() sends this with the JSON content type as well, so only the body shows
            // that the answer did not come from the expected service.
            QTest::newRow(m + ": HTML page") << mode << 200 << QByteArray("<html><body>Proxy</body></html>") << "error"
                                            << "1001_a.pdf: Patient 1001 konnte nicht geprüft werden (Unerwartete Antwort des Servers.)";
        }
    }

    void patientCheck()
    {
        QFETCH(QString, mode);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        QFETCH(QString, line);
        server.on("GET", "patients/num/1001", Reply::raw(body, "application/json", status));
        pdf("1001_a.pdf");
        const Run r = run({folder("in"), mode, QString()});
        // Exactly one of the three counters may be 1, so a file counted twice fails as well.
        QCOMPARE(r.stats.value("imported").toInt(), outcome == "imported" ? 1 : 0);
        QCOMPARE(r.stats.value("skipped").toInt(), outcome == "skipped" ? 1 : 0);
        QCOMPARE(r.stats.value("errors").toInt(), outcome == "error" ? 1 : 0);
        QCOMPARE(lines(r), line.isEmpty() ? QJsonArray() : QJsonArray{line});
        const QString endpoint = mode == "patfiles" ? "/patfiles/import/" : "/documents/import/";
        QCOMPARE(server.requestsTo("POST", endpoint).size(), outcome == "imported" ? 1 : 0);
        // A failed check leaves nothing behind to be imported twice.
        const int copies = QDir(folder("patfiles")).entryList(QDir::Files).size();
        // In "patfiles" mode a skipped file keeps its copy, so imported and skipped both expect 1.
        // In "documents" mode the folder does not exist, and entryList() is then empty.
        QCOMPARE(copies, mode == "patfiles" && outcome != "error" ? 1 : 0);
    }

    // Mode "documents": the PDF itself in Base64; a refused post is skipped.
    void documentsMode()
    {
        known_patients({1001, 1002});
        QByteArray body("%PDF-1.7\n");
        // The bytes are appended one by one because a NUL inside a string literal would end the
        // append there.
        body += '\xE4';
        body += '\xFF';
        body += '\0';
        body += " binär\n%%EOF\n";
        pdf("sub/1001_Befund.PDF", body);
        pdf("1002_Labor.pdf");
        server.on("POST", "documents/import/").handle([](const test::RecordedRequest& req) {
            // toString() gives an empty string for a JSON number, so this refusal works only
            // because the mode sends patnum as a string.
            return req.jsonObject().value("patnum").toString() == "1002" ? Reply::error(500, "voll")
                                                                          : Reply::json(QJsonObject{});
        });
        const Run r = run({folder("in"), "documents", QString()});
        QCOMPARE(r.stats.value("imported").toInt(), 1);
        QCOMPARE(r.stats.value("skipped").toInt(), 1);
        QCOMPARE(lines(r), QJsonArray{"1002_Labor.pdf: Der Server hat die Datei nicht angenommen"});
        const auto posts = server.requestsTo("POST", "/documents/import/");
        QCOMPARE(posts.size(), 2);
        // The file in "in" itself is posted before the one in "sub", so 1001 is the second
        // request. Its upper-case extension shows that the search for PDFs ignores case.
        QCOMPARE(posts[1].jsonObject(), (QJsonObject{{"patnum", "1001"}, {"documentname", "1001_Befund.PDF"},
                                                     {"file", QString::fromLatin1(body.toBase64())},
                                                     {"filetype", "application/pdf"}, {"source", "Import aus altem System"},
                                                     {"created", "2025-03-04T05:06:07"}}));
        QVERIFY(!QFileInfo::exists(folder("patfiles")));
    }

    // Ten files through the worker object: 30, 37, … 93, then `finished`.
    void progressOfTenFiles()
    {
        known_patients({1001});
        for (int i = 0; i < 10; ++i)
            pdf(QStringLiteral("1001_%1.pdf").arg(i));
        ImportThread worker(folder("in"), "documents");
        // The spies are attached before start() so that the first signals are not missed.
        QSignalSpy progress(&worker, &ImportThread::progress);
        QSignalSpy finished(&worker, &ImportThread::finished);
        worker.start();
        QVERIFY(worker.is_running());
        QVERIFY(finished.wait(20000));
        QVERIFY(!worker.is_running());
        QList<int> positions;
        for (const auto& args : progress) {
            positions << args[0].toInt();
            QCOMPARE(args[1].toInt(), 100);
        }
        // The first 30 belongs to collecting the files. File i, counted from 0, is then announced
        // at 30 + 70 * i / 10: file 3 at 51 and file 9 at 93. The position is sent before the file
        // is filed, so the list ends below 100.
        QCOMPARE(positions, (QList<int>{30, 30, 37, 44, 51, 58, 65, 72, 79, 86, 93}));
        QCOMPARE(progress[0][2].toString(), QString("Sammle PDF-Dateien..."));
        QCOMPARE(progress[1][2].toString(), QString("Importiere: 1001_0.pdf"));
        QCOMPARE(finished[0][0].toJsonObject().value("imported").toInt(), 10);
    }

    void stopAfterTheThirdFile()
    {
        known_patients({1001});
        for (int i = 0; i < 10; ++i)
            pdf(QStringLiteral("1001_%1.pdf").arg(i));
        int asked = 0;
        // The first three calls return false and the fourth returns true. Three imported files
        // therefore also prove that the worker asks just once before each file.
        const Run r = run({folder("in"), "documents", QString()}, [&asked] { return ++asked > 3; });
        QVERIFY(r.error.isEmpty());
        // The total still counts all ten files found, and a stopped run ends with stats, not with
        // an error.
        QCOMPARE(r.stats.value("total").toInt(), 10);
        QCOMPARE(r.stats.value("imported").toInt(), 3);
        QCOMPARE(server.requestsTo("POST", "/documents/import/").size(), 3);
    }

    // Two files of one name from two folders in the same second.
    void nameCollisionKeepsBoth()
    {
        known_patients({1001});
        pdf("a/1001_Befund.pdf", "%PDF-1.4 a\n");
        pdf("b/1001_Befund.pdf", "%PDF-1.4 b\n");
        const Run r = run({folder("in"), "patfiles", QString()});
        QCOMPARE(r.stats.value("imported").toInt(), 2);
        QFile first(folder("patfiles/1001_20250304_050607_1001_Befund.pdf"));
        // Number, second and original name are all equal, so the second copy gets " (2)" before
        // its extension.
        QFile second(folder("patfiles/1001_20250304_050607_1001_Befund (2).pdf"));
        QVERIFY(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
        // Reading both in this order also checks that the file from folder "a" kept the plain
        // name.
        QCOMPARE(first.readAll() + second.readAll(), QByteArray("%PDF-1.4 a\n%PDF-1.4 b\n"));
        const auto posts = server.requestsTo("POST", "/patfiles/import/");
        QCOMPARE(posts.size(), 2);
        // The record must point to the renamed copy, or both records would lead to the first file.
        QCOMPARE(posts[1].jsonObject().value("file").toString(), second.fileName());
    }

    void runsWithoutPdfs_data()
    {
        QTest::addColumn<bool>("dump");
        QTest::addColumn<bool>("restores");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << false << false << "Keine PDF-Dateien im angegebenen Verzeichnis gefunden.";
        // The messages are joined by a line break, so the failed restore does not hide that there
        // were no PDFs.
        QTest::newRow("failed restore")
            << true << false
            << "Keine PDF-Dateien im angegebenen Verzeichnis gefunden.\n"
               "Datenbank-Import: Docker nicht gefunden. Bitte stellen Sie sicher, dass Docker läuft.";
        QTest::newRow("restored") << true << true << "";
    }

    void runsWithoutPdfs()
    {
        QFETCH(bool, dump);
        QFETCH(bool, restores);
        QFETCH(QString, error);
        // The test keeps its own pointer to the runner, to read what the import sent after the
        // run.
        auto runner = std::make_shared<FakeContainerRunner>();
        if (restores) {
            runner->ps = FakeContainerRunner::answer("db\n");
            runner->env = FakeContainerRunner::answer("MYSQL_ROOT_PASSWORD=pw\n");
        } else {
            runner->ps = FakeContainerRunner::missing();
        }
        set_container_runner(runner);
        const QString backup = folder("backup.sql");
        QFile f(backup);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("-- Table structure for table `users`\nINSERT INTO `users` VALUES (1);\n");
        f.close();
        // init() removed the folder and no pdf() call makes it here, so the run finds it present
        // but empty.
        QDir().mkpath(folder("in"));
        const Run r = run({folder("in"), "patfiles", dump ? backup : QString()});
        // Put back before the comparisons, because a failing QCOMPARE returns at once and would
        // leave the fake in place for later tests.
        set_container_runner(nullptr);
        // A successful restore is enough for a good end: the same empty folder gives no error
        // then.
        QCOMPARE(r.error, error);
        if (restores) {
            QCOMPARE(r.stats.value("db_restored").toBool(), true);
            QCOMPARE(r.progress.last(), (QPair<int, QString>{100, "Import abgeschlossen"}));
            QVERIFY(runner->received.contains("INSERT INTO `users` VALUES (1);\n"));
            // The password found in the container's environment is handed on in MYSQL_PWD, which
            // the MySQL client reads by itself.
            QCOMPARE(runner->last_variables, (QMap<QString, QByteArray>{{"MYSQL_PWD", "pw"}}));
            QCOMPARE(runner->last_command.last(), QString("quendal"));
        }
    }

    // A failed restore is a problem line; the PDFs are filed all the same.
    void failedRestoreGoesOnWithThePdfs()
    {
        known_patients({1001});
        auto runner = std::make_shared<FakeContainerRunner>();
        // The command itself works but lists no container, unlike missing() above, so the restore
        // fails one step later and with another message.
        runner->ps = FakeContainerRunner::answer("");
        set_container_runner(runner);
        const QString backup = folder("backup.sql");
        QFile f(backup);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        pdf("1001_a.pdf");
        const Run r = run({folder("in"), "documents", backup});
        set_container_runner(nullptr);
        // The restore is announced at 0, before the PDFs are collected.
        QCOMPARE(r.progress.first(), (QPair<int, QString>{0, "Importiere Datenbank-Backup..."}));
        QCOMPARE(r.stats.value("imported").toInt(), 1);
        QCOMPARE(r.stats.value("db_restored").toBool(), false);
        // Because a PDF was filed, the failure arrives in error_files of a finished run and not
        // through the error callback.
        QCOMPARE(lines(r), QJsonArray{"Datenbank-Import: Fehler beim Finden des MySQL Containers: Kein laufender MySQL "
                                      "Container gefunden. Bitte starten Sie den Kalvoria Server."});
    }
};

// The tests need an event loop for signals and waits but no window system, so the guiless main is
// enough.
QTEST_GUILESS_MAIN(TestImportThread)
#include "test_import_thread.moc"
