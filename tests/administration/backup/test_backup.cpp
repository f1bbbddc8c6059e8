// The backup page against the fake server: the download beside the chosen file, the
// checks before any question, verify and restore as streamed uploads, the
// schedule, history and rotation, and the self-contained restore dialog.
#include "administration/backup/backup_page.h"
#include "administration/backup/backup_restore_dialog.h"
#include "administration/backup/backup_transfer.h"
#include "core/clock.h"
#include "core/edit/record_edit.h"
#include "core/messages.h"
#include "core/fileutil.h"
#include "tests/support/full_disk.h"
#include "core/net/servcon.h"
#include "core/process/logging.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "tests/support/fake_settings_host.h"
#include "tests/support/fakeserver.h"
#include "tests/support/record_store.h"
#include "tests/support/unanswered_write.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::FakeSettingsHost;
using quendal::test::Reply;

// The outcome tables carry whole replies as a column, and QTest passes column values through
// QVariant. The macro has to stand at global scope and ahead of the first addColumn<Reply>, or the
// tables do not compile.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// Typed as qint64 so that products such as 64 * kMiB are worked out in 64 bits and match the size
// types they are compared with.
constexpr qint64 kMiB = 1024 * 1024;
// Owner, group and others, as the mode bits say (not "this user").
const QFileDevice::Permissions kModeBits(0x7077);

// Message boxes as the page asked for them; questions answered from a
// queue (Yes when it is empty).
struct Boxes {
    // In the order the boxes came up. Tests read the first entry as the question and the last as
    // the outcome, so a box too many shows as a wrong count or a wrong title.
    QList<msg::Request> seen;
    QList<QMessageBox::StandardButton> answers;

    // The hook keeps a pointer to this object, so the object must outlive it. The fixture holds
    // Boxes as a member and resets it by assignment, which leaves the address valid.
    void install()
    {
        msg::set_hook([this](const msg::Request& r) {
            seen << r;
            // Only a box that offers Yes takes an answer from the queue. Warnings and result boxes
            // get Ok and leave the queue alone, so queued answers line up with the questions in
            // order.
            if (r.buttons & QMessageBox::Yes)
                return answers.isEmpty() ? QMessageBox::Yes : answers.takeFirst();
            return QMessageBox::Ok;
        });
    }
    QStringList titles() const
    {
        QStringList out;
        for (const msg::Request& r : seen)
            out << r.title;
        return out;
    }
    QString last_text() const { return seen.isEmpty() ? QString() : seen.last().text; }
};

// Hidden files are listed too, so a partial file left under a dotted name would still break the
// comparison. Sorting by name makes the list comparable as it stands.
QStringList files_in(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// A file that cannot be opened reads as empty, so callers compare with content that is not empty.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// The hash reads from the open device in blocks, so a 40 MiB download is checked without holding
// it in memory.
QByteArray file_sha256(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

// WriteOnly truncates what was there. The data is flushed and the file closed when f leaves scope,
// so callers can read or upload it straight after the return.
void write_file(const QString& path, const QByteArray& data)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

} // namespace

// One fixture object serves all tests: QTest runs the private slots in the order they are declared
// and calls init() and cleanup() around every test and every data row. Server, boxes and chosen
// file are therefore shared, and init() puts them back to a known state.
class TestBackup : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    // Started once for the whole run. Its routes and its request log are per test, because init()
    // clears both.
    FakeServer server;
    Boxes boxes;
    // Read when a file dialog is asked for, not when the hook is set, so a test may assign it at
    // any point before the click. Empty stands for a dialog that was cancelled.
    QString chosen; // what the file dialogs answer

    // The host must live as long as the page is used. Destroying the host is how
    // closingMidDownloadCancels closes the page, and the plain pointer must not be touched after
    // that.
    struct Page {
        std::unique_ptr<FakeSettingsHost> host;
        BackupTabUI* page = nullptr;
    };
    // The page starts its statistics, history and schedule loads by itself, so a test that cares
    // about their answers sets the routes before it calls this.
    Page make_page()
    {
        Page p;
        p.host = std::make_unique<FakeSettingsHost>();
        p.page = new BackupTabUI(p.host.get(), FakeSettingsHost::page_args());
        return p;
    }

    // One download of the worker to `target`; the signals it gave.
    struct Run {
        QList<int> progress;
        // The first argument of failed(): "error", "http" or "timeout". The page picks title and
        // text of its box by it.
        QString kind; // empty: done
        QString message;
        QJsonObject result;
    };
    // Runs one worker to its end and gathers its signals. The connections use the fixture as
    // context, so the lambdas run in the test's own thread while the wait below turns the event
    // loop, and the captured locals need no lock.
    Run download(const QString& target)
    {
        Run run;
        BackupDownloadWorker worker(server.url("admin/backup/create"), servcon::_auth_headers(), "geheim123", target);
        connect(&worker, &BackupDownloadWorker::progress, this, [&run](int mib) { run.progress << mib; });
        bool ended = false;
        connect(&worker, &BackupDownloadWorker::done, this, [&](const QJsonObject& r) {
            run.result = r;
            ended = true;
        });
        connect(&worker, &BackupDownloadWorker::failed, this, [&](const QString& k, const QString& m) {
            run.kind = k;
            run.message = m;
            ended = true;
        });
        worker.start();
        // The QTRY macro contains a bare return, which would not compile in a function that
        // returns a Run. Inside the lambda it only leaves the lambda: the failure is recorded and
        // download() still returns what it has.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(ended, 20000); }();
        return run;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The default backup folder is looked up below HOME, so it lands in the temporary
        // directory and not in the real home. defaultFolderOwnerOnly relies on this.
        qputenv("HOME", home.path().toUtf8());
        logging::set_stderr_enabled(false);
        // Installed ahead of the config calls below, so that whatever they may store stays in
        // memory and never reaches the user's real secret store.
        set_secret_store(std::make_shared<MemorySecretStore>());
        // The page waits before each of its three first loads. Cut down to 1, the loads come
        // almost at once and the tests need not sit through the delay.
        set_interval_override("backup.statistics_delay", 1);
        set_interval_override("backup.history_delay", 1);
        set_interval_override("backup.schedule_delay", 1);
        QVERIFY(server.start());
        // The server must be running before its address is handed on, and the token is issued by
        // the same server, so the order of these steps matters.
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token(server.issueToken("admin"));
        // Every file dialog is answered from the member chosen, without a window. An empty list is
        // what a cancelled dialog gives.
        dialogs::set_file_hook([this](QWidget*, const dialogs::FileRequest&) {
            return chosen.isEmpty() ? QStringList() : QStringList{chosen};
        });
    }

    // Runs before every data row as well. Without it, requests, boxes and queued answers of one
    // row would be counted in the next.
    void init()
    {
        server.resetRoutes();
        server.clearLog();
        boxes = Boxes();
        boxes.install();
        chosen.clear();
    }

    // Workers can outlive the page that started them. Waiting for them here keeps a late request
    // from landing in the next test's log or meeting its routes; a worker still busy after ten
    // seconds fails the test.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    // The hook points into this fixture, so it is taken out before the fixture is destroyed.
    void cleanupTestCase() { msg::set_hook({}); }

    // ------------------------------------------------------------ the download worker

    void chunkedDownloadIdenticalWithProgress()
    {
        // A chunked body announces no length, so the worker cannot know the total in advance.
        // Progress comes at every full 16 MiB: 40 MiB passes 16 and 32 but never reaches 48, hence
        // two reports and no final one.
        const qint64 size = 40 * kMiB;
        server.on("POST", "admin/backup/create", Reply::generated(size).chunkedBody());
        QTemporaryDir out;
        const QString target = out.filePath("sicherung.enc");
        const Run run = download(target);
        QCOMPARE(run.kind, QString());
        QCOMPARE(run.progress, (QList<int>{16, 32}));
        QCOMPARE(run.result.value("file").toString(), target);
        QCOMPARE(run.result.value("size_mb").toDouble(), 40.0);
        QCOMPARE(file_sha256(target), test::generatedSha256(size));
        // The worker writes to a partial file beside the target. Finding the target alone proves
        // that the partial one was moved into place and not copied.
        QCOMPARE(files_in(out.path()), QStringList{"sicherung.enc"});
        // Qt reports the current user's rights as well, in the bits 0x0700. A file with mode 600
        // reads as 0x6600 for its owner, and the mask leaves 0x6000, which is ReadOwner |
        // WriteOwner.
        QCOMPARE(QFileInfo(target).permissions() & kModeBits, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const test::RecordedRequest r = server.lastRequest();
        QCOMPARE(r.jsonObject(), (QJsonObject{{"password", "geheim123"}, {"download", true}}));
        QVERIFY(!r.bearerToken().isEmpty());
    }

    // An empty kind means the worker ended with done(); otherwise kind and message are the two
    // arguments of failed().
    void downloadOutcomes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        const QString cut = "Die Übertragung wurde unterbrochen (Datei unvollständig).";
        // The body is 3 MiB but the connection ends after 1 MiB and 17 bytes, so the file must be
        // recognised as incomplete although data did arrive.
        QTest::newRow("short body") << Reply::raw(QByteArray(3 * kMiB, 's')).truncatedAt(kMiB + 17) << "error" << cut;
        // With chunked transfer there is no announced length to compare with, so the only sign of
        // the cut is that the closing chunk never comes.
        QTest::newRow("chunked body cut") << Reply::generated(4 * kMiB).chunkedBody().stallingAfter(kMiB, 0)
                                          << "error" << cut;
        // A JSON answer in place of a file is no failure when it reports success: the server kept
        // the backup, and done() passes its backup_path on as server_path.
        QTest::newRow("kept on the server")
            << Reply::json(QJsonObject{{"success", true}, {"backup_path", "/srv/backups/b1.enc"}, {"size_mb", 12.5}})
            << "" << "";
        QTest::newRow("JSON failure") << Reply::json(QJsonObject{{"success", false}, {"error", "Platte voll"}})
                                      << "error" << "Platte voll";
        QTest::newRow("JSON failure without text") << Reply::json(QJsonObject{{"success", false}}) << "error"
                                                   << "Unbekannter Fehler";
        QTest::newRow("500 with detail") << Reply::error(500, "x") << "http" << "HTTP 500: x";
        // The body of an answer that is not JSON is left out of the message; only the status is
        // shown. The row above has a detail from the server, which is appended.
        QTest::newRow("502 HTML") << Reply::raw("<html>Bad Gateway</html>", "text/html", 502) << "http" << "HTTP 502";
        // The reply stops after 2 MiB for 5000 ms, well over the 400 ms the test allows. The
        // message stays empty because the page supplies its own text for a time-out, as
        // createBoxes checks.
        QTest::newRow("stall beyond the limit") << Reply::generated(8 * kMiB).stallingAfter(2 * kMiB, 5000)
                                                << "timeout" << "";
    }

    // Whatever goes wrong, the chosen file stays as it was and no partial file is left.
    void downloadOutcomes()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        // A short wait for data only where the stall is the point: elsewhere a
        // busy machine must not turn the answer into a time-out.
        set_interval_override(backup::kReadTimeout, kind == "timeout" ? 400 : 20000);
        server.on("POST", "admin/backup/create", reply);
        QTemporaryDir out;
        const QString target = out.filePath("sicherung.enc");
        // The target exists beforehand, as when a user picks an old backup to replace. Only a
        // complete download may take its place.
        write_file(target, "das alte Backup");
        const Run run = download(target);
        // The override is global and would shorten or lengthen the waits of later tests. It is put
        // back before the first QCOMPARE, because a failing check returns from the test at once.
        set_interval_override(backup::kReadTimeout, 21600 * 1000);
        QCOMPARE(run.kind, kind);
        QCOMPARE(run.message, message);
        QCOMPARE(files_in(out.path()), QStringList{"sicherung.enc"});
        QCOMPARE(file_bytes(target), QByteArray("das alte Backup"));
        if (kind.isEmpty())
            QCOMPARE(run.result, (QJsonObject{{"server_path", "/srv/backups/b1.enc"}, {"size_mb", 12.5}}));
    }

    // Onto a full disk: said in German, the backup that was there unchanged.
    void downloadOntoFullDisk()
    {
        // The macro declares disk, which the rest of the test uses as its folder.
        QUENDAL_FULL_DISK(disk);
        server.on("POST", "admin/backup/create", Reply::generated(3 * kMiB));
        const QString target = disk.file("sicherung.enc");
        // The small old backup goes onto the disk before the download starts, so the test can tell
        // a target left alone from one that was truncated and then ran out of space.
        write_file(target, "das alte Backup");
        const Run run = download(target);
        QCOMPARE(run.kind, QString("error"));
        QCOMPARE(run.message, QString("Die Datei konnte nicht geschrieben werden: Auf dem Datenträger ist kein Platz mehr."));
        QCOMPARE(file_bytes(target), QByteArray("das alte Backup"));
        QCOMPARE(disk.entries(), QStringList{"sicherung.enc"});
    }

    void refusedConnection()
    {
        // A second server is started only to get an address that is valid but has nobody listening
        // once it is stopped. The shared server cannot be used, since later tests need it running.
        FakeServer gone;
        QVERIFY(gone.start());
        const QString url = gone.url("admin/backup/create");
        gone.stop();
        BackupDownloadWorker worker(url, {}, "geheim123", home.filePath("x.enc"));
        // The spy is attached before start(), so the signal cannot be missed however fast the
        // refusal comes.
        QSignalSpy failed(&worker, &BackupDownloadWorker::failed);
        worker.start();
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.first().value(0).toString(), QString("error"));
        QCOMPARE(failed.first().value(1).toString(), QString("Der Kalvoria-Server ist nicht erreichbar."));
    }

    // ------------------------------------------------------------ the tab "Backup"

    void passwordCheckedBeforeAnyQuestion_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty") << "" << "" << "Bitte geben Sie ein Passwort ein.";
        QTest::newRow("7 characters") << "1234567" << "1234567" << "Das Passwort muss mindestens 8 Zeichen lang sein.";
        QTest::newRow("mismatch") << "12345678" << "12345679" << "Die Passwörter stimmen nicht überein.";
        QTest::newRow("8 characters pass") << "12345678" << "12345678" << "";
        // Characters, not UTF-16 units: four emoji are eight units.
        QTest::newRow("four emoji") << "😀😀😀😀" << "😀😀😀😀" << "Das Passwort muss mindestens 8 Zeichen lang sein.";
        QTest::newRow("eight emoji pass") << "😀😀😀😀😀😀😀😀" << "😀😀😀😀😀😀😀😀" << "";
    }

    void passwordCheckedBeforeAnyQuestion()
    {
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(QString, warning);
        Page p = make_page();
        BackupCreateTab* tab = p.page->create_tab();
        tab->password_field()->setText(password);
        tab->confirm_field()->setText(confirm);
        // The queued No keeps the rows that pass the password check from starting a real backup,
        // so every row can expect an empty request log at the end.
        boxes.answers = {QMessageBox::No};
        tab->create_button()->click();
        // One box in either case: a rejected password gives the warning and no question, an
        // accepted one gives the question and no warning.
        QCOMPARE(boxes.seen.size(), 1);
        if (warning.isEmpty()) {
            QCOMPARE(boxes.seen[0].title, QString("Backup erstellen"));
            QCOMPARE(boxes.seen[0].kind, msg::Kind::Question);
        } else {
            QCOMPARE(boxes.seen[0].kind, msg::Kind::Warning);
            QCOMPARE(boxes.seen[0].title, QString("Fehler"));
            QCOMPARE(boxes.seen[0].text, warning);
        }
        QVERIFY(server.requestsTo("POST", "/admin/backup/create").isEmpty());
    }

    void createBoxes_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // %1 is filled with the chosen path later, because the temporary folder does not exist yet
        // while the table is built. 3 * kMiB shows as 3.00, so the page counts a MB as 1024 * 1024
        // bytes.
        QTest::newRow("file") << Reply::generated(3 * kMiB) << "Erfolg" << "Backup erfolgreich erstellt!\n\nDatei: %1\nGröße: 3.00 MB\n\nWichtig: Bewahren Sie das Backup-Passwort sicher auf!";
        QTest::newRow("on the server")
            << Reply::json(QJsonObject{{"success", true}, {"backup_path", "/srv/b.enc"}, {"size_mb", 7}})
            << "Backup auf Server erstellt"
            << "Das Backup wurde auf dem Server erstellt.\n\nServer-Pfad: /srv/b.enc\nGröße: 7.00 MB\n\nWichtig: "
               "Bewahren Sie das Backup-Passwort sicher auf!";
        QTest::newRow("http") << Reply::error(403, "Nur Administratoren") << "Fehler"
                              << "Backup-Erstellung fehlgeschlagen.\nHTTP 403: Nur Administratoren";
        // Here the box says that the backup may still be running on the server and where to find
        // it, since a time-out on this side does not tell whether the server has stopped.
        QTest::newRow("timeout") << Reply::generated(4 * kMiB).stallingAfter(kMiB, 5000) << "Timeout"
                                 << "Der Server hat zu lange nicht geantwortet.\nMöglicherweise läuft das Backup dort "
                                    "weiter; es liegt dann auf dem Server und steht unter Zeitplan in der Liste der "
                                    "Backups.";
        QTest::newRow("short") << Reply::raw(QByteArray(2 * kMiB, 'k')).truncatedAt(1000) << "Fehler"
                               << "Backup-Fehler: Die Übertragung wurde unterbrochen (Datei unvollständig).";
    }

    void createBoxes()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, title);
        QFETCH(QString, text);
        // Only the time-out row gets the short limit; for the others 400 ms could turn a slow
        // machine into a wrong result.
        set_interval_override(backup::kReadTimeout, title == "Timeout" ? 400 : 20000);
        server.on("POST", "admin/backup/create", reply);
        QTemporaryDir out;
        chosen = out.filePath("praxis.enc");
        Page p = make_page();
        BackupCreateTab* tab = p.page->create_tab();
        tab->password_field()->setText("geheim123");
        tab->confirm_field()->setText("geheim123");
        QSignalSpy finished(tab, &BackupCreateTab::finished);
        tab->create_button()->click();
        // click() returns once the question is answered and the worker started. No event loop has
        // run since, so the button is still locked here and a second click could not start a
        // second backup.
        QVERIFY(!tab->create_button()->isEnabled());
        QCOMPARE(tab->create_button()->text(), QString("Erstelle Backup … (bei vielen Dokumenten dauert das)"));
        QVERIFY(finished.wait(20000));
        set_interval_override(backup::kReadTimeout, 21600 * 1000);
        // Exactly two boxes, the question and then the outcome. A failure must not be reported
        // twice.
        QCOMPARE(boxes.titles(), (QStringList{"Backup erstellen", title}));
        // arg() is used only where the text has a placeholder, because QString::arg warns when
        // there is nothing to replace.
        QCOMPARE(boxes.last_text(), text.contains("%1") ? text.arg(chosen) : text);
        QVERIFY(tab->create_button()->isEnabled());
        QCOMPARE(tab->create_button()->text(), QString("Backup erstellen und herunterladen"));
        const bool done = title == "Erfolg" || title == "Backup auf Server erstellt";
        // The password fields are emptied only once a backup exists. After a failure the password
        // stays, so the user can try again without typing it a second time.
        QCOMPARE(tab->password_field()->text().isEmpty(), done);
    }

    // The default folder holds every patient's data: the owner's alone.
    void defaultFolderOwnerOnly()
    {
        // The fixed clock lives on the stack of this test. It is unset right after the one call
        // that needs it and before any check can return early, so no pointer to it is left behind.
        FixedClock fixed(QDateTime(QDate(2026, 3, 1), QTime(14, 5, 9)));
        set_clock(&fixed);
        const QString path = backup::default_file_path();
        set_clock(nullptr);
        // The name holds date and time with leading zeros, 14:05:09 becoming 140509, so the names
        // sort by age.
        QCOMPARE(path, home.filePath("quendal/backups/quendal_backup_20260301_140509.enc"));
        // Asking for the default path also creates the folder, which is why its rights can be read
        // here although nothing has been saved yet.
        QCOMPARE(QFileInfo(home.filePath("quendal/backups")).permissions() & kModeBits,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    void closingMidDownloadCancels()
    {
        // The server sends 2 MiB and then falls silent for 20 seconds, so the download is certain
        // to be still open when the page is closed.
        server.on("POST", "admin/backup/create", Reply::generated(64 * kMiB).stallingAfter(2 * kMiB, 20000));
        QTemporaryDir out;
        chosen = out.filePath("praxis.enc");
        Page p = make_page();
        p.page->create_tab()->password_field()->setText("geheim123");
        p.page->create_tab()->confirm_field()->setText("geheim123");
        p.page->create_tab()->create_button()->click();
        // Partial files are named after the target with ".tmp-" and a varying ending, hence the
        // pattern. No match counts as size 0, so the wait below can simply go on polling.
        const auto partial_size = [&out] {
            const QFileInfoList parts = QDir(out.path()).entryInfoList({"praxis.enc.tmp-*"}, QDir::Files | QDir::Hidden);
            return parts.isEmpty() ? qint64(0) : parts.first().size();
        };
        // The page is closed only after bytes have reached the disk. Closed earlier, there might
        // be no partial file yet and the clean-up would go untested.
        QTRY_VERIFY_WITH_TIMEOUT(partial_size() > 0, 10000);
        p.host.reset();
        // Three seconds is far below the server's 20 second stall, so this passes only if closing
        // the page really cancels the worker and does not wait for the transfer to end.
        QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(3)));
        // Neither the partial file nor the target may exist, since the download never finished.
        QCOMPARE(files_in(out.path()), QStringList());
    }

    // ------------------------------------------------------------ verify and restore

    void verifyAndRestoreUploads_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        // The metadata in the server's order, not the alphabet's.
        const QByteArray valid = "{\"valid\": true, \"size_mb\": 1.5, \"files_count\": 3, \"metadata\": "
                                 "{\"zeit\": \"2026-03-01 02:00\", \"praxis\": \"Dr. Muster\", \"version\": \"2.1\"}}";
        // The answer is sent as raw bytes because QJsonObject sorts its keys: built that way, the
        // list would come out as praxis, version, zeit and the order could not be checked.
        QTest::newRow("verify valid") << "verify" << Reply::raw(valid, "application/json") << "Verifikation erfolgreich"
                                      << "Backup ist gültig!\n\nGröße: 1.50 MB\nDateien: 3\n\nBackup-Informationen:\n"
                                         "• zeit: 2026-03-01 02:00\n• praxis: Dr. Muster\n• version: 2.1";
        QTest::newRow("verify not valid") << "verify" << Reply::json(QJsonObject{{"valid", false}})
                                          << "Verifikation fehlgeschlagen"
                                          << "Das Backup ist ungültig oder das Passwort ist falsch.";
        QTest::newRow("verify 403") << "verify" << Reply::error(403, "Nur Administratoren") << "Fehler"
                                    << "Verifikation fehlgeschlagen.\nHTTP 403: Nur Administratoren";
        // Success as a whole with files_restored false: the box must still show "Dateien: Fehler"
        // and not a blanket OK. The keys b and a are again out of alphabetical order on purpose.
        const QByteArray restored = "{\"success\": true, \"database_restored\": true, \"files_restored\": false, "
                                    "\"metadata\": {\"b\": 1, \"a\": \"zwei\"}}";
        QTest::newRow("restore") << "restore" << Reply::raw(restored, "application/json")
                                 << "Wiederherstellung erfolgreich"
                                 << "Backup erfolgreich wiederhergestellt!\n\nDatenbank: OK\nDateien: Fehler\n\n"
                                    "Wiederhergestellte Daten:\n• b: 1\n• a: zwei\n\nWichtig: Bitte starten Sie die "
                                    "Anwendung neu!";
        QTest::newRow("restore refused") << "restore" << Reply::json(QJsonObject{{"success", false}})
                                         << "Wiederherstellung fehlgeschlagen" << "Unbekannter Fehler";
        QTest::newRow("restore 500") << "restore" << Reply::error(500, "Datenbank gesperrt") << "Fehler"
                                     << "Wiederherstellung fehlgeschlagen.\nHTTP 500: Datenbank gesperrt";
        // A login page in HTML is no answer from the backup server. It must count as a failure,
        // and its markup must not appear in the box.
        QTest::newRow("restore answered by a proxy page")
            << "restore" << Reply::raw("<!DOCTYPE html><html><body>Anmeldung</body></html>", "text/html") << "Fehler"
            << "Wiederherstellungs-Fehler: Unerwartete Antwort des Servers.";
    }

    void verifyAndRestoreUploads()
    {
        QFETCH(QString, action);
        QFETCH(Reply, reply);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const QString path = "admin/backup/" + action;
        server.on("POST", path, reply);
        const QString file = home.filePath("sicherung.enc");
        // The length is given because the data contains a zero byte, at which a plain string would
        // end. The word takes 14 bytes in UTF-8, as ü needs two, and the three control bytes make
        // 17.
        write_file(file, QByteArray("verschlüsselt\0\x01\x02", 17));
        Page p = make_page();
        BackupRestoreTab* tab = p.page->restore_tab();
        chosen = file;
        tab->browse();
        QCOMPARE(tab->file_field()->text(), file);
        // The blanks at both ends belong to the password. Trimming them would make a correct
        // password fail, so the upload below must carry them unchanged.
        tab->password_field()->setText(" pw mit Leerzeichen ");
        QSignalSpy finished(tab, &BackupRestoreTab::finished);
        QPushButton* button = action == "verify" ? tab->verify_button() : tab->restore_button();
        button->click();
        // Either action locks both buttons, so verify and restore cannot run at the same time from
        // one tab.
        QVERIFY(!tab->verify_button()->isEnabled() && !tab->restore_button()->isEnabled());
        QVERIFY(finished.wait(10000));
        // Only the last box is checked, because restore asks two questions first, which the empty
        // answer queue answers with Yes.
        QCOMPARE(boxes.last_text(), text);
        QCOMPARE(boxes.seen.last().title, title);
        QCOMPARE(tab->verify_button()->text(), QString("Backup verifizieren"));
        QCOMPARE(tab->restore_button()->text(), QString("Backup wiederherstellen"));
        QVERIFY(tab->restore_button()->isEnabled());
        const QList<test::RecordedRequest> sent = server.requestsTo("POST", "/" + path);
        QCOMPARE(sent.size(), 1);
        const test::MultipartPart* part = sent[0].part("file");
        QVERIFY(part);
        QCOMPARE(part->filename, QString("sicherung.enc"));
        QCOMPARE(part->contentType, QByteArray("application/octet-stream"));
        // The bytes must arrive exactly as they are in the file, the zero byte included.
        QCOMPARE(part->data, file_bytes(file));
        QVERIFY(sent[0].part("password"));
        QCOMPARE(sent[0].part("password")->data, QByteArray(" pw mit Leerzeichen "));
        // In a multipart body a part with a filename counts as an uploaded file. The password has
        // to be a plain form field.
        QVERIFY(!sent[0].part("password")->hasFilename);
        // The file field is emptied only after a successful restore. After verifying, or after a
        // failure, the file stays selected for the next step.
        const bool cleared = title == "Wiederherstellung erfolgreich";
        QCOMPARE(tab->file_field()->text().isEmpty(), cleared);
    }

    void verifyMissingFile()
    {
        Page p = make_page();
        BackupRestoreTab* tab = p.page->restore_tab();
        // This file is never created. The path is not empty, so it passes the input check, and the
        // missing file is noticed only when the action runs: finished() still comes, but nothing
        // is sent.
        chosen = home.filePath("weg.enc");
        tab->browse();
        tab->password_field()->setText("geheim123");
        QSignalSpy finished(tab, &BackupRestoreTab::finished);
        tab->verify_button()->click();
        QVERIFY(finished.wait(5000));
        QCOMPARE(boxes.last_text(), QString("Die Backup-Datei wurde nicht gefunden."));
        QVERIFY(server.requestsTo("POST", "/admin/backup/verify").isEmpty());
    }

    // Each row lists the answers up to the one that stops the restore, so the length of the list
    // is also the number of boxes expected.
    void restoreAsksTwice_data()
    {
        QTest::addColumn<QList<QMessageBox::StandardButton>>("answers");
        QTest::newRow("No at the first") << QList<QMessageBox::StandardButton>{QMessageBox::No};
        QTest::newRow("No at the second") << QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No};
    }

    void restoreAsksTwice()
    {
        QFETCH(QList<QMessageBox::StandardButton>, answers);
        const QString file = home.filePath("sicherung.enc");
        write_file(file, "x");
        Page p = make_page();
        BackupRestoreTab* tab = p.page->restore_tab();
        chosen = file;
        tab->browse();
        tab->password_field()->setText("geheim123");
        boxes.answers = answers;
        tab->restore_button()->click();
        // A No ends the matter at once: after {No} there is one box, after {Yes, No} there are
        // two.
        QCOMPARE(boxes.seen.size(), answers.size());
        // No is the default button, so pressing Enter by habit does not overwrite the current
        // data.
        QCOMPARE(boxes.seen[0].default_button, QMessageBox::No);
        if (answers.size() == 2) {
            QCOMPARE(boxes.seen[1].title, QString("LETZTE WARNUNG"));
            QCOMPARE(boxes.seen[1].kind, msg::Kind::Critical);
        }
        // An upload started by mistake would need a moment to reach the server. Without the pause
        // the empty log would prove nothing.
        QTest::qWait(100);
        QVERIFY(server.requestsTo("POST", "/admin/backup/restore").isEmpty());
        QVERIFY(tab->restore_button()->isEnabled());
    }

    // The file name in the second row need not exist, since the password is missing and the action
    // stops before it looks at the file.
    void restoreInputsChecked_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("warning");
        QTest::newRow("no file") << "" << "geheim123" << "Bitte wählen Sie eine Backup-Datei aus.";
        QTest::newRow("no password") << "sicherung.enc" << "" << "Bitte geben Sie das Backup-Passwort ein.";
    }

    void restoreInputsChecked()
    {
        QFETCH(QString, file);
        QFETCH(QString, password);
        QFETCH(QString, warning);
        Page p = make_page();
        BackupRestoreTab* tab = p.page->restore_tab();
        tab->file_field()->setText(file);
        tab->password_field()->setText(password);
        // Both actions share the same input checks. The list is cleared between the clicks so that
        // each button has to raise exactly one box of its own.
        for (QPushButton* b : {tab->verify_button(), tab->restore_button()}) {
            boxes.seen.clear();
            b->click();
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen[0].text, warning);
        }
    }

    // ------------------------------------------------------------ schedule, history, statistics

    void loadsFillThePage()
    {
        // The three routes are set before the page is made, because the page loads them on its
        // own. The history holds one complete entry, one with an unreadable date and a failure,
        // and one with nearly everything left out.
        server.on("GET", "admin/backup/statistics",
                  Reply::json(QJsonObject{{"total_backups", 12}, {"total_size_mb", 3456.5}, {"success_rate", 91.7}}));
        const QJsonArray history{
            QJsonObject{{"timestamp", "2026-03-01T02:00:00Z"},
                        {"metadata", QJsonObject{{"type", "scheduled"}}},
                        {"size_mb", 120.456},
                        {"success", true}},
            QJsonObject{{"timestamp", "kaputt"}, {"size_mb", 0}, {"success", false}, {"error", "<b>Platte voll</b>"}},
            QJsonObject{{"metadata", QJsonObject()}, {"success", true}}};
        server.on("GET", "admin/backup/history", Reply::json(history));
        server.on("GET", "admin/backup/schedule",
                  Reply::json(QJsonObject{{"enabled", true}, {"schedule_type", "weekly"}, {"time", "06:30"},
                                          {"notify_email", "praxis@example.org"}}));
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        // Typed before the schedule arrives. Loading the schedule must empty the field again,
        // which the last check of this test confirms.
        tab->password_field()->setText("vorher getippt");
        // The spies are attached before the event loop runs again, so they also catch the page's
        // first loads.
        QSignalSpy stats(tab, &BackupScheduleTab::statistics_loaded);
        QSignalSpy hist(tab, &BackupScheduleTab::history_loaded);
        QSignalSpy sched(tab, &BackupScheduleTab::schedule_loaded);
        QTRY_VERIFY_WITH_TIMEOUT(stats.size() && hist.size() && sched.size(), 5000);
        QCOMPARE(tab->total_label()->text(), QString("12 Backups"));
        QCOMPARE(tab->size_label()->text(), QString("3456.5 MB"));
        QCOMPARE(tab->rate_label()->text(), QString("91.7%"));
        QTableWidget* t = tab->history_table();
        QCOMPARE(t->rowCount(), 3);
        // Joins the texts of one row. item() is used without a check, so every column must have an
        // item, the empty ones included.
        const auto row = [t](int r) {
            QStringList cells;
            for (int c = 0; c < t->columnCount(); ++c)
                cells << t->item(r, c)->text();
            return cells;
        };
        // The size is rounded to two places, 120.456 becoming 120.46, and the time stays 02:00 as
        // the server wrote it.
        QCOMPARE(row(0), (QStringList{"01.03.2026 02:00", "scheduled", "120.46", "✓ Erfolg", "-"}));
        // A date that cannot be read is shown as it came. An entry without metadata counts as
        // "manual", and the markup in the error text stays as literal characters.
        QCOMPARE(row(1), (QStringList{"kaputt", "manual", "0.00", "✗ Fehler", "<b>Platte voll</b>"}));
        // Missing fields fall back one by one: "-" for the date, "manual" for the type, 0.00 for
        // the size and "-" for the error.
        QCOMPARE(row(2), (QStringList{"-", "manual", "0.00", "✓ Erfolg", "-"}));
        QVERIFY(tab->enabled_box()->isChecked());
        QCOMPARE(tab->type_box()->currentText(), QString("Wöchentlich"));
        QCOMPARE(tab->time_field()->time(), QTime(6, 30));
        QCOMPARE(tab->notify_field()->text(), QString("praxis@example.org"));
        QVERIFY(tab->password_field()->text().isEmpty());
    }

    // A failed load keeps what the page showed and says why, a proxy's page
    // included; the next good load takes the line away.
    void failedLoadsSayWhy_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("why");
        QTest::newRow("proxy page") << Reply::raw("<html>Anmeldung</html>", "text/html")
                                    << "Unerwartete Antwort des Servers.";
        QTest::newRow("server error") << Reply::error(500, "kaputt") << "HTTP 500: kaputt";
    }

    void failedLoadsSayWhy()
    {
        QFETCH(Reply, reply);
        QFETCH(QString, why);
        // All three loads fail the same way, so each of the three status lines has to carry the
        // reason under its own heading.
        for (const char* route : {"admin/backup/statistics", "admin/backup/history", "admin/backup/schedule"})
            server.on("GET", route, reply);
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        QSignalSpy stats(tab, &BackupScheduleTab::statistics_loaded);
        QSignalSpy hist(tab, &BackupScheduleTab::history_loaded);
        QSignalSpy sched(tab, &BackupScheduleTab::schedule_loaded);
        QTRY_VERIFY_WITH_TIMEOUT(stats.size() && hist.size() && sched.size(), 5000);
        QCOMPARE(tab->total_label()->text(), QString("0 Backups"));
        QCOMPARE(tab->statistics_status()->text(), "Fehler beim Laden der Statistiken: " + why);
        QCOMPARE(tab->history_status()->text(), "Fehler beim Laden der Historie: " + why);
        QCOMPARE(tab->schedule_status()->text(), "Fehler beim Laden des Zeitplans: " + why);
        // isHidden() and not isVisible(): the page is never shown in this test, so isVisible()
        // would be false for every widget.
        QVERIFY(!tab->statistics_status()->isHidden());

        // Only the statistics route is set to a good answer, which shows that one load recovers
        // without the other two.
        server.on("GET", "admin/backup/statistics", Reply::json(QJsonObject{{"total_backups", 3}}));
        tab->load_statistics();
        // Two signals: the failed first load and this one. Comparing the count keeps the old
        // signal from being taken for the new one.
        QTRY_COMPARE_WITH_TIMEOUT(stats.size(), 2, 5000);
        QCOMPARE(tab->total_label()->text(), QString("3 Backups"));
        QCOMPARE(tab->size_label()->text(), QString("0 MB")); // left out: 0
        QVERIFY(tab->statistics_status()->isHidden());
    }

    // Statistics of wrong field types are no statistics: the values stay
    // and the line says why.
    void statisticsOfWrongTypes()
    {
        // Valid JSON with the right keys, but text and an array where numbers belong. Converted
        // without a check, these would silently become 0 and pass for real figures.
        server.on("GET", "admin/backup/statistics",
                  Reply::json(QJsonObject{{"total_backups", "viele"}, {"total_size_mb", QJsonArray{}}, {"success_rate", "ok"}}));
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        QSignalSpy stats(tab, &BackupScheduleTab::statistics_loaded);
        QTRY_VERIFY_WITH_TIMEOUT(stats.size(), 5000);
        QCOMPARE(tab->total_label()->text(), QString("0 Backups"));
        QCOMPARE(tab->size_label()->text(), QString("0 MB"));
        QCOMPARE(tab->statistics_status()->text(), QString("Fehler beim Laden der Statistiken: Unerwartete Antwort des Servers."));
        QVERIFY(!tab->statistics_status()->isHidden());
    }

    // The dates are fed straight into the formatting function, so no page, server or load is
    // involved.
    void historyDates_data()
    {
        QTest::addColumn<QJsonValue>("timestamp");
        QTest::addColumn<QString>("shown");
        QTest::newRow("Z") << QJsonValue("2026-03-01T02:00:00Z") << "01.03.2026 02:00";
        // The clock time is shown as the server wrote it. 02:30 on 29 March 2026 does not exist in
        // German local time, as the clocks jump from 02:00 to 03:00 that night, so any conversion
        // would show a different time.
        QTest::newRow("offset not converted") << QJsonValue("2026-03-29T02:30:00+02:00") << "29.03.2026 02:30";
        // A timestamp with no zone at all, on the night when 02:30 comes twice in Germany. Seconds
        // and fraction are dropped, not rounded: 02:30:59 stays 02:30.
        QTest::newRow("fraction") << QJsonValue("2026-10-25T02:30:59.123456") << "25.10.2026 02:30";
        QTest::newRow("unreadable") << QJsonValue("gestern") << "gestern";
        // Undefined is what QJsonObject gives for an absent key. It is distinct from an explicit
        // null, and both must end as "-".
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "-";
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << "-";
    }

    void historyDates()
    {
        QFETCH(QJsonValue, timestamp);
        QFETCH(QString, shown);
        QCOMPARE(backup::history_date(timestamp), shown);
    }

    void unknownScheduleTypeShowsTheFirst()
    {
        // An unknown type gives index 0 and not -1, with which a combo box would show no selection
        // at all.
        QCOMPARE(backup::schedule_index("hourly"), 0);
        QCOMPARE(backup::schedule_index("monthly"), 3);
    }

    // An empty warning means the save goes through and sent_password is what the server must
    // receive. Otherwise nothing is sent and that column is unused.
    void saveSchedule_data()
    {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<QString>("sent_password");
        // The password is checked and sent only for an enabled schedule. Text still in the field
        // is neither rejected nor passed on.
        QTest::newRow("disabled sends no password") << false << "liegt noch da" << "" << "";
        QTest::newRow("enabled without password")
            << true << "" << "Bitte geben Sie ein Backup-Passwort für automatische Backups ein." << "";
        QTest::newRow("enabled with 7") << true << "1234567" << "Das Passwort muss mindestens 8 Zeichen lang sein."
                                        << "";
        QTest::newRow("enabled with 8") << true << "12345678" << "" << "12345678";
        QTest::newRow("enabled with four emoji")
            << true << "😀😀😀😀" << "Das Passwort muss mindestens 8 Zeichen lang sein." << "";
    }

    void saveSchedule()
    {
        QFETCH(bool, enabled);
        QFETCH(QString, password);
        QFETCH(QString, warning);
        QFETCH(QString, sent_password);
        server.on("POST", "admin/backup/schedule", Reply::json(QJsonObject{{"ok", true}}));
        server.on("GET", "admin/backup/schedule", Reply::json(QJsonObject{{"enabled", false}, {"notify_email", ""}}));
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        QSignalSpy sched(tab, &BackupScheduleTab::schedule_loaded);
        // The first load fills the same fields the test is about to set, so it must be over first;
        // arriving later, it would overwrite the input.
        QVERIFY(sched.wait(5000));
        tab->enabled_box()->setChecked(enabled);
        // Index 1 is sent as "daily_3x" and named "Täglich (3x pro Tag)" in the box, so list
        // order, key and label are checked together.
        tab->type_box()->setCurrentIndex(1);
        tab->time_field()->setTime(QTime(23, 15));
        tab->notify_field()->setText("chef@praxis.de");
        tab->password_field()->setText(password);
        QSignalSpy saved(tab, &BackupScheduleTab::schedule_saved);
        tab->save_button()->click();
        if (!warning.isEmpty()) {
            QCOMPARE(boxes.seen.size(), 1);
            QCOMPARE(boxes.seen[0].text, warning);
            // Gives a request sent by mistake the time to show up in the log before the log is
            // checked.
            QTest::qWait(50);
            QVERIFY(server.requestsTo("POST", "/admin/backup/schedule").isEmpty());
            return;
        }
        QVERIFY(saved.wait(5000));
        // The page's other reads may reach the server after the save.
        const QList<test::RecordedRequest> posts = server.requestsTo("POST", "/admin/backup/schedule");
        QCOMPARE(posts.size(), 1);
        // The whole object is compared, so no extra key slips through. With the schedule disabled
        // the password key is still there, holding an empty string.
        QCOMPARE(posts.first().jsonObject(),
                 (QJsonObject{{"enabled", enabled}, {"schedule_type", "daily_3x"}, {"time", "23:15"},
                              {"password", sent_password}, {"notify_email", "chef@praxis.de"}}));
        QCOMPARE(boxes.seen.last().title, QString("Erfolg"));
        QCOMPARE(boxes.last_text(), QString("Zeitplan erfolgreich gespeichert!\n\nStatus: %1\nZeitplan: Täglich (3x pro "
                                            "Tag)\nUhrzeit: 23:15")
                                        .arg(enabled ? "Aktiviert" : "Deaktiviert"));
        QVERIFY(tab->password_field()->text().isEmpty());
    }

    void saveScheduleRefused()
    {
        server.on("POST", "admin/backup/schedule", Reply::error(422, "Ungültige Uhrzeit"));
        server.on("GET", "admin/backup/schedule", Reply::json(QJsonObject{{"enabled", false}, {"time", "02:00"}}));
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        QSignalSpy loaded(tab, &BackupScheduleTab::schedule_loaded);
        QVERIFY(loaded.wait(5000));
        // The time itself is fine; it is the server that refuses. The refusal has to reach the
        // user with the server's own text.
        tab->time_field()->setTime(QTime(3, 0));
        QSignalSpy saved(tab, &BackupScheduleTab::schedule_saved);
        tab->save_button()->click();
        QVERIFY(saved.wait(5000));
        QCOMPARE(boxes.last_text(), QString("Speichern fehlgeschlagen.\nHTTP 422: Ungültige Uhrzeit"));
        // After a refusal the button is free again, so the input can be corrected and saved once
        // more.
        QVERIFY(tab->save_button()->isEnabled());
    }

    void saveScheduleWithoutAnswer_data()
    {
        QTest::addColumn<bool>("reads_fail"); // the read that would settle it gets no answer either
        QTest::newRow("unclear") << true;
        QTest::newRow("stored, answer lost") << false;
    }

    // The plan is stored and the connection drops before the answer: the
    // read after it tells; where it cannot, the page says it is unclear,
    // keeps the input and can save again.
    void saveScheduleWithoutAnswer()
    {
        QFETCH(bool, reads_fail);
        test::RecordStore store(server, QJsonObject{{"enabled", false}, {"schedule_type", "daily_1x"}, {"time", "02:00"},
                                                    {"notify_email", ""}},
                                "admin/backup/schedule");
        // From here on a post changes the stored record, which begins with 02:00. That lets the
        // test see what the server really kept when the page got no answer.
        store.take_posts(server);
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        QSignalSpy loaded(tab, &BackupScheduleTab::schedule_loaded);
        // The page needs its first load answered normally, so this wait comes before the server is
        // made to go silent.
        QVERIFY(loaded.wait(5000));
        test::UnansweredWrite silent(server, "POST", "admin/backup/schedule", "admin/backup/schedule", reads_fail);
        tab->time_field()->setTime(QTime(3, 0));
        QSignalSpy saved(tab, &BackupScheduleTab::schedule_saved);
        tab->save_button()->click();
        QVERIFY(saved.wait(10000));
        // Exactly one write: with the answer lost, the page must settle the matter by reading and
        // not by sending the plan again.
        QCOMPARE(silent.writes(), 1);
        // The plan was stored in both rows. The rows differ only in whether the page is able to
        // find that out.
        QCOMPARE(store.record().value("time").toString(), QString("03:00"));
        // If the reading fails as well, the page may claim neither success nor failure, and the
        // entered 03:00 stays in the field. If it works, the stored plan matches the input and the
        // normal success text appears.
        if (reads_fail) {
            QCOMPARE(boxes.last_text(), edit::unknown_save_text());
            QCOMPARE(boxes.seen.last().title, QString("Warnung"));
            QCOMPARE(tab->time_field()->time(), QTime(3, 0));
        } else {
            QCOMPARE(boxes.seen.last().title, QString("Erfolg"));
            QVERIFY(boxes.last_text().startsWith("Zeitplan erfolgreich gespeichert!"));
        }
        QVERIFY(tab->save_button()->isEnabled());
    }

    void rotation()
    {
        server.on("POST", "admin/backup/rotate",
                  Reply::json(QJsonObject{{"deleted", 4}, {"kept", 100}, {"freed_mb", 512.125}}));
        Page p = make_page();
        BackupScheduleTab* tab = p.page->schedule_tab();
        QSpinBox* keep = tab->keep_field();
        QCOMPARE(keep->value(), 30);
        // A QSpinBox pulls values outside its range to the nearest limit, so the server is never
        // asked to keep 0 or a negative number of backups.
        for (const int outside : {0, 101, -5}) {
            keep->setValue(outside);
            QVERIFY(keep->value() >= 1 && keep->value() <= 100);
        }
        keep->setValue(100);
        QSignalSpy stats(tab, &BackupScheduleTab::statistics_loaded);
        // Waiting for the first load pins the count at 1, so the 2 expected at the end can only
        // come from the reload after the rotation.
        QTRY_VERIFY_WITH_TIMEOUT(stats.size() == 1, 5000); // the first load
        QSignalSpy rotated(tab, &BackupScheduleTab::rotated);
        tab->rotate_button()->click();
        QVERIFY(rotated.wait(5000));
        // value(0) gives an empty request if none was sent, so a missing request fails the
        // comparison and does not crash the test.
        QCOMPARE(server.requestsTo("POST", "/admin/backup/rotate").value(0).jsonObject(),
                 (QJsonObject{{"keep_count", 100}}));
        // The question names the number from the field, so the user sees what will be kept before
        // anything is deleted for good.
        QCOMPARE(boxes.seen.first().text, QString("Möchten Sie alte Backups löschen?\n\nEs werden die neuesten 100 "
                                                  "Backups behalten.\nÄltere Backups werden unwiderruflich gelöscht."));
        // 512.125 has an exact binary value, so it is a true tie between two decimals; the page
        // shows it rounded up as 512.13.
        QCOMPARE(boxes.last_text(),
                 QString("Backups rotiert!\n\nGelöscht: 4 Backups\nBehalten: 100 Backups\nFreigegeben: 512.13 MB"));
        QTRY_COMPARE_WITH_TIMEOUT(stats.size(), 2, 5000); // reloaded after the rotation
    }

    // ------------------------------------------------------------ the restore dialog

    void restoreDialogStreams()
    {
        // The delayed answer keeps the restore running long enough for the checks in between. With
        // hashUploads() the server is checked by size and hash further down and not by the bytes
        // of a 64 MiB upload.
        server.on("POST", "admin/backup/restore",
                  Reply::json(QJsonObject{{"success", true}, {"database_restored", true}, {"files_restored", true}})
                      .withDelay(600))
            .hashUploads();
        const QString file = home.filePath("gross.quendal");
        QFile f(file);
        // resize() sets the length without writing the content, which makes a large file quickly.
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(64 * kMiB));
        f.close();
        BackupRestoreDialog dialog;
        chosen = file;
        dialog.browse();
        dialog.password_field()->setText("geheim123");
        QSignalSpy finished(&dialog, &BackupRestoreDialog::finished);
        // The dialog has to be on screen, because the checks below use isVisible(), which is false
        // for any widget in a window that is not shown.
        dialog.dialog()->show();
        dialog.restore_button()->click();
        QCOMPARE(boxes.seen.first().title, QString("Backup wiederherstellen"));
        QVERIFY(dialog.running());
        QVERIFY(dialog.busy_bar()->isVisible() && dialog.status_label()->isVisible());
        QCOMPARE(dialog.restore_button()->text(), QString("Wiederherstellung läuft..."));
        // The bar and label appear on the click itself; this text comes only once the upload is
        // under way, so it has to be waited for.
        QTRY_COMPARE_WITH_TIMEOUT(dialog.status_label()->text(), QString("Daten werden hochgeladen..."), 5000);
        dialog.dialog()->reject(); // refused while the file is sent
        QVERIFY(dialog.dialog()->isVisible());
        QVERIFY(finished.wait(10000));
        // A successful restore closes the dialog by itself as accepted. Had the reject() above
        // gone through, the result would be Rejected.
        QCOMPARE(dialog.dialog()->result(), int(QDialog::Accepted));
        QCOMPARE(boxes.seen.last().title, QString("Erfolgreich"));
        QCOMPARE(boxes.last_text(), QString("Backup erfolgreich wiederhergestellt!\n\nDatenbank: OK\nDateien: OK"));
        QVERIFY(!dialog.busy_bar()->isVisible());
        const test::RecordedRequest r = server.lastRequest();
        // The dialog sends a fixed name whatever the chosen file is called, here "gross.quendal".
        // The restore tab on the page sends the file's own name instead.
        QCOMPARE(r.part("file")->filename, QString("backup.quendal"));
        QCOMPARE(r.part("file")->size, 64 * kMiB);
        QCOMPARE(r.part("password")->sha256, test::sha256Hex("geheim123"));
    }

    // The counterpart of the test above: after a failure the dialog stays open with its buttons
    // usable again, so the user can change the input and retry.
    void restoreDialogFailureStays()
    {
        server.on("POST", "admin/backup/restore", Reply::error(500, "kaputt"));
        const QString file = home.filePath("klein.quendal");
        write_file(file, "x");
        BackupRestoreDialog dialog;
        dialog.file_field()->setText(file);
        dialog.password_field()->setText("geheim123");
        QSignalSpy finished(&dialog, &BackupRestoreDialog::finished);
        dialog.dialog()->show();
        dialog.restore_button()->click();
        QVERIFY(finished.wait(10000));
        QCOMPARE(boxes.last_text(), QString("Wiederherstellung fehlgeschlagen.\nHTTP 500: kaputt"));
        QVERIFY(dialog.dialog()->isVisible());
        QCOMPARE(dialog.restore_button()->text(), QString("Wiederherstellen"));
        // Both buttons are checked, since a locked cancel button would leave the user in a dialog
        // that no longer does anything.
        QVERIFY(dialog.restore_button()->isEnabled() && dialog.cancel_button()->isEnabled());
    }
};

// Builds a QApplication, which the widgets need, and runs every slot. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestBackup)
#include "test_backup.moc"
