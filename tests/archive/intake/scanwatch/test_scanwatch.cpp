#include "archive/intake/scanwatch.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/net/servcon.h"
#include "core/worker_keeper.h"
#include "scan_fixtures.h"
#include "tests/archive/viewer/pageview/pdf_fixtures.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QMutex>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

const QString kWs = QStringLiteral("ws-scan-1");

} // namespace

class TestScanwatch : public QObject {
    Q_OBJECT

    FakeServer server;
    QTemporaryDir idDir;
    std::unique_ptr<QTemporaryDir> scan;
    QMutex lock;
    QStringList lines;

    QString folder() const { return scan->path(); }
    QString file(const QString& name) const { return scan->filePath(name); }

    QStringList console()
    {
        QMutexLocker l(&lock);
        return lines;
    }

    void setScanpath(const QJsonValue& record)
    {
        server.on("GET", "settings/system/" + kWs, Reply::json(record));
    }

    // One whole check: its result, after every upload it started has ended.
    QString runCheck()
    {
        QString result;
        bool done = false;
        if (!scanwatch::check_for_files_async([&](const QString& r) {
                result = r;
                done = true;
            }))
            return QStringLiteral("<refused>");
        [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 20000); }();
        [&] { QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 20000); }();
        return result;
    }

    QList<RecordedRequest> uploads() const { return server.requestsTo("POST", "/patfiles"); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        QFile id(idDir.filePath("machine-id"));
        QVERIFY(id.open(QIODevice::WriteOnly));
        id.write(kWs.toUtf8() + "\n");
        id.close();
        wsuuid::set_machine_id_files({id.fileName()});
        scanwatch::set_console_sink([this](const QString& line) {
            QMutexLocker l(&lock);
            lines << line;
        });
    }

    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        set_interval_override(scanwatch::kCheckInterval, 20);
        // Passes are run by hand unless a test wants the watcher's own.
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
        scanwatch::reset_memory();
        server.resetRoutes();
        server.clearLog();
        scan = std::make_unique<QTemporaryDir>();
        setScanpath(QJsonObject{{"scanpath", folder()}});
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "neu.pdf"}}));
        QMutexLocker l(&lock);
        lines.clear();
    }

    void cleanupTestCase()
    {
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        scanwatch::set_console_sink(nullptr);
        clear_interval_overrides();
    }

    // What the stability check lets through, by content.
    void stability_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error"); // start of the failure, empty: passes

        const QByteArray pdf = fixtures::pages_a4(1);
        const QByteArray png = scanfix::make_image("PNG");
        const QByteArray jpg = scanfix::make_image("JPEG");
        const QByteArray gif = scanfix::make_image("GIF");
        const QByteArray docx = scanfix::make_docx("Befund");
        QTest::newRow("pdf") << "a.pdf" << pdf << "";
        QTest::newRow("pdf 50 bytes") << "a.pdf" << pdf.left(50) << "Datei zu klein (möglicherweise unvollständig): ";
        QTest::newRow("pdf truncated") << "a.pdf" << fixtures::truncated() << "PDF-Datei beschädigt: ";
        QTest::newRow("pdf garbage") << "a.pdf" << QByteArray(500, 'x') << "PDF-Datei beschädigt: ";
        QTest::newRow("png") << "a.png" << png << "";
        QTest::newRow("png truncated") << "a.png" << png.left(png.size() / 2) << "Bilddatei beschädigt: ";
        QTest::newRow("png cut before IEND") << "a.png" << png.left(png.size() - 12) << "Bilddatei beschädigt: ";
        QTest::newRow("jpg") << "a.jpg" << jpg << "";
        QTest::newRow("jpeg padded") << "a.jpeg" << jpg + QByteArray(16, '\0') << "";
        QTest::newRow("jpg truncated") << "a.jpg" << jpg.left(jpg.size() / 2) << "Bilddatei beschädigt: ";
        QTest::newRow("gif") << "a.gif" << gif << "";
        QTest::newRow("gif truncated") << "a.gif" << gif.left(gif.size() - 10) << "Bilddatei beschädigt: ";
        // TIFF and WebP are decoded where the image plugins are installed.
        for (const char* fmt : {"tiff", "webp"}) {
            if (!QImageReader::supportedImageFormats().contains(fmt))
                continue;
            const QByteArray img = scanfix::make_image(fmt);
            const QString name = QStringLiteral("a.") + fmt;
            QTest::addRow("%s", fmt) << name << img << "";
            QTest::addRow("%s truncated", fmt) << name << img.left(img.size() / 2) << "Bilddatei beschädigt: ";
        }
        QTest::newRow("docx") << "a.docx" << docx << "";
        QTest::newRow("docx crc broken") << "a.docx" << scanfix::crc_broken_docx()
                                         << "Office-Datei beschädigt (ZIP-Fehler): ";
        QTest::newRow("docx truncated") << "a.docx" << docx.left(docx.size() - 30)
                                        << "Office-Datei beschädigt (ZIP-Fehler): ";
        QTest::newRow("odt not a zip") << "a.odt" << QByteArray(300, 'x') << "Office-Datei beschädigt (ZIP-Fehler): ";
        QTest::newRow("txt has no content test") << "a.txt" << QByteArray(300, 'x') << "";
        QTest::newRow("doc has no content test") << "a.doc" << QByteArray(300, 'x') << "";
    }

    void stability()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        QVERIFY(scanfix::write(file(name), data));
        const scanwatch::Stability st = scanwatch::check_file_stability(file(name));
        QCOMPARE(st.ok, error.isEmpty());
        if (!error.isEmpty()) {
            QVERIFY2(st.error.startsWith(error), qPrintable(st.error));
            QVERIFY(st.error.contains(file(name)));
        } else {
            QCOMPARE(st.stamp.size, qint64(data.size()));
        }
    }

    // A small archive that unpacks to far more than the bound is refused
    // without being unpacked to its end.
    void zipBound()
    {
        const QByteArray bomb = scanfix::make_zip({{"content.xml", QByteArray(4 << 20, '\0')}});
        QVERIFY(bomb.size() < 100000);
        QVERIFY(scanfix::write(file("gross.odt"), bomb));
        QVERIFY(scanwatch::check_content(file("gross.odt")).isEmpty());
        scanwatch::set_max_zip_total(1 << 20);
        const QString error = scanwatch::check_content(file("gross.odt"));
        scanwatch::set_max_zip_total(0);
        QCOMPARE(error, "Office-Datei beschädigt: " + file("gross.odt") + " — entpackter Inhalt zu groß");
    }

    void growingFileIsLeft()
    {
        // Long enough that a busy machine never stalls the writer for a whole interval.
        set_interval_override(scanwatch::kCheckInterval, 100);
        const QString path = file("wachsend.pdf");
        QVERIFY(scanfix::write(path, fixtures::pages_a4(1)));
        std::atomic<bool> stop{false};
        std::atomic<int> appends{0};
        std::thread writer([&] {
            QFile f(path);
            f.open(QIODevice::Append);
            while (!stop) {
                f.write(QByteArray(10, ' '));
                f.flush();
                ++appends;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
        const scanwatch::Stability st = scanwatch::check_file_stability(path);
        stop = true;
        writer.join();
        QVERIFY(!st.ok);
        QCOMPARE(st.error, "Dateigröße nach 5 Versuchen instabil: " + path);

        const QString result = runCheck(); // the same file, now at rest, passes
        QCOMPARE(result, QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
    }

    void twoFilesUploadedAndDeleted()
    {
        const QByteArray pdf = fixtures::pages_a4(1);
        const QByteArray png = scanfix::make_image("PNG");
        QVERIFY(scanfix::write(file("b befund.pdf"), pdf));
        QVERIFY(scanfix::write(file("a.png"), png));
        QCOMPARE(runCheck(), QString("Es wurden 2 Dateien gefunden und werden hochgeladen..."));
        const QList<RecordedRequest> up = uploads();
        QCOMPARE(up.size(), 2);
        QMap<QString, QByteArray> sent;
        for (const RecordedRequest& r : up) {
            const auto* part = r.part("files");
            QVERIFY(part);
            sent[part->filename] = part->data;
            QVERIFY(r.part("type"));
            QCOMPARE(r.bearerToken(), QString("tok"));
        }
        QCOMPARE(sent.value("b befund.pdf"), pdf);
        QCOMPARE(sent.value("a.png"), png);
        QVERIFY(!QFile::exists(file("b befund.pdf")));
        QVERIFY(!QFile::exists(file("a.png")));
        QVERIFY(console().contains("[Upload] Upload erfolgreich: a.png"));
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
    }

    void serverFailureKeepsFile_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::newRow("dropped") << Reply::dropConnection();
        QTest::newRow("500") << Reply::error(500, "kaputt");
    }

    void serverFailureKeepsFile()
    {
        QFETCH(Reply, reply);
        server.on("POST", "patfiles", reply);
        QVERIFY(scanfix::write(file("brief.pdf"), fixtures::pages_a4(1)));
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(QFile::exists(file("brief.pdf")));
        QVERIFY(console().contains("[Upload] Upload fehlgeschlagen (keine Server-Antwort): brief.pdf"));
        // Not in flight any more: the next check tries again.
        server.on("POST", "patfiles", Reply::json(QJsonObject{}));
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(!QFile::exists(file("brief.pdf")));
    }

    // A scanner that reuses the name while the old scan is on its way.
    void replacedDuringUploadStays_data()
    {
        QTest::addColumn<bool>("rename");
        QTest::newRow("new file renamed over it") << true;
        QTest::newRow("rewritten in place, same size") << false;
    }

    void replacedDuringUploadStays()
    {
        QFETCH(bool, rename);
        const QString path = file("scan.pdf");
        const QByteArray first = fixtures::pages_a4(1);
        const QByteArray second = fixtures::pages_a4(2);
        QVERIFY(scanfix::write(path, first));
        server.on("POST", "patfiles", [&](const RecordedRequest&) {
            if (rename) {
                scanfix::write(path + ".tmp", second);
                QFile::remove(path);
                QFile::rename(path + ".tmp", path);
            } else {
                QByteArray same = first;
                same[same.size() - 20] = '\n';
                QFile f(path);
                f.open(QIODevice::WriteOnly);
                f.write(same);
                f.close();
                f.open(QIODevice::ReadWrite);
                f.setFileTime(QDateTime::currentDateTime().addSecs(5), QFileDevice::FileModificationTime);
            }
            return Reply::json(QJsonObject{});
        });
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(QFile::exists(path));
        QVERIFY(console().join('\n').contains("[Upload] Upload erfolgreich, Datei wurde inzwischen ersetzt"));
    }

    // Damaged and unfinished files: the first pass says nothing (the file
    // may still be coming), the next one that finds it unchanged names it
    // once; it is never uploaded and stays in the folder.
    void incompleteFilesNamedOnceAndKept_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("reason");
        const QByteArray pdf = fixtures::pages_a4(3);
        const QByteArray jpg = scanfix::make_image("JPEG", 256);
        const QByteArray png = scanfix::make_image("PNG");
        for (int percent : {10, 50, 90, 99})
            QTest::addRow("pdf cut at %d %%", percent) << "scan.pdf" << pdf.left(pdf.size() * percent / 100)
                                                      << "PDF unvollständig (Dateiende fehlt)";
        QTest::newRow("pdf cut, end marker put after it")
            << "scan.pdf" << pdf.left(pdf.size() / 2) + "\n%%EOF\n" << "PDF beschädigt (Aufbau fehlerhaft)";
        QTest::newRow("page-tree loop") << "scan.pdf" << fixtures::page_tree_loop() << "PDF ohne lesbare Seite";
        QTest::newRow("jpeg cut, end marker put after it")
            << "foto.jpg" << jpg.left(jpg.size() / 2) + "\xff\xd9" << "Bild unvollständig oder beschädigt";
        QTest::newRow("two jpegs in one file") << "foto.jpg" << jpg + jpg << "Bild unvollständig oder beschädigt";
        QTest::newRow("png with data after its end") << "bild.png" << png + "weiter" << "Bild unvollständig oder beschädigt";
        QTest::newRow("too small") << "scan.pdf" << pdf.left(60) << "Datei zu klein";
    }
    void incompleteFilesNamedOnceAndKept()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QFETCH(QString, reason);
        QVERIFY(scanfix::write(file(name), data));
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(scanwatch::files_pending(), 1);
        QCOMPARE(runCheck(), "Keine neuen Dateien gefunden. " + name + " nicht übernommen: " + reason);
        QCOMPARE(scanwatch::files_pending(), 0);
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        QCOMPARE(scanfix::read(file(name)), data);
    }

    // Sound files at their edges still pass.
    void completeFilesAtTheirEdges_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("data");
        const QByteArray pdf = fixtures::pages_a4(1);
        QTest::newRow("pdf with 4 KB of padding") << "a.pdf" << pdf + QByteArray(4096, ' ');
        QTest::newRow("pdf padded with line ends and zeros") << "a.pdf" << pdf + QByteArray("\r\n\0\0\n", 5);
        QTest::newRow("jpeg padded") << "a.jpg" << scanfix::make_image("JPEG", 256) + QByteArray(64, '\0');
        QTest::newRow("png padded") << "a.png" << scanfix::make_image("PNG") + QByteArray(8, '\0');
    }
    void completeFilesAtTheirEdges()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, data);
        QVERIFY(scanfix::write(file(name), data));
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, data);
    }

    // A scanner that stops for longer than the check interval: the file is
    // left alone, the watcher looks again by itself, and the whole scan is
    // what arrives.
    void pausingWriterTakenWhenDone()
    {
        set_interval_override(scanwatch::kRecheckDelay, 100);
        const QByteArray pdf = fixtures::pages_a4(3);
        const QString path = file("stapel.pdf");
        QVERIFY(scanfix::write(path, pdf.left(pdf.size() / 4)));
        auto results = std::make_shared<QStringList>();
        QVERIFY(scanwatch::check_for_files_async([results](const QString& r) { *results << r; }));
        QTRY_COMPARE_WITH_TIMEOUT(results->size(), 1, 10000);
        QCOMPARE(results->first(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::Append));
            f.write(pdf.mid(pdf.size() / 4));
        }
        QTRY_VERIFY_WITH_TIMEOUT(results->contains("Es wurde 1 Datei gefunden und wird hochgeladen..."), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(uploads()[0].part("files")->data, pdf);
        QVERIFY(!QFile::exists(path));
        QVERIFY(!results->join('|').contains("nicht übernommen"));
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
    }

    // A second name of a file outside the folder is not taken: uploading
    // and removing it would send that file and keep it.
    void hardLinkRefused()
    {
        QTemporaryDir outside;
        const QByteArray pdf = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(outside.filePath("akte.pdf"), pdf));
        QCOMPARE(::link(QFile::encodeName(outside.filePath("akte.pdf")).constData(),
                        QFile::encodeName(file("akte.pdf")).constData()),
                 0);
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden. akte.pdf nicht übernommen: Datei hat mehrere "
                                     "Verweise (harter Link)"));
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        QVERIFY(QFile::exists(file("akte.pdf")));
        QVERIFY(QFile::exists(outside.filePath("akte.pdf")));
    }

    void ignoredEntries()
    {
        const QByteArray pdf = fixtures::pages_a4(1);
        QVERIFY(scanfix::write(file("SCAN.PDF"), pdf));
        QVERIFY(scanfix::write(file("Brief.Pdf"), pdf));
        QVERIFY(scanfix::write(file(".versteckt.pdf"), pdf));
        QVERIFY(scanfix::write(file("notiz.exe"), pdf));
        QVERIFY(QDir(folder()).mkdir("unter"));
        QVERIFY(scanfix::write(file("unter/tief.pdf"), pdf));
        QTemporaryDir outside;
        QVERIFY(scanfix::write(outside.filePath("geheim.pdf"), pdf));
        QVERIFY(QFile::link(outside.filePath("geheim.pdf"), file("link.pdf")));
        QVERIFY(QDir(folder()).mkdir("ordner.pdf"));
        QCOMPARE(::mkfifo(QFile::encodeName(file("fifo.pdf")).constData(), 0600), 0);

        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QCOMPARE(uploads().size(), 0);
        QVERIFY(QFile::exists(outside.filePath("geheim.pdf")));
        QVERIFY(QFile::exists(file("SCAN.PDF")));
    }

    void scanFolderSettings_data()
    {
        QTest::addColumn<QJsonValue>("record");
        QTest::addColumn<QString>("result");
        QTest::newRow("empty") << QJsonValue(QJsonObject{{"scanpath", ""}}) << "Kein Scanverzeichnis definiert!";
        QTest::newRow("no scanpath") << QJsonValue(QJsonObject{{"bdtpath", "/x"}}) << "Fehler beim Scan: ";
        QTest::newRow("not a record") << QJsonValue(QJsonArray{}) << "Fehler beim Scan: ";
    }

    void scanFolderSettings()
    {
        QFETCH(QJsonValue, record);
        QFETCH(QString, result);
        setScanpath(record);
        QVERIFY(scanfix::write(file("a.pdf"), fixtures::pages_a4(1)));
        QVERIFY(runCheck().startsWith(result));
        QCOMPARE(uploads().size(), 0);
    }

    void scanFolderIsReadAnew()
    {
        QTemporaryDir other;
        QCOMPARE(runCheck(), QString("Keine neuen Dateien gefunden."));
        QVERIFY(scanfix::write(other.filePath("a.pdf"), fixtures::pages_a4(1)));
        setScanpath(QJsonObject{{"scanpath", other.path() + "/"}});
        QCOMPARE(runCheck(), QString("Es wurde 1 Datei gefunden und wird hochgeladen..."));
        QVERIFY(!QFile::exists(other.filePath("a.pdf")));
    }

    void oneCheckAtATimeAndNoDoubleUpload()
    {
        server.on("POST", "patfiles", Reply::json(QJsonObject{}).withDelay(2000));
        QVERIFY(scanfix::write(file("a.pdf"), fixtures::pages_a4(1)));
        QString first;
        QVERIFY(scanwatch::check_for_files_async([&](const QString& r) { first = r; }));
        QVERIFY(scanwatch::check_running());
        QVERIFY(!scanwatch::check_for_files_async([](const QString&) { QFAIL("refused check reported"); }));
        QTRY_COMPARE_WITH_TIMEOUT(first, QString("Es wurde 1 Datei gefunden und wird hochgeladen..."), 10000);
        QVERIFY(scanwatch::upload_in_flight(file("a.pdf")));

        // The upload is still on its way: a second check must not send it again.
        QString second;
        QVERIFY(scanwatch::check_for_files_async([&](const QString& r) { second = r; }));
        QTRY_COMPARE_WITH_TIMEOUT(second, QString("Keine neuen Dateien gefunden."), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(scanwatch::uploads_in_flight(), 0, 10000);
        QCOMPARE(uploads().size(), 1);
        QVERIFY(!QFile::exists(file("a.pdf")));
    }

    void callbackDroppedWithContext()
    {
        auto* context = new QObject;
        bool called = false;
        QVERIFY(scanwatch::check_for_files_async([&](const QString&) { called = true; }, context));
        delete context;
        QTRY_VERIFY_WITH_TIMEOUT(!scanwatch::check_running(), 10000);
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

QTEST_MAIN(TestScanwatch)
#include "test_scanwatch.moc"
