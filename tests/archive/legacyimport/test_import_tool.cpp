// The settings page "Import": its input checks, the confirmation, the run
// with its log summary and information box, the failed run.
#include "archive/legacyimport/import_thread.h"
#include "archive/legacyimport/quendal_import_tool.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

// Drives the import settings page through its own widgets and checks what it shows, asks and logs,
// against a fake server that runs in the test process. A test fills the two path fields, clicks
// start and then reads what came back: questions land in asked through the message hook, boxes in
// host->messages, progress in the log view. The server and the hook are set up once, while host,
// page, routes and input folder are renewed before each test. A run goes on after the click
// returns, so tests that start one poll for the closing box before they look at results.
class TestImportTool : public QObject {
    Q_OBJECT
    FakeServer server;
    QTemporaryDir dir;
    // Filled by the hook from initTestCase, one entry per question; an empty list after a click
    // proves that the page did not get as far as the confirmation.
    QList<msg::Request> asked;
    // The hook reads this at the moment of the question, so a test has to change it before it
    // clicks start. init() puts it back to Yes.
    QMessageBox::StandardButton answer = QMessageBox::Yes;
    std::unique_ptr<FakeSettingsHost> host;
    QuendalImportTool* page = nullptr;

    // A failing QVERIFY in here returns from this helper, not from the calling test, which goes on
    // with the file missing but is still reported as failed.
    void pdf(const QString& name)
    {
        // init() removes the folder, so the first file of a test has to create it again; for later
        // files mkpath finds it there and succeeds.
        QDir().mkpath(dir.filePath("in"));
        QFile f(dir.filePath("in/" + name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4\n%%EOF\n");
    }

    // split() gives one empty string even for an empty log, so first() and last() have an element
    // to return.
    QStringList log_lines() const { return page->log_view()->toPlainText().split('\n'); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(server.start());
        server.addUser("admin", "pw");
        // The base URL is read after start(), once the server is listening.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        // Capturing this instead of a copy of answer lets each test choose its own reply although
        // the hook is installed once.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return answer;
        });
    }

    void init()
    {
        asked.clear();
        answer = QMessageBox::Yes;
        // Tests register different replies for the same patient paths, so the routes of the
        // previous test have to go first.
        server.resetRoutes();
        // The summaries are compared with exact file counts, which a PDF left from an earlier test
        // would change.
        QDir(dir.filePath("in")).removeRecursively();
        host = std::make_unique<FakeSettingsHost>();
        page = new QuendalImportTool(host.get());
        page->resize(700, 900);
    }

    // The wait comes before host.reset() so that a run still in progress gets up to ten seconds to
    // end while its host exists.
    void cleanup()
    {
        WorkerKeeper::instance().wait_idle(std::chrono::seconds(10));
        host.reset();
    }

    void startState()
    {
        QCOMPARE(page->status_label()->text(), QString("Bereit zum Import"));
        QVERIFY(page->start_button()->isEnabled());
        QVERIFY(!page->cancel_button()->isEnabled());
        QVERIFY(page->patfiles_mode()->isChecked());
        QCOMPARE(page->dump_field()->placeholderText(), QString("SQL-Backup-Datei auswählen..."));
    }

    // "Durchsuchen" asks through the file seam.
    void choosers()
    {
        QList<dialogs::FileRequest> requests;
        // The reply depends on the requested mode: a folder request gets /daten/pdfs, other
        // requests get /daten/alt.sql. Neither path has to exist, because choosing merely fills
        // the field and the checks come with the start button.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            requests << r;
            return QStringList{r.mode == dialogs::FileRequest::Mode::Folder ? "/daten/pdfs" : "/daten/alt.sql"};
        });
        // Both buttons carry the same text, so they are told apart by their order: the checks
        // below expect the dump request first and the folder request second.
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->text() == "Durchsuchen")
                b->click();
        // The hook refers to the local list, so it is removed before the first QCOMPARE, which
        // could leave the function early.
        dialogs::set_file_hook({});
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].title, QString("SQL-Backup-Datei auswählen"));
        QCOMPARE(requests[0].filter, QString("SQL Files (*.sql);;All Files (*)"));
        QCOMPARE(requests[1].title, QString("Import-Verzeichnis auswählen"));
        QCOMPARE(page->dump_field()->text(), QString("/daten/alt.sql"));
        QCOMPARE(page->folder_field()->text(), QString("/daten/pdfs"));
    }

    void inputWarnings_data()
    {
        QTest::addColumn<QString>("dump");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("warning");
        // The folder is two blanks, which has to count as no folder; otherwise the message about
        // an invalid folder would appear.
        QTest::newRow("nothing") << "" << "  " << "Bitte wählen Sie mindestens eine Datenbank-Datei oder ein PDF-Verzeichnis aus.";
        QTest::newRow("no folder") << "" << "/nonexistent/pdfs" << "Das angegebene PDF-Verzeichnis ist ungültig.";
        QTest::newRow("no dump") << "/nonexistent/alt.sql" << "" << "Die angegebene Datenbank-Backup-Datei existiert nicht.";
        // The temporary folder does exist, so this row shows that existence is not enough and that
        // the dump path has to be a file.
        QTest::newRow("dump is a folder") << QDir::tempPath() << "" << "Die angegebene Datenbank-Backup-Datei existiert nicht.";
    }

    void inputWarnings()
    {
        QFETCH(QString, dump);
        QFETCH(QString, folder);
        QFETCH(QString, warning);
        page->dump_field()->setText(dump);
        page->folder_field()->setText(folder);
        page->start_button()->click();
        // The input checks run inside the click, so the warning can be read at once, without
        // polling.
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Fehler"));
        QCOMPARE(host->messages[0].text, warning);
        QCOMPARE(host->messages[0].kind, QString("warning"));
        // A rejected input must stop before the confirmation and before a worker is created.
        QVERIFY(asked.isEmpty());
        QVERIFY(!page->worker());
    }

    void confirmationNo()
    {
        answer = QMessageBox::No;
        QFile dump(dir.filePath("alt.sql"));
        // Opening and closing the file leaves it empty, which is enough here: the page gets to the
        // question without looking at the content.
        QVERIFY(dump.open(QIODevice::WriteOnly));
        dump.close();
        pdf("1001_a.pdf");
        page->dump_field()->setText(dump.fileName());
        page->folder_field()->setText(dir.filePath("in"));
        page->documents_mode()->setChecked(true);
        page->start_button()->click();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].kind, msg::Kind::Question);
        QCOMPARE(asked[0].title, QString("Import bestätigen"));
        // With No as the default button, a careless Enter does not start the import.
        QCOMPARE(asked[0].default_button, QMessageBox::No);
        // The dump appears by its file name alone, the folder with its full path, and the mode as
        // the plain word documents.
        QCOMPARE(asked[0].text, "Import-Übersicht:\n\nDatenbank-Backup: alt.sql\nPDF-Verzeichnis: " + dir.filePath("in")
                                    + "\nImport-Modus: documents\n\nMöchten Sie fortfahren?");
        QVERIFY(!page->worker());
        QVERIFY(page->start_button()->isEnabled());
    }

    // Eleven files, nine unknown patients: the log summary lists ten problem
    // lines and the rest, the box counts what was filed.
    void runToTheEnd()
    {
        server.on("GET", "patients/num/1001", Reply::json(QJsonObject{{"patnum", 1001}}));
        // The pattern covers the nine numbers 200 to 208 used below, while 1001 has its own route.
        server.onRegex("GET", "patients/num/2[0-9]+").reply(Reply::error(404, "Patient not found"));
        server.on("POST", "documents/import/", Reply::json(QJsonObject{}));
        pdf("1001_a.pdf");
        pdf("1001_b.pdf");
        // Gives 200_x.pdf to 208_x.pdf. With the two files of patient 1001 that makes 11 in total:
        // 2 imported and 9 skipped.
        for (int i = 0; i < 9; ++i)
            pdf(QStringLiteral("20%1_x.pdf").arg(i));
        page->folder_field()->setText(dir.filePath("in"));
        page->documents_mode()->setChecked(true);
        page->start_button()->click();
        QCOMPARE(asked.size(), 1);
        // Without a dump the overview leaves out the line for it instead of showing an empty one.
        QCOMPARE(asked[0].text, "Import-Übersicht:\n\nPDF-Verzeichnis: " + dir.filePath("in")
                                    + "\nImport-Modus: documents\n\nMöchten Sie fortfahren?");
        QVERIFY(page->worker());
        QVERIFY(!page->start_button()->isEnabled());
        QVERIFY(page->cancel_button()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!host->messages.isEmpty(), 20000);

        QVERIFY(page->start_button()->isEnabled());
        QVERIFY(!page->cancel_button()->isEnabled());
        QCOMPARE(page->progress_bar()->value(), 100);
        QCOMPARE(host->messages.size(), 1);
        QCOMPARE(host->messages[0].title, QString("Import abgeschlossen"));
        QCOMPARE(host->messages[0].kind, QString("information"));
        QCOMPARE(host->messages[0].text, QString("Import erfolgreich abgeschlossen!\n\nPDF-Dateien importiert: 2\n"
                                                 "In Scan-Ordner kopiert: 2\nÜbersprungen: 9"));
        const QStringList log = log_lines();
        QCOMPARE(log.first(), QString("Import gestartet..."));
        QVERIFY(log.contains("Importiere: 1001_a.pdf"));
        // indexOf compares whole lines, so this finds the separator of 50 equal signs. A missing
        // separator gives -1, which the next check catches before log[end - 1] is read.
        const int end = log.indexOf(QString(50, '='));
        QVERIFY(end > 0);
        QCOMPARE(log[end - 1], QString());
        QStringList expected{QString(50, '='), "Import abgeschlossen!", "PDF-Dateien - Gesamt: 11",
                             "PDF-Dateien - Importiert: 2", "PDF-Dateien - In Scan-Ordner kopiert: 2",
                             "PDF-Dateien - Übersprungen: 9", "PDF-Dateien - Fehler: 0", "", "Dateien/Vorgänge mit Fehlern:"};
        // The problems are expected in file name order, 200 to 208, each with the patient number
        // taken from the start of the name.
        for (int i = 0; i < 9; ++i)
            expected << QStringLiteral("  - 20%1_x.pdf: Patient 20%1 nicht auf dem Server").arg(i);
        // mid(end) runs to the end of the log, so this also proves that nothing follows the nine
        // problem lines, such as a line counting further ones.
        QCOMPARE(log.mid(end), expected);
    }

    void moreThanTenProblems()
    {
        pdf("x.pdf");
        // The width of 2 with a zero as fill gives Brief00.pdf to Brief10.pdf, so the names sort
        // in numeric order. With x.pdf there are 12 files, none with a patient number.
        for (int i = 0; i < 11; ++i)
            pdf(QStringLiteral("Brief%1.pdf").arg(i, 2, 10, QLatin1Char('0')));
        page->folder_field()->setText(dir.filePath("in"));
        page->start_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!host->messages.isEmpty(), 20000);
        const QStringList log = log_lines();
        // Ten of the 12 problems are listed, Brief00 to Brief09; Brief10.pdf and x.pdf make up the
        // remaining 2.
        QCOMPARE(log.last(), QString("  ... und 2 weitere"));
        QCOMPARE(log[log.size() - 2], QString("  - Brief09.pdf: Keine Patientennummer gefunden"));
        QCOMPARE(host->messages[0].text, QString("Import erfolgreich abgeschlossen!\n\nPDF-Dateien importiert: 0\n"
                                                 "In Scan-Ordner kopiert: 0\nÜbersprungen: 12"));
    }

    // A folder without PDFs: the error in the log and a critical card.
    void failedRun()
    {
        // The folder exists but is empty, so it passes the input checks and the question, and the
        // error comes from the run itself.
        QDir().mkpath(dir.filePath("in"));
        page->folder_field()->setText(dir.filePath("in"));
        page->start_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!host->messages.isEmpty(), 20000);
        QCOMPARE(host->messages[0].title, QString("Import-Fehler"));
        QCOMPARE(host->messages[0].kind, QString("critical"));
        QCOMPARE(host->messages[0].text, QString("Keine PDF-Dateien im angegebenen Verzeichnis gefunden."));
        QCOMPARE(log_lines().last(), QString("FEHLER: Keine PDF-Dateien im angegebenen Verzeichnis gefunden."));
        QVERIFY(page->start_button()->isEnabled());
        QVERIFY(!page->cancel_button()->isEnabled());
    }

    // The label shows the worker's position as a percentage.
    void progressLabel()
    {
        // The delay of 300 ms per patient request keeps the run at its intermediate position long
        // enough for the polling below to see it.
        server.onRegex("GET", "patients/num/.*").reply(Reply::json(QJsonObject{{"patnum", 1}}).withDelay(300));
        server.on("POST", "documents/import/", Reply::json(QJsonObject{}));
        pdf("1001_a.pdf");
        pdf("1001_b.pdf");
        page->folder_field()->setText(dir.filePath("in"));
        page->documents_mode()->setChecked(true);
        page->start_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(page->status_label()->text(), QString("65 %"), 10000);
        QCOMPARE(page->progress_bar()->value(), 65);
        page->cancel_button()->click();
        // The line is written during the click; the run itself ends later, which is why the next
        // check polls.
        QCOMPARE(log_lines().last(), QString("Import wird abgebrochen..."));
        // A cancelled run also closes with a box and a summary, and its total still counts both
        // files.
        QTRY_VERIFY_WITH_TIMEOUT(!host->messages.isEmpty(), 20000);
        QVERIFY(log_lines().contains("PDF-Dateien - Gesamt: 2"));
    }
};

// The page consists of widgets, so the test needs the full QApplication that this macro creates.
// The moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestImportTool)
#include "test_import_tool.moc"
