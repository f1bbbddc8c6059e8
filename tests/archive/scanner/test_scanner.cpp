/*
 * Drives the scan dialog, the image-to-PDF join and the discovery worker against a scripted
 * scanner backend and a fake HTTP server, and ends with one test on SANE's own test device.
 * initTestCase() sets up what lasts for the run: a private temporary folder, the server, the hooks
 * that answer message boxes and modal dialogs, and short timer intervals. init() then gives each
 * test a fresh backend, a clean request log and empty answer lists. A dialog test adds its device
 * to the fake first, then calls openDialog(), and follows the page from the scan through the
 * countdown to the recorded upload. The intervals and hooks are process-wide, so a test that
 * changes them has to leave values the next test can live with.
 */
#include "archive/scanner/fake_scanner_backend.h"
#include "archive/scanner/images_to_pdf.h"
#include "archive/intake/upload_tab.h"
#include "archive/scanner/sane_backend.h"
#include "archive/scanner/scan_dialog.h"
#include "archive/viewer/pdfdocument.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QLineEdit>
#include <atomic>
#include <QJsonArray>
#include <QMutex>
#include <QSignalSpy>

using namespace quendal;
using namespace quendal::scan;
using quendal::test::FakeServer;
using quendal::test::Reply;

// Needed so that a Reply can sit in a QTest data column: failedUploadKeepsPages_data() stores one
// per row and QFETCH takes it out again.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Returns the path on success and an empty string on failure, so a page that could not be written
// turns up as an empty name in the list. PNG is lossless, so the pixels read before saving are the
// ones that go into the PDF.
QString save(const QImage& img, const QString& path)
{
    return img.save(path, "PNG") ? path : QString();
}

// The colour in the middle of a rendered page.
QColor middle(const PdfDocument& doc, int page)
{
    // The point is taken relative to the rendered size, so it works for pages of different widths.
    // The test pages are filled with one colour, which is why a single pixel can stand for the
    // page.
    const QImage img = doc.render(page, 0.5);
    return img.pixelColor(img.width() / 2, img.height() / 2);
}

// Compares channel by channel and ignores alpha. The default tolerance of 12 leaves room for the
// small shifts of JPEG coding; 0 asks for an exact match.
bool near(const QColor& a, const QColor& b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// A device with neither paper sensor nor feeder, so a scan gives one page and goes on to the
// countdown. The id is what tests pass later to fail_request(), requests() and applied().
FakeScannerBackend::Device flatbed(const QString& id = "flach", const QString& name = "Flachbett A4")
{
    FakeScannerBackend::Device d;
    d.device = {id, name};
    d.sensor = false;
    d.feeder = false;
    return d;
}

// Leaves sensor and feeder at the struct's own defaults, in contrast to flatbed(). Paper has to be
// loaded separately with load_paper().
FakeScannerBackend::Device feeder(const QString& id = "adf", const QString& name = "Office FEEDER X1")
{
    FakeScannerBackend::Device d;
    d.device = {id, name};
    return d;
}

} // namespace

// The server, the hooks and the recorded boxes live as long as the test object, while the backend
// is replaced for each test. The hooks capture this and write into the members below.
class TestScanner : public QObject {
    Q_OBJECT

    FakeServer server;
    // Shared with set_backend(): the dialog scans through the same object that the test scripts
    // and later asks for its requests and settings.
    std::shared_ptr<FakeScannerBackend> fake;
    QTemporaryDir tmp; // this test's own temporary folder: others run beside it
    // Requests for message boxes in the order they came, so a test can check title, text and
    // default button without a box on screen.
    QList<msg::Request> boxes;
    QList<QMessageBox::StandardButton> answers; // for the questions, in order
    // Counts each modal dialog that reaches the hook, whatever its type. The value 1 after an
    // upload therefore also says that no other modal dialog came up.
    int metadata_runs = 0;

    // Opens the dialog, waits for discovery to enable the start button and clicks it, so the scan
    // is already requested on return. Devices must be added to the fake before the call. Without a
    // scanner the button stays disabled and the result is null after 5 seconds, which callers
    // check with QVERIFY.
    std::unique_ptr<ScanProgressDialog> openDialog()
    {
        auto d = std::make_unique<ScanProgressDialog>();
        d->show();
        if (!QTest::qWaitFor([&] { return d->start_button()->isEnabled(); }, 5000))
            return nullptr;
        d->start_button()->click();
        return d;
    }

    // Reads the server's log, which init() clears, so the list holds the uploads of the current
    // test.
    QList<test::RecordedRequest> uploads() const { return server.requestsTo("POST", "/patfiles"); }

    // Opens the uploaded "files" part as a PDF and counts its pages. A request without such a part
    // gives -1, which no expected page count can match by accident.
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
        // Qt takes the temporary path from TMPDIR on Unix, so this must come before anything
        // creates a scan folder. The comparison on the next line stops the run if the setting had
        // no effect.
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        QCOMPARE(QDir::tempPath(), tmp.path());
        QVERIFY(server.start());
        // Replaces real message boxes, which would block the run. Answers are used up from the
        // front; once the list is empty the reply is No, so an unexpected question takes the
        // declining branch.
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return answers.isEmpty() ? QMessageBox::No : answers.takeFirst();
        });
        // The metadata dialog is closed without a choice.
        dialogs::set_modal_hook([this](QDialog*) {
            ++metadata_runs;
            return int(QDialog::Rejected);
        });
        // Discovery and feeder steps run every few milliseconds here, so the tests wait for
        // results and not for timers. discovery() sets its own values and puts these back.
        for (const char* name : {"scanner.discovery_tick", "scanner.discovery_delay", "scanner.feeder_next"})
            set_interval_override(name, 5);
        set_interval_override("scanner.discovery_settle", 0);
        set_interval_override("scanner.discovery_limit", 300);
        set_interval_override("scanner.countdown_tick", 20);
        // Kept much longer than the other intervals: tests first read the result of an upload and
        // then wait for "Nächstes Dokument scannen". With a very short pause the first text could
        // be gone before it is compared.
        set_interval_override("scanner.next_offer", 500);
        set_interval_override("scanner.close_after_upload", 20);
    }

    // The configuration is reset before the server address and token are written, otherwise the
    // reset would wipe them. The cache of the connection layer is dropped afterwards so that
    // nothing from the previous test is used.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        // The default answer confirms an upload with id 31. Tests that need a failure register
        // another reply for the same path.
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"id", 31}}));
        fake = std::make_shared<FakeScannerBackend>();
        set_backend(fake);
        boxes.clear();
        answers.clear();
        metadata_runs = 0;
    }

    // Takes the fake out of the global slot, so the next test does not start with devices or
    // scripted errors of this one.
    void cleanup() { set_backend(nullptr); }

    // ---- joining pages

    void imagesToPdf_data()
    {
        QTest::addColumn<QImage::Format>("format");
        QTest::addColumn<QByteArray>("filter");
        QTest::newRow("colour") << QImage::Format_RGB32 << QByteArray("/DCTDecode");
        QTest::newRow("transparent") << QImage::Format_ARGB32 << QByteArray("/DCTDecode");
        QTest::newRow("palette") << QImage::Format_Indexed8 << QByteArray("/DCTDecode");
        QTest::newRow("grey") << QImage::Format_Grayscale8 << QByteArray("/DCTDecode");
        QTest::newRow("line art") << QImage::Format_Mono << QByteArray("/FlateDecode");
    }

    // Pages keep their order, their size follows the resolution, and the
    // content survives the embedding.
    void imagesToPdf()
    {
        QFETCH(QImage::Format, format);
        QFETCH(QByteArray, filter);
        QTemporaryDir dir;
        // One bit per pixel can hold black and white but not the three test colours, so line art
        // uses its own list. Black, white, black still shows a wrong order between neighbours.
        const bool mono = format == QImage::Format_Mono;
        QList<QColor> colours = mono ? QList<QColor>{Qt::black, Qt::white, Qt::black}
                                           : QList<QColor>{QColor(200, 30, 30), QColor(30, 200, 30), QColor(30, 30, 200)};
        QStringList pages;
        for (int i = 0; i < colours.size(); ++i) {
            // The widths 300, 400 and 500 make each page recognisable by size as well as by
            // colour, so swapped pages fail both checks.
            QImage img(300 + 100 * i, 600, QImage::Format_RGB32);
            img.fill(colours[i]);
            // The indexed format is given an explicit colour table with the page colour in it, so
            // the conversion does not have to pick an approximate palette.
            if (format == QImage::Format_Indexed8)
                img = img.convertToFormat(format, {colours[i].rgb(), qRgb(0, 0, 0)});
            else if (format != QImage::Format_RGB32)
                img = img.convertToFormat(format);
            colours[i] = img.pixelColor(0, 0); // as the page holds it (grey stays grey)
            pages << save(img, dir.filePath(QString("p%1.png").arg(i)));
        }
        const QString out = dir.filePath("out.pdf");
        QCOMPARE(images_to_pdf(pages, out, 150), std::optional<QString>(out));
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        // Looks for the filter name in the raw file, which shows how the images were stored; the
        // rendered colours alone could not tell JPEG from lossless.
        QVERIFY(bytes.contains(filter));
        PdfDocument doc(bytes);
        QCOMPARE(doc.page_count(), 3);
        for (int i = 0; i < 3; ++i) {
            // PDF sizes are in points, 72 to the inch. At 150 dpi the first page of 300 x 600
            // pixels becomes 144 x 288 points, and the next two are 192 and 240 points wide.
            QCOMPARE(doc.page_size(i), QSizeF((300 + 100 * i) * 72.0 / 150, 600 * 72.0 / 150));
            // Line art must match exactly since its coding loses nothing; the JPEG pages get the
            // tolerance of 12 per channel.
            QVERIFY2(near(middle(doc, i), colours[i], mono ? 0 : 12), qPrintable(middle(doc, i).name()));
        }
    }

    // An empty page list must return nullopt and must not create the output file, because a caller
    // could take an existing file for a finished document.
    void imagesToPdfNothing()
    {
        QTemporaryDir dir;
        QCOMPARE(images_to_pdf({}, dir.filePath("a.pdf")), std::nullopt);
        QVERIFY(!QFile::exists(dir.filePath("a.pdf")));
        // An unreadable page gives nothing and leaves no half file.
        QFile bad(dir.filePath("kaputt.png"));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // The content starts like a PNG signature but has no image behind it, so the page exists
        // and opens but cannot be decoded.
        bad.write("\x89PNG kaputt");
        bad.close();
        QCOMPARE(images_to_pdf({bad.fileName()}, dir.filePath("b.pdf")), std::nullopt);
        QVERIFY(!QFile::exists(dir.filePath("b.pdf")));
    }

    // ---- discovery on a fixed clock

    void discovery_data()
    {
        QTest::addColumn<qint64>("appears");
        QTest::addColumn<qint64>("earliest");
        QTest::addColumn<qint64>("latest");
        QTest::newRow("scanner at 0.5 s") << qint64(500) << qint64(1500) << qint64(1900);
        QTest::newRow("no scanner") << qint64(-1) << qint64(5000) << qint64(5400);
    }

    void discovery()
    {
        QFETCH(qint64, appears);
        QFETCH(qint64, earliest);
        QFETCH(qint64, latest);
        // Longer values than those of initTestCase() cost no real time here, since the clock is
        // moved by hand.
        set_interval_override("scanner.discovery_settle", 1000);
        set_interval_override("scanner.discovery_limit", 5000);
        FixedClock clk(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
        set_clock(&clk);
        // A failing QCOMPARE or QVERIFY returns from the function at once, so the restore has to
        // hang on a destructor. It is declared after clk and therefore runs before it: the global
        // clock pointer is cleared while the clock still exists.
        struct Restore {
            ~Restore()
            {
                set_clock(nullptr);
                set_interval_override("scanner.discovery_settle", 0);
                set_interval_override("scanner.discovery_limit", 300);
                set_interval_override("scanner.discovery_tick", 5);
            }
        } restore;
        // Put in place of the backend from init(), after the fixed clock is set, so it never sees
        // the real time.
        auto backend = std::make_shared<FakeScannerBackend>();
        set_backend(backend);
        if (appears >= 0) {
            auto d = flatbed();
            d.appears_ms = appears;
            backend->add(d);
        }
        // One hour between automatic ticks leaves the calls to tick() below as the only ones. It
        // is set before the worker is started.
        set_interval_override("scanner.discovery_tick", 3600000); // only the test ticks
        DiscoveryWorker w;
        QSignalSpy done(&w, &DiscoveryWorker::finished);
        w.start();
        qint64 t = 0;
        // Each round moves the clock by 300 ms, ticks once and waits until the device listing is
        // over, so the next tick finds its result. The bound of 10000 ends the loop if the worker
        // never finishes. The first row can thus end at 1500 or 1800, the second at 5100 or 5400.
        while (done.isEmpty() && t < 10000) {
            t += 300;
            clk.set(QDateTime::fromMSecsSinceEpoch(1'700'000'000'000 + t));
            w.tick();
            QVERIFY(QTest::qWaitFor([&] { return !w.listing(); }, 2000));
        }
        QCOMPARE(done.size(), 1);
        QVERIFY2(t >= earliest && t <= latest, qPrintable(QString::number(t)));
        const auto found = done.first().first().value<QList<ScanDevice>>();
        QCOMPARE(found.size(), appears >= 0 ? 1 : 0);
    }

    // The fake from init() has no devices, so the search runs into its short limit. The start
    // button must stay disabled both during the search and after it.
    void dialogWithoutScanner()
    {
        ScanProgressDialog d;
        QCOMPARE(d.scanner_box()->currentText(), QString("Suche Scanner..."));
        QVERIFY(!d.start_button()->isEnabled());
        d.show();
        QTRY_COMPARE(d.scanner_box()->currentText(), QString("Kein Scanner gefunden"));
        QVERIFY(!d.start_button()->isEnabled());
        QCOMPARE(d.windowTitle(), QString("Scanner"));
        QCOMPARE(d.size(), QSize(420, 380));
    }

    // ---- the workflow with the scripted scanner

    // One flatbed page, then 3-2-1 and the upload without metadata.
    void flatbedPageUploadsAfterCountdown()
    {
        // QTRY looks at the label at intervals, so at 20 ms a digit could come and go between two
        // looks. At 300 ms each of 3, 2 and 1 is seen; the short tick returns once the last digit
        // has been checked.
        set_interval_override("scanner.countdown_tick", 300);
        fake->add(flatbed());
        auto d = openDialog();
        QVERIFY(d);
        QSignalSpy uploaded(d.get(), &ScanProgressDialog::scanUploaded);
        QTRY_VERIFY(d->countdown_label()->isVisible());
        QCOMPARE(d->countdown_label()->text(), QString("3"));
        QCOMPARE(d->more_button()->text(), QString("Weitere Seite anhängen"));
        QCOMPARE(d->detail_label()->text(), QString("1 Seite(n) — Upload in 3s..."));
        // value(0) gives an empty string for an empty list, so a missing page fails in the next
        // line and does not crash the test. The path is kept because the dialog forgets it after
        // the upload.
        const QString page = d->pages().value(0);
        QVERIFY(QFile::exists(page));
        QTRY_COMPARE(d->countdown_label()->text(), QString("2"));
        QTRY_COMPARE(d->countdown_label()->text(), QString("1"));
        set_interval_override("scanner.countdown_tick", 20);
        QTRY_COMPARE(uploaded.size(), 1);
        // The signal carries the server's answer as text, here the default reply from init().
        QCOMPARE(uploaded.first().first().toString(), QString("{\"id\":31}"));
        QCOMPARE(d->status_label()->text(), QString("Dokument 1 hochgeladen!"));
        QCOMPARE(uploads().size(), 1);
        QCOMPARE(pdfPages(uploads().first()), 1);
        // Closed metadata dialog: no metadata fields, the file and its type.
        QStringList names;
        const auto upload = uploads().first();
        for (const auto& p : upload.parts)
            names << p.name;
        // The order counts too: the file comes first, then its type. The hook rejected the
        // metadata dialog, so no patient field may appear.
        QCOMPARE(names, (QStringList{"files", "type"}));
        QCOMPARE(metadata_runs, 1);
        // After a confirmed upload the page goes, and its folder with it, so no scans are left on
        // the disk.
        QVERIFY(!QFile::exists(page));
        QVERIFY(!QDir(QFileInfo(page).absolutePath()).exists());
        QTRY_COMPARE(d->more_button()->text(), QString("Nächstes Dokument scannen"));
        QCOMPARE(d->detail_label()->text(), QString("1 Dokument(e) hochgeladen"));
        QCOMPARE(fake->applied("flach").first().feeder, false);
    }

    // Three sheets in the feeder scan one after another, then the countdown.
    void feederScansEverySheet()
    {
        fake->add(feeder());
        // Three sheets must lead to exactly three requests: the dialog asks again after each page
        // until the feeder is empty, without starting the countdown in between.
        fake->load_paper("adf", 3);
        auto d = openDialog();
        QVERIFY(d);
        QTRY_VERIFY(d->countdown_label()->isVisible());
        QCOMPARE(d->pages().size(), 3);
        QCOMPARE(fake->requests("adf"), 3);
        QTRY_COMPARE(uploads().size(), 1);
        QCOMPARE(pdfPages(uploads().first()), 3);
        QVERIFY(fake->applied("adf").first().feeder);
    }

    void anotherPageDuringCountdown()
    {
        fake->add(flatbed());
        // A slow tick leaves time to click for another page before the upload starts by itself.
        set_interval_override("scanner.countdown_tick", 1000);
        auto d = openDialog();
        QVERIFY(d);
        QTRY_VERIFY(d->countdown_label()->isVisible());
        d->more_button()->click();
        QTRY_COMPARE(d->pages().size(), 2);
        // The second page brings the countdown back, and upload_button() then sends both pages at
        // once without waiting for it to end.
        QVERIFY(d->countdown_label()->isVisible());
        d->upload_button()->click();
        set_interval_override("scanner.countdown_tick", 20);
        QTRY_COMPARE(uploads().size(), 1);
        QCOMPARE(pdfPages(uploads().first()), 2);
    }

    // A failing page offers the upload of what is there and a retry.
    void pageErrorOffersUploadAndRetry()
    {
        fake->add(flatbed());
        // The first request succeeds and the second fails, so the dialog has one good page when
        // the error comes. The retry is the third request and goes through, which makes two pages
        // in the PDF.
        fake->fail_request("flach", 2, "Papierstau im Scanner.");
        set_interval_override("scanner.countdown_tick", 1000);
        auto d = openDialog();
        QVERIFY(d);
        QTRY_VERIFY(d->countdown_label()->isVisible());
        d->more_button()->click();
        QTRY_COMPARE(d->status_label()->text(), QString("Scan-Fehler"));
        QCOMPARE(d->detail_label()->text(), QString("Scan-Fehler: Papierstau im Scanner."));
        QCOMPARE(d->upload_button()->text(), QString("PDF mit 1 Seite(n) hochladen"));
        QVERIFY(d->upload_button()->isVisible());
        QCOMPARE(d->more_button()->text(), QString("Erneut versuchen"));
        d->more_button()->click();
        QTRY_COMPARE(d->pages().size(), 2);
        set_interval_override("scanner.countdown_tick", 20);
        d->upload_button()->click();
        QTRY_COMPARE(uploads().size(), 1);
        QCOMPARE(pdfPages(uploads().first()), 2);
    }

    // A failed upload keeps the pages (a proxy's page in place of the
    // server's confirmation is one);
    // the next document asks before it drops them, and "No" keeps them for
    // another upload.
    void failedUploadKeepsPages_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        QTest::newRow("500") << Reply::error(500, "kaputt") << "Upload fehlgeschlagen" << "Keine Antwort";
        QTest::newRow("proxy page") << Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html")
                                    << "Upload-Fehler" << "Unerwartete Antwort des Servers.";
    }

    void failedUploadKeepsPages()
    {
        QFETCH(Reply, answer);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        // A scope guard puts the timeout back even when a check fails and leaves the function
        // early.
        const auto restore = qScopeGuard([] { set_interval_override("servcon.FILE_TIMEOUT", 30000); });
        server.on("POST", "patfiles", answer);
        fake->add(flatbed());
        auto d = openDialog();
        QVERIFY(d);
        QTRY_COMPARE(d->status_label()->text(), status);
        QCOMPARE(d->detail_label()->text(), detail);
        // Neither answer may count as an upload. The proxy row comes as a normal reply with HTML
        // in it, so success must be judged by the content and not by the arrival of an answer.
        QCOMPARE(d->uploaded_count(), 0);
        QCOMPARE(d->pages().size(), 1);
        const QString page = d->pages().first();
        QTRY_COMPARE(d->more_button()->text(), QString("Nächstes Dokument scannen"));
        QVERIFY(d->upload_button()->isVisible());
        answers = {QMessageBox::No};
        d->more_button()->click();
        // Asking for the next document while pages are left brings up the question. With No the
        // list and the file on disk must be unchanged.
        QCOMPARE(boxes.last().title, QString("Scans verwerfen"));
        QCOMPARE(d->pages(), QStringList{page});
        QVERIFY(QFile::exists(page));
        // The server is back: the same pages go up.
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"id", 32}}));
        d->upload_button()->click();
        QTRY_COMPARE(d->uploaded_count(), 1);
        QVERIFY(!QFile::exists(page));
    }

    // An upload without an answer may be stored: the text says where to look
    // (the patient's documents when a number went with it), stays on view
    // when the next document is offered, and "Jetzt hochladen" looks before
    // it sends the same PDF again under the same name and key: one scan, one
    // document, and the count true.
    void unansweredUploadStoredOnce_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<bool>("patient");
        enum { Late, DroppedAfter, DroppedBefore };
        QTest::newRow("late, inbox") << int(Late) << false;
        QTest::newRow("late, patient's documents") << int(Late) << true;
        QTest::newRow("dropped after storing") << int(DroppedAfter) << false;
        QTest::newRow("dropped before storing") << int(DroppedBefore) << true;
    }

    void unansweredUploadStoredOnce()
    {
        QFETCH(int, fault);
        QFETCH(bool, patient);
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        const auto restore = qScopeGuard([] { set_interval_override("servcon.FILE_TIMEOUT", 30000); });
        // Held by a shared pointer because the route handlers stay registered after the test
        // function has returned. The mutex and the atomic allow the server's handlers and the test
        // to use it from different threads.
        struct Stored {
            QMutex lock;
            QList<std::pair<QString, QByteArray>> docs; // name, content
            std::atomic<int> fault{0};
        };
        auto stored = std::make_shared<Stored>();
        stored->fault = fault;
        server.on("POST", "patfiles", [stored](const test::RecordedRequest& req) {
            // Fault 2 drops the connection before anything is stored. The others store first: 0
            // answers after 1500 ms, well past the 400 ms timeout, 1 drops the connection, and 3,
            // set later, answers normally.
            if (stored->fault == 2)
                return Reply::dropConnection();
            QMutexLocker l(&stored->lock);
            stored->docs.append({req.part("files")->filename, req.part("files")->data});
            const Reply ok = Reply::json(QJsonObject{{"file", req.part("files")->filename}});
            return stored->fault == 0 ? ok.withDelay(1500) : stored->fault == 1 ? Reply::dropConnection() : ok;
        });
        const auto list = [stored](const test::RecordedRequest&) {
            QMutexLocker l(&stored->lock);
            QJsonArray out;
            for (const auto& [name, data] : std::as_const(stored->docs))
                out.append(QJsonObject{{"file", name}, {"created", QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}});
            return Reply::json(out);
        };
        // The stored documents are listed only where this upload belongs, the patient's documents
        // or the inbox, and the other place is empty. A client that looks in the wrong one finds
        // nothing, sends again and ends up with two documents.
        server.on("GET", patient ? "patfiles/77" : "newfilespaged", list);
        server.on("GET", patient ? "newfilespaged" : "patfiles/77", Reply::json(QJsonArray{}));
        // Gives back the stored bytes under the file name, so the client can compare the content
        // and not just the name.
        server.onRegex("GET", "file/(.+)", [stored](const test::RecordedRequest& req) {
            QMutexLocker l(&stored->lock);
            for (const auto& [name, data] : std::as_const(stored->docs))
                if (name == req.captures.value(0))
                    return Reply::raw(data, "application/pdf");
            return Reply::error(404, "File not found");
        });
        if (patient) {
            // Fills in patient number 77 and accepts, as a user would. Other dialogs are still
            // rejected.
            dialogs::set_modal_hook([this](QDialog* dialog) {
                ++metadata_runs;
                if (auto* meta = qobject_cast<UploadMetadataDialog*>(dialog)) {
                    meta->patnum_edit()->setText("77");
                    meta->with_button()->click();
                    return int(QDialog::Accepted);
                }
                return int(QDialog::Rejected);
            });
        }
        // Puts back the rejecting hook of initTestCase(), which later tests rely on for uploads
        // without metadata.
        const auto hooks = qScopeGuard([this] {
            dialogs::set_modal_hook([this](QDialog*) {
                ++metadata_runs;
                return int(QDialog::Rejected);
            });
        });
        fake->add(flatbed());
        auto d = openDialog();
        QVERIFY(d);
        const QString unclear = QString("Der Server hat nicht rechtzeitig geantwortet. Das Dokument ist möglicherweise "
                                        "trotzdem angekommen: bitte %1 nachsehen, bevor es erneut hochgeladen wird.")
                                    .arg(patient ? "in den Dokumenten des Patienten" : "im Eingang des Archivs");
        QTRY_COMPARE(d->detail_label()->text(), unclear);
        QCOMPARE(d->status_label()->text(), QString("Upload fehlgeschlagen"));
        QTRY_COMPARE(d->more_button()->text(), QString("Nächstes Dokument scannen"));
        // The same texts are checked again after the next document is offered, since that step
        // must not overwrite the hint to look first.
        QCOMPARE(d->status_label()->text(), QString("Upload fehlgeschlagen"));
        QCOMPARE(d->detail_label()->text(), unclear);
        QCOMPARE(d->uploaded_count(), 0);

        // From here on the server answers normally, so the second attempt can find the document or
        // send it again.
        stored->fault = 3;
        d->upload_button()->click();
        QTRY_COMPARE(d->uploaded_count(), 1);
        QCOMPARE(d->status_label()->text(), QString("Dokument 1 hochgeladen!"));
        QCOMPARE(metadata_runs, 1); // asked once for the one document
        const QList<test::RecordedRequest> sent = uploads();
        // Only the upload that was never stored needs a second request. In the other rows the
        // lookup finds the document, and the count rises to 1 without sending.
        QCOMPARE(sent.size(), fault == 2 ? 2 : 1);
        if (sent.size() == 2) {
            // A repeat has to be recognisable as the same document: same name, same bytes and the
            // same non-empty key as the first attempt.
            QCOMPARE(sent[1].part("files")->filename, sent[0].part("files")->filename);
            QCOMPARE(sent[1].part("files")->data, sent[0].part("files")->data);
            QVERIFY(!sent[0].header("Idempotency-Key").isEmpty());
            QCOMPARE(sent[1].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
        }
        QMutexLocker l(&stored->lock);
        QCOMPARE(stored->docs.size(), 1);
    }

    void finishAsksTwiceAndKeepsPages()
    {
        fake->add(flatbed());
        set_interval_override("scanner.countdown_tick", 1000);
        auto d = openDialog();
        QVERIFY(d);
        QTRY_VERIFY(d->countdown_label()->isVisible());
        // The first No declines the upload, the second declines dropping the pages, so the dialog
        // stays open with its page.
        answers = {QMessageBox::No, QMessageBox::No};
        d->finish_button()->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0].title, QString("Scannen beenden"));
        QCOMPARE(boxes[0].text, QString("Es sind noch 1 Seite(n) vorhanden.\nSoll das aktuelle Dokument noch hochgeladen werden?"));
        QCOMPARE(boxes[1].default_button, QMessageBox::No);
        QVERIFY(d->isVisible());
        QCOMPARE(d->pages().size(), 1);
        // The countdown must have stopped, otherwise the page would be uploaded shortly after the
        // user said no.
        QVERIFY(!d->countdown_label()->isVisible());
        // Closing the window asks too; "No" keeps it open.
        d->close();
        // No answers are left at this point, so the hook's fallback No applies to the question on
        // closing.
        QCOMPARE(boxes.last().title, QString("Scans nicht hochgeladen"));
        QVERIFY(d->isVisible());
        // "Yes" to the first question uploads and closes.
        answers = {QMessageBox::Yes};
        d->finish_button()->click();
        set_interval_override("scanner.countdown_tick", 20);
        QTRY_VERIFY(!d->isVisible());
        QCOMPARE(d->result(), int(QDialog::Accepted));
        QCOMPARE(uploads().size(), 1);
    }

    // A page still scanning when the dialog goes is deleted once it arrives.
    void abandonedPageIsDeleted()
    {
        // The folders are compared with this snapshot and not with an empty list, so leftovers of
        // earlier tests do not matter.
        const QStringList before = QDir::temp().entryList({"quendal_scan_*"}, QDir::Dirs);
        fake->add(flatbed());
        // The delay keeps the scan running while the dialog is destroyed; busy() confirms that
        // before the reset.
        fake->set_scan_delay(std::chrono::milliseconds(300));
        auto d = openDialog();
        QVERIFY(d);
        QVERIFY(d->busy());
        d.reset();
        QTRY_COMPARE(fake->requests("flach"), 1);
        // The page is cleaned up after the dialog is gone, so the folders can be compared only
        // when the background work is done.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(5)));
        QCOMPARE(QDir::temp().entryList({"quendal_scan_*"}, QDir::Dirs), before);
        fake->set_scan_delay(std::chrono::milliseconds(0));
    }

    // ---- SANE's virtual test device

    void saneTestDevice()
    {
        // The real backend is used directly here. SANE_CONFIG_DIR must point to a configuration
        // that offers the "test" device, otherwise the test fails early.
        set_backend(nullptr);
        QVERIFY(qEnvironmentVariableIsSet("SANE_CONFIG_DIR"));
        SaneBackend sane;
        QVERIFY(sane.available());
        const QList<ScanDevice> devices = sane.devices();
        QVERIFY2(!devices.isEmpty(), "no SANE test device");
        QVERIFY(devices.first().id.startsWith("test:"));
        QTemporaryDir dir;
        {
            // The block ends the first session before the second one opens the same device.
            std::unique_ptr<ScannerSession> s = sane.open(devices.first().id, std::chrono::seconds(10));
            QVERIFY(s);
            PageSettings flat;
            flat.dpi = 75;
            s->apply(flat);
            const PageResult r = s->scan_page(dir.path(), std::chrono::seconds(60));
            QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
            QVERIFY(!QImage(r.file).isNull());
            QVERIFY(s->has_feeder());
        }
        {
            // The feeder gives pages until it reports no documents.
            std::unique_ptr<ScannerSession> s = sane.open(devices.first().id, std::chrono::seconds(10));
            QVERIFY(s);
            PageSettings adf;
            adf.dpi = 50;
            adf.feeder = true;
            s->apply(adf);
            int pages = 0;
            PageResult r;
            // The loop stops at the first result without a file. The bound of 60 keeps a feeder
            // that never runs empty from blocking the run; then no_documents is not set and the
            // check below fails.
            for (int i = 0; i < 60; ++i) {
                r = s->scan_page(dir.path(), std::chrono::seconds(60));
                if (r.file.isEmpty())
                    break;
                ++pages;
            }
            // Running out of paper is the normal end of a stack, so it must come as no_documents
            // with an empty error text.
            QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
            QVERIFY(r.no_documents);
            QVERIFY(pages >= 1);
        }
    }
};

// Provides main() with a QApplication, which the widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(TestScanner)
#include "test_scanner.moc"
