/*
 * Runs the automatic scan service against a fake scanner and a fake server, from finding a device
 * through watching its paper sensor and scanning to uploading one PDF per document. The service
 * works in the background, so tests start it, wait for the monitoring state, put paper in and then
 * follow its signals. Intervals are overridden to keep the waits short, and tests that change one
 * again set it back. Each test gets a new backend, which may be removed only after the workers
 * have ended.
 */
#include "archive/autoscan/autoscan.h"
#include "archive/intake/upload_tab.h"
#include "archive/scanner/fake_scanner_backend.h"
#include "archive/viewer/pdfdocument.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/ui/dialogs.h"
#include "core/session/config.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QJsonArray>
#include <QMutex>
#include <QPushButton>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::scan;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Lets a server reply be a column of a data table, as the failed upload rows need it.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

FakeScannerBackend::Device device(const QString& id, const QString& name, bool sensor = true)
{
    FakeScannerBackend::Device d;
    d.device = {id, name};
    d.sensor = sensor;
    return d;
}

// The first argument of each recorded emission as text, in order, so that messages can be searched
// and counted.
QStringList texts(const QSignalSpy& spy)
{
    QStringList out;
    for (const auto& args : spy)
        out << args.first().toString();
    return out;
}

} // namespace

class TestAutoScan : public QObject {
    Q_OBJECT

    FakeServer server;
    // Shared between the test, which loads paper and sets faults, and the code that scans with it.
    // It is replaced before each test, so session counts and faults start from nothing.
    std::shared_ptr<FakeScannerBackend> fake;
    QTemporaryDir tmp; // this test's own temporary folder: others run beside it

    QList<test::RecordedRequest> uploads() const { return server.requestsTo("POST", "/patfiles"); }

    // Counts the pages of the PDF in the "files" part of an upload. Without such a part the result
    // is -1, which no expected count can match.
    static int pdfPages(const test::RecordedRequest& r)
    {
        for (const auto& p : r.parts)
            if (p.name == "files")
                return PdfDocument(p.data).page_count();
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(tmp.isValid());
        // Qt takes the temporary path from this variable on Unix. It is set before any service
        // starts, so the later searches for left-over working folders see only those of this
        // process.
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        QCOMPARE(QDir::tempPath(), tmp.path());
        QVERIFY(server.start());
        set_interval_override("autoscan.discovery_limit", 300);
        set_interval_override("autoscan.discovery_poll", 10);
        set_interval_override("autoscan.poll_step", 1);
        set_interval_override("autoscan.after_upload", 20);
        set_interval_override("autoscan.after_error", 50);
    }

    void init()
    {
        // The reset comes first, as it would otherwise wipe the address and token set after it.
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        // The default answer is a confirmation with an id. Tests for failed uploads put their own
        // answer on the same route.
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"id", 5}}));
        fake = std::make_shared<FakeScannerBackend>();
        set_backend(fake);
        // PDFs kept by an earlier failure would spoil the tests that expect exactly one kept file.
        QDir(autoscan_keep_dir()).removeRecursively();
    }

    void cleanup()
    {
        // The workers use the backend, so they have to be finished before it is taken away in the
        // next line.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10)));
        set_backend(nullptr);
    }

    // ---- finding the scanner

    void choosesScanner_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("chosen");
        // The match is made on the second device, which shows that the filter decides and not the
        // order of discovery.
        QTest::newRow("part of the name, any case") << "feeder" << "Office FEEDER X1";
        QTest::newRow("no filter: the first") << "" << "Flachbett A";
        // A filter without a match is not an error: once the discovery limit has passed, the first
        // scanner found is taken.
        QTest::newRow("no match: the first after the limit") << "Scanomat" << "Flachbett A";
    }

    void choosesScanner()
    {
        QFETCH(QString, filter);
        QFETCH(QString, chosen);
        fake->add(device("a", "Flachbett A"));
        fake->add(device("b", "Office FEEDER X1"));
        AutoScanService s;
        QSignalSpy status(&s, &AutoScanService::statusChanged);
        s.configure(filter);
        s.start();
        s.start(); // a second start changes nothing
        QTRY_VERIFY(s.selected().has_value());
        QCOMPARE(s.selected()->name, chosen);
        // A second search would have announced itself again, so a single message shows that the
        // repeated start was ignored.
        QCOMPARE(texts(status).count("Suche Scanner..."), 1);
        QVERIFY(texts(status).contains("Auto-Scan aktiv: " + chosen));
        s.stop();
        QCOMPARE(status.last().first().toString(), QString("Auto-Scan gestoppt"));
        QCOMPARE(s.state(), AutoScanService::State::Off);
    }

    void noScannerGoesOff()
    {
        AutoScanService s;
        QSignalSpy errors(&s, &AutoScanService::errorOccurred);
        // No device was added, so the search runs until the overridden limit, reports its one
        // error and switches the service off by itself.
        s.start();
        QTRY_COMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QString("Kein Scanner gefunden"));
        QVERIFY(!s.is_active());
        QCOMPARE(s.state(), AutoScanService::State::Off);
    }

    // A scanner without paper sensor cannot start a scan: said once, off.
    void withoutSensorGoesOff()
    {
        fake->add(device("a", "Flachbett A", false));
        AutoScanService s;
        QSignalSpy errors(&s, &AutoScanService::errorOccurred);
        s.start();
        QTRY_VERIFY(!s.is_active());
        // Gives a repeated error the time to arrive. Without the pause the comparison below could
        // pass too early.
        QTest::qWait(50);
        QCOMPARE(texts(errors), QStringList{"Auto-Scan nicht möglich: Der Scanner hat keinen Papiersensor."});
        QCOMPARE(fake->requests("a"), 0);
    }

    // ---- scanning and uploading

    // Paper put in: every sheet into one PDF, uploaded; the temporary pages
    // and folder are gone.
    void paperScansAndUploads()
    {
        fake->add(device("a", "Office FEEDER X1"));
        AutoScanService s;
        QSignalSpy status(&s, &AutoScanService::statusChanged);
        QSignalSpy done(&s, &AutoScanService::scanCompleted);
        s.start();
        // Paper goes in only once the watch is running, so the test covers detection by the
        // sensor.
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        fake->load_paper("a", 2);
        QTRY_COMPARE(done.size(), 1);
        QVERIFY(done.first().first().toString().startsWith("Auto-Scan Upload erfolgreich: autoscan_"));
        QCOMPARE(s.scan_count(), 1);
        QVERIFY(texts(status).contains("Auto-Scan #1 erfolgreich hochgeladen — KI-Analyse läuft serverseitig"));
        QVERIFY(texts(status).contains("Seite 2 gescannt..."));
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(pdfPages(uploads().first()), 2);
        // After the upload and its short pause the service goes back to watching without a new
        // start.
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        s.stop();
        QCOMPARE(QDir::temp().entryList({"quendal_autoscan_*"}, QDir::Dirs), QStringList());
        // The scan must have asked for the feeder and not the glass, or a stack could not be drawn
        // in.
        const PageSettings used = fake->applied("a").first();
        QVERIFY(used.feeder);
    }

    // Paper still in the feeder after an upload is a new document for the
    // next watch.
    void paperLeftIsScannedAgain()
    {
        fake->add(device("a", "Office FEEDER X1"));
        fake->load_paper("a", 1);
        // The sensor goes on reporting paper although the single sheet is used up. The watch after
        // the upload therefore detects a document again, and that scan finds no page.
        fake->hold_sensor("a", true);
        AutoScanService s;
        QSignalSpy done(&s, &AutoScanService::scanCompleted);
        QSignalSpy errors(&s, &AutoScanService::errorOccurred);
        s.start();
        QTRY_COMPARE(done.size(), 1);
        // The second scan finds the feeder empty.
        QTRY_VERIFY(!errors.isEmpty());
        QCOMPARE(errors.first().first().toString(), QString("Scan-Fehler: Keine Seiten gescannt"));
        s.stop();
        QCOMPARE(uploads().size(), 1);
    }

    // A sensor that keeps reading paper is one document for one watch.
    void heldSensorDetectsOnce()
    {
        fake->add(device("a", "Office FEEDER X1"));
        fake->hold_sensor("a", true);
        // The worker is used without the service here, so nothing ends its watch on detection and
        // repeated checks can be seen. The shared pointer is also captured by the job, which keeps
        // the worker alive while it runs.
        auto w = std::make_shared<AdfPollingWorker>(fake, ScanDevice{"a", "Office FEEDER X1"}, 1);
        QSignalSpy detected(w.get(), &AdfPollingWorker::documentDetected);
        WorkerKeeper::instance().start([w] { w->run(); });
        // Four sessions mean the sensor was read several times with paper present, and still one
        // signal is expected.
        QTRY_VERIFY(fake->sessions("a") >= 4);
        w->stop();
        QVERIFY(w->wait_ended(std::chrono::seconds(3)));
        QTRY_COMPARE(detected.size(), 1);
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        // An interval of 1 is split into ten steps, and a stop is noticed between steps instead of
        // after the whole pause.
        QCOMPARE(w->pause_steps(), 10);
    }

    void errorOnLaterPageUploadsWhatIsThere()
    {
        fake->add(device("a", "Office FEEDER X1"));
        // The third page request fails, so of the five sheets two are already scanned. Those two
        // must be uploaded as a PDF and not thrown away.
        fake->fail_request("a", 3, "Papierstau im Scanner.");
        // The sheets left in the feeder would start a second document once
        // the watch resumes; on a loaded machine before the stop below.
        set_interval_override("autoscan.after_upload", 60000);
        AutoScanService s;
        QSignalSpy status(&s, &AutoScanService::statusChanged);
        QSignalSpy done(&s, &AutoScanService::scanCompleted);
        s.start();
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        fake->load_paper("a", 5);
        QTRY_COMPARE(done.size(), 1);
        s.stop();
        set_interval_override("autoscan.after_upload", 20);
        QVERIFY(texts(status).contains("Scan-Fehler bei Seite 3, erstelle PDF mit 2 Seite(n)..."));
        QCOMPARE(pdfPages(uploads().first()), 2);
    }

    void errorOnFirstPageMonitorsAgain()
    {
        fake->add(device("a", "Office FEEDER X1"));
        // The failure hits only the first request. There is no page to save yet, so the error is
        // reported, nothing is uploaded, and after the error pause the same sheet is scanned
        // successfully.
        fake->fail_request("a", 1, "Papierstau im Scanner.");
        AutoScanService s;
        QSignalSpy errors(&s, &AutoScanService::errorOccurred);
        s.start();
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        fake->load_paper("a", 1);
        QTRY_COMPARE(errors.size(), 1);
        QCOMPARE(errors.first().first().toString(), QString("Scan-Fehler: Papierstau im Scanner."));
        // The watch resumes; the sheet still in the feeder is a new document.
        QTRY_COMPARE(uploads().size(), 1);
        s.stop();
        // Still the one error from the start: the second attempt added none.
        QCOMPARE(errors.size(), 1);
    }

    // A stop during a scan lets scan and upload end; nothing is watched after.
    void stopDuringScan()
    {
        fake->add(device("a", "Office FEEDER X1"));
        // Makes the scan last long enough for the stop to fall into it.
        fake->set_scan_delay(std::chrono::milliseconds(300));
        AutoScanService s;
        QSignalSpy done(&s, &AutoScanService::scanCompleted);
        s.start();
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        fake->load_paper("a", 1);
        QTRY_COMPARE(s.state(), AutoScanService::State::Scanning);
        QElapsedTimer t;
        t.start();
        s.stop();
        QVERIFY(t.elapsed() < 3000);
        // The stop has already returned, yet the document in progress is finished and uploaded, so
        // no sheet that was drawn in gets lost.
        QTRY_COMPARE(done.size(), 1);
        // With the short poll step a watch that was still alive would open further sessions within
        // the wait, so an unchanged count shows that it has ended.
        const int sessions = fake->sessions("a");
        QTest::qWait(100);
        QCOMPARE(fake->sessions("a"), sessions);
        QCOMPARE(s.state(), AutoScanService::State::Off);
    }

    // The pause between checks ends at once on a stop, even at 10 s.
    void longIntervalStopsQuickly()
    {
        // Restores a realistic step: interval 10 gives 100 steps of 100 ms, a pause of 10 s. With
        // the step of 1 used elsewhere the pause would be too short to prove anything.
        set_interval_override("autoscan.poll_step", 100);
        fake->add(device("a", "Office FEEDER X1"));
        AutoScanService s;
        s.configure(std::nullopt, 300, true, 10);
        s.start();
        // After the first session the worker goes into its long pause, which is where the stop has
        // to reach it.
        QTRY_VERIFY(fake->sessions("a") >= 1);
        QElapsedTimer t;
        t.start();
        s.stop();
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
        set_interval_override("autoscan.poll_step", 1);
    }

    // A PDF whose upload failed is kept for the staff, owner-only: also
    // after a 2xx that is not the server's confirmation.
    void failedUploadKeepsPdf_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("says");
        // A server error has its own wording and gives no further reason, so the third column is
        // empty and matches any text.
        QTest::newRow("500") << Reply::error(500, "kaputt") << "Upload fehlgeschlagen (keine Server-Antwort): autoscan_"
                             << "";
        QTest::newRow("proxy page") << Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html")
                                    << "Upload fehlgeschlagen: autoscan_" << "Unerwartete Antwort des Servers.";
        // Valid JSON and a success status are not enough: without the id that the default route
        // sends, the upload does not count as confirmed.
        QTest::newRow("empty record") << Reply::json(QJsonObject{}) << "Upload fehlgeschlagen: autoscan_"
                                      << "Unerwartete Antwort des Servers.";
    }

    void failedUploadKeepsPdf()
    {
        QFETCH(Reply, answer);
        QFETCH(QString, start);
        QFETCH(QString, says);
        server.on("POST", "patfiles", answer);
        fake->add(device("a", "Office FEEDER X1"));
        AutoScanService s;
        QSignalSpy errors(&s, &AutoScanService::errorOccurred);
        s.start();
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        fake->load_paper("a", 1);
        QTRY_COMPARE(errors.size(), 1);
        s.stop();
        const QString text = errors.first().first().toString();
        QVERIFY2(text.startsWith(start), qPrintable(text));
        QVERIFY2(text.contains(says), qPrintable(text));
        const QStringList kept = QDir(autoscan_keep_dir()).entryList({"autoscan_*.pdf"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        const QString path = QDir(autoscan_keep_dir()).filePath(kept.first());
        // The message has to name the full path, as this is how the staff find the file.
        QVERIFY(text.contains(path));
        // Masked to the read bits of group and others, the result must be empty: these are patient
        // documents, and the folder may lie on a shared machine.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        // The working folder goes with the upload worker, just after its error;
        // instrumented builds on a loaded machine may need far longer than 5 s.
        QTRY_VERIFY2_WITH_TIMEOUT(QDir::temp().entryList({"quendal_autoscan_*"}, QDir::Dirs).isEmpty(),
                                  qPrintable(QDir::temp().entryList({"quendal_autoscan_*"}, QDir::Dirs).join(',')),
                                  60000);
    }

    // An auto-scan whose upload got no answer after the server stored it:
    // the PDF is kept for the staff, and when they upload it from the upload
    // page it is found in the inbox, not stored a second time.
    void unansweredUploadFoundWhenSentByHand()
    {
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        // A failing check returns early, so the timeout is put back by a guard and not by a last
        // line.
        const auto restore = qScopeGuard([] { set_interval_override("servcon.FILE_TIMEOUT", 30000); });
        // Route handlers and the test body both use the list, and the handlers may run on the
        // server's thread.
        QMutex lock;
        QList<std::pair<QString, QByteArray>> stored;
        // The upload is stored first and the connection dropped afterwards. To the client this
        // looks like a failure although the server has the file.
        server.on("POST", "patfiles", [&](const test::RecordedRequest& req) {
            QMutexLocker l(&lock);
            stored.append({req.part("files")->filename, req.part("files")->data});
            return Reply::dropConnection();
        });
        // The inbox lists what was stored, with the present time as its creation date, so the
        // entry looks like a recent upload.
        server.on("GET", "newfilespaged", [&](const test::RecordedRequest&) {
            QMutexLocker l(&lock);
            QJsonArray list;
            for (const auto& [name, data] : std::as_const(stored))
                list.append(QJsonObject{{"file", name}, {"created", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
            return Reply::json(list);
        });
        // Returns the very bytes that were uploaded, so a client that compares contents finds its
        // own file.
        server.onRegex("GET", "file/(.+)", [&](const test::RecordedRequest& req) {
            QMutexLocker l(&lock);
            for (const auto& [name, data] : std::as_const(stored))
                if (name == req.captures.value(0))
                    return Reply::raw(data, "application/pdf");
            return Reply::error(404, "File not found");
        });
        fake->add(device("a", "Office FEEDER X1"));
        AutoScanService s;
        QSignalSpy errors(&s, &AutoScanService::errorOccurred);
        s.start();
        QTRY_COMPARE(s.state(), AutoScanService::State::Monitoring);
        fake->load_paper("a", 1);
        QTRY_COMPARE(errors.size(), 1);
        s.stop();
        // Since the outcome is unknown, the message asks the staff to look in the inbox and does
        // not claim that nothing arrived.
        QVERIFY2(errors.first().first().toString().contains("bitte im Eingang des Archivs nachsehen"),
                 qPrintable(errors.first().first().toString()));
        const QStringList kept = QDir(autoscan_keep_dir()).entryList({"autoscan_*.pdf"}, QDir::Files);
        QCOMPARE(kept.size(), 1);

        QList<msg::Request> boxes;
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        // Stands in for the user in the metadata dialog: presses the button for going on without
        // metadata and reports the dialog as accepted.
        dialogs::set_modal_hook([](QDialog* d) {
            if (auto* meta = qobject_cast<UploadMetadataDialog*>(d))
                meta->without_button()->click();
            return int(QDialog::Accepted);
        });
        // Declared after the list of boxes, so it is destroyed earlier, and the hook that refers
        // to the list is gone before the list itself.
        const auto hooks = qScopeGuard([] {
            msg::set_hook(nullptr);
            dialogs::set_modal_hook(nullptr);
        });
        UploadTabUI page;
        QSignalSpy done(&page, &UploadTabUI::sequenceFinished);
        page.upload_paths({QDir(autoscan_keep_dir()).filePath(kept.first())});
        QVERIFY(done.wait(10000));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "\"" + kept.first() + "\" wurde erfolgreich hochgeladen.");
        // Still only the upload of the auto-scan: sending by hand reported success without a
        // second POST, because the stored file was recognised.
        QCOMPARE(uploads().size(), 1);
        QMutexLocker l(&lock);
        QCOMPARE(stored.size(), 1);
    }
};

QTEST_MAIN(TestAutoScan)
#include "test_autoscan.moc"
