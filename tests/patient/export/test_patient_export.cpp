/*
 * Tests the export of a patient's files to a folder, first through the run function and its naming
 * helpers, then through the dialog. A fake server supplies the file list under patfiles/ and the
 * contents under file/, and the tests compare the result, the messages and the files on disk.
 * Message boxes are caught by a hook that records them in boxes and answers questions with answer.
 * init() gives each test a fresh config, token and route table, and cleanup() waits for workers to
 * end before the next test starts.
 */
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/paths.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/ui/dialogs.h"
#include "core/worker_keeper.h"
#include "patient/export/export_run.h"
#include "patient/export/exportpat.h"
#include "tests/support/fakeserver.h"
#include "tests/support/full_disk.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

namespace {

// The content depends on n in both bytes and length, so a mixed-up, shortened or altered file
// shows when compared. Since 31 is odd, any 256 steps in a row produce every byte value, including
// zero and line breaks.
QByteArray pdf_bytes(int n)
{
    QByteArray b = "%PDF-1.4\n% document " + QByteArray::number(n) + "\n";
    for (int i = 0; i < 300 + n; ++i)
        b.append(char((i * 31 + n) & 0xff));
    return b + "\n%%EOF\n";
}

// Builds the file list as the server sends it. The size is read before the append, so ids count
// from 1 in list order.
QJsonArray docs(const QStringList& files)
{
    QJsonArray a;
    for (const QString& f : files)
        a.append(QJsonObject{{"file", f}, {"id", int(a.size()) + 1}});
    return a;
}

// The marker "<missing>" keeps a file that cannot be opened apart from one that is empty.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Hidden entries are listed too, so a leftover temporary file with a leading dot would make a
// comparison fail. Sorting by name gives the fixed order the tests expect.
QStringList entries(const QString& dir)
{
    QStringList l = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    return l;
}

} // namespace

class TestPatientExport : public QObject {
    Q_OBJECT

    FakeServer server;
    QList<msg::Request> boxes;
    // What the hook returns for a question. A test sets it to Yes before a click that should go
    // ahead, and init() puts it back to No.
    QMessageBox::StandardButton answer = QMessageBox::No;
    QString token;

    // Serves every `file/<name>` from `bytes`; unknown names 404.
    void serve(const QMap<QString, QByteArray>& bytes)
    {
        // The handler takes its own copy of the map because it is called for requests that arrive
        // after serve() has returned. The first capture is everything after "file/", slashes
        // included, so keys are full server names.
        server.onRegex("GET", "file/(.+)", [bytes](const RecordedRequest& r) {
            const auto it = bytes.constFind(r.captures.value(0));
            return it == bytes.constEnd() ? Reply::error(404, "File not found") : Reply::raw(*it, "application/pdf");
        });
    }

    // Runs an export without status or progress hooks and returns its result directly, with no
    // dialog or signal involved.
    patient_export::RunResult run(const QString& folder, const QString& patnum = "1001",
                                  const std::atomic<bool>* cancel = nullptr)
    {
        patient_export::RunHooks hooks;
        hooks.cancel = cancel;
        return patient_export::run(folder, patnum, hooks);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        server.addUser("anna", "pw");
        // Without this hook a message box would wait for a user and block the run. Questions get
        // the current value of answer, and every other kind gets Ok.
        msg::set_hook([this](const msg::Request& r) {
            boxes.append(r);
            return r.kind == msg::Kind::Question ? answer : QMessageBox::Ok;
        });
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        // The token is issued and stored after the config reset, and it is kept in a member so
        // that a test can compare it with the one a request carried.
        token = server.issueToken("anna");
        config::set_access_token(token);
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        answer = QMessageBox::No;
        // Drops the remembered folder, which would otherwise carry over from one test to the next.
        QFile::remove(patient_export::settings_path());
    }

    // A worker still running could send requests into the next test, so the test fails if they are
    // not idle within ten seconds.
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    // A server name is reduced to what follows its last "/"; a backslash is
    // part of a name here. Nothing leaves the sub-folder.
    void namesStayInside_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("written"); // empty: refused, nothing written
        QTest::newRow("plain") << "x.pdf" << "x.pdf";
        QTest::newRow("folders") << "a/b/x.pdf" << "x.pdf";
        QTest::newRow("backslash") << "back\\slash.pdf" << "back\\slash.pdf";
        QTest::newRow("backslash after a folder") << "a/b\\c.pdf" << "b\\c.pdf";
        QTest::newRow("windows path") << "C:\\Befunde\\x.pdf" << "C:\\Befunde\\x.pdf";
        QTest::newRow("backslash dots") << "..\\y.pdf" << "..\\y.pdf";
        QTest::newRow("up a folder") << "../y.pdf" << "y.pdf";
        // In this row and the ones below, what follows the last "/" is "..", "." or nothing, and
        // none of these can name a file.
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("ends in dot dot") << "a/.." << "";
        QTest::newRow("ends in dot") << "c/." << "";
        QTest::newRow("root") << "/" << "";
        QTest::newRow("empty") << "" << "";
    }

    void namesStayInside()
    {
        QFETCH(QString, file);
        QFETCH(QString, written);
        QTemporaryDir root;
        const QString sub = root.filePath("Muster_Max");
        // The export goes into a sub-folder of the temporary folder, so a file written one level
        // up would show in root.
        QVERIFY(QDir().mkpath(sub));
        server.on("GET", "patfiles/1001", Reply::json(docs({file})));
        serve({{file, pdf_bytes(7)}});
        const auto r = run(sub);
        // The run counts as a success even if its only file was refused; the refusal shows in
        // failed.
        QVERIFY(r.success);
        QCOMPARE(patient_export::export_file_name(file), written);
        QCOMPARE(r.exported, written.isEmpty() ? 0 : 1);
        QCOMPARE(r.failed, written.isEmpty() ? 1 : 0);
        // "../y.pdf" would land here if its folder part were followed.
        QCOMPARE(entries(root.path()), QStringList{"Muster_Max"});
        QCOMPARE(entries(sub), written.isEmpty() ? QStringList() : QStringList{written});
        if (written.isEmpty())
            return;
        QCOMPARE(read(sub + "/" + written), pdf_bytes(7));
        // Asked for under its full server name, with the token.
        const auto asked = server.requestsTo("GET", "/file/" + file);
        QCOMPARE(asked.size(), 1);
        // The slash is encoded as well: "a/b/x.pdf" is asked for as /file/a%2Fb%2Fx.pdf, so the
        // name stays one path segment.
        QCOMPARE(asked[0].rawPath, "/file/" + QUrl::toPercentEncoding(file));
        QCOMPARE(asked[0].bearerToken(), token);
    }

    // Two server names that end alike get distinct names.
    void sameEndingsKeepBoth()
    {
        QTemporaryDir root;
        server.on("GET", "patfiles/1001", Reply::json(docs({"a/x.pdf", "b/x.pdf"})));
        serve({{"a/x.pdf", pdf_bytes(1)}, {"b/x.pdf", pdf_bytes(2)}});
        const auto r = run(root.path());
        QCOMPARE(r.exported, 2);
        // The first file in the list keeps the plain name and the second gets the number. "x
        // (2).pdf" is listed first only because a space sorts before a dot.
        QCOMPARE(entries(root.path()), (QStringList{"x (2).pdf", "x.pdf"}));
        QCOMPARE(read(root.filePath("x (2).pdf")), pdf_bytes(2));
    }

    // Numbers start at 2 and the first free one is taken. The number goes before the last
    // extension only, so "a.tar.gz" becomes "a.tar (2).gz", and a leading dot does not start an
    // extension.
    void uniqueName_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("name");
        QTest::newRow("free") << "x.pdf" << QStringList{"y.pdf"} << "x.pdf";
        QTest::newRow("second") << "x.pdf" << QStringList{"x.pdf"} << "x (2).pdf";
        QTest::newRow("third") << "x.pdf" << QStringList{"x.pdf", "x (2).pdf"} << "x (3).pdf";
        QTest::newRow("no extension") << "brief" << QStringList{"brief"} << "brief (2)";
        QTest::newRow("dot file") << ".hidden" << QStringList{".hidden"} << ".hidden (2)";
        QTest::newRow("two dots") << "a.tar.gz" << QStringList{"a.tar.gz"} << "a.tar (2).gz";
    }
    void uniqueName()
    {
        QFETCH(QString, base);
        QFETCH(QStringList, taken);
        QFETCH(QString, name);
        QCOMPARE(patient_export::unique_name(base, QSet<QString>(taken.begin(), taken.end())), name);
    }

    // Name and first name are joined by "_", and every slash or backslash in them becomes "_" too.
    // "../a/b" turns into ".._a_b", which is a single folder name and no longer leads upward. With
    // both parts empty the "_" remains, so the result is not empty.
    void subfolderName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("prename");
        QTest::addColumn<QString>("folder");
        QTest::newRow("plain") << "Muster" << "Max" << "Muster_Max";
        QTest::newRow("separators") << "../a/b" << "c\\d" << ".._a_b_c_d";
        QTest::newRow("empty parts") << "" << "" << "_";
    }
    void subfolderName()
    {
        QFETCH(QString, name);
        QFETCH(QString, prename);
        QFETCH(QString, folder);
        QCOMPARE(patient_export::subfolder_name(QJsonObject{{"name", name}, {"prename", prename}}), folder);
    }

    // Files are named d0.pdf, d1.pdf and so on up to count, and those in missing are answered with
    // 404. With ten files and d4.pdf missing, nine succeed and one fails.
    void endings_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QStringList>("missing");
        QTest::addColumn<int>("listStatus");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::newRow("one 404 in ten") << 10 << QStringList{"d4.pdf"} << 200 << true
                                        << "Export abgeschlossen mit Fehlern.\n9 erfolgreich, 1 fehlgeschlagen.";
        QTest::newRow("all") << 3 << QStringList{} << 200 << true << "Export erfolgreich abgeschlossen.\n3 Dateien exportiert.";
        // Even with every file failed, success stays true. Only a list that cannot be read makes
        // it false.
        QTest::newRow("all failed") << 2 << QStringList{"d0.pdf", "d1.pdf"} << 200 << true
                                    << "Export abgeschlossen mit Fehlern.\n0 erfolgreich, 2 fehlgeschlagen.";
        QTest::newRow("empty list") << 0 << QStringList{} << 200 << true << "Keine Dateien zum Exportieren gefunden.";
        QTest::newRow("failed list") << 0 << QStringList{} << 500 << false
                                     << "Fehler beim Export: Die Dateiliste konnte nicht geladen werden.";
    }
    void endings()
    {
        QFETCH(int, count);
        QFETCH(QStringList, missing);
        QFETCH(int, listStatus);
        QFETCH(bool, success);
        QFETCH(QString, message);
        QStringList files;
        QMap<QString, QByteArray> bytes;
        for (int i = 0; i < count; ++i) {
            files << QString("d%1.pdf").arg(i);
            // Names in missing stay in the list but get no bytes, so serve() answers them with
            // 404.
            if (!missing.contains(files.last()))
                bytes.insert(files.last(), pdf_bytes(i));
        }
        server.on("GET", "patfiles/1001",
                  listStatus == 200 ? Reply::json(docs(files)) : Reply::error(listStatus, "kaputt"));
        serve(bytes);
        QTemporaryDir dir;
        QStringList statuses;
        QList<QPair<int, int>> steps;
        patient_export::RunHooks hooks;
        // Both hooks refer to local variables, which is possible because run() returns only when
        // the export is over.
        hooks.status = [&](const QString& s) { statuses << s; };
        hooks.progress = [&](int c, int n) { steps << qMakePair(c, n); };
        const auto r = patient_export::run(dir.path(), "1001", hooks);
        QCOMPARE(r.success, success);
        QCOMPARE(r.message, message);
        // Progress is reported once per file, failed ones included, and ends at (count, count). An
        // empty or unreadable list reports none.
        QCOMPARE(int(steps.size()), count);
        if (count > 0) {
            QCOMPARE(steps.last(), qMakePair(count, count));
            // The status at index 0 is not checked. value() returns an empty string for a missing
            // index, so too few statuses fail the comparison instead of ending the program.
            QCOMPARE(statuses.value(1), QString("Exportiere %1 Dateien...").arg(count));
            QCOMPARE(statuses.value(2), QString("Lade d0.pdf..."));
        }
        // One file on disk for each one served: a failed download leaves nothing behind, not even
        // an empty file.
        QCOMPARE(int(entries(dir.path()).size()), int(bytes.size()));
    }

    void redirects()
    {
        FakeServer other;
        QVERIFY(other.start());
        // This server would deliver the file if asked, so the failure of away.pdf comes from the
        // redirect not being followed.
        other.on("GET", "elsewhere.pdf", Reply::raw(pdf_bytes(9)));
        server.on("GET", "patfiles/1001", Reply::json(docs({"same.pdf", "away.pdf"})));
        server.on("GET", "file/same.pdf", Reply::redirect(server.url("store/same.pdf")));
        server.on("GET", "store/same.pdf", Reply::raw(pdf_bytes(1)));
        server.on("GET", "file/away.pdf", Reply::redirect(other.url("elsewhere.pdf")));
        QTemporaryDir dir;
        const auto r = run(dir.path());
        QCOMPARE(r.exported, 1);
        QCOMPARE(r.failed, 1);
        QCOMPARE(read(dir.filePath("same.pdf")), pdf_bytes(1));
        QVERIFY(!QFile::exists(dir.filePath("away.pdf")));
        // No request at all reached the other server, so the access token did not reach it either.
        QCOMPARE(other.requestCount(), 0);
    }

    void truncatedKeepsOlderCopy()
    {
        QTemporaryDir dir;
        QFile old(dir.filePath("x.pdf"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older copy");
        old.close();
        server.on("GET", "patfiles/1001", Reply::json(docs({"x.pdf"})));
        // The reply breaks off after 100 bytes of a document longer than 300. The part received
        // must not replace the copy already in the folder.
        server.on("GET", "file/x.pdf", Reply::raw(pdf_bytes(1)).truncatedAt(100));
        const auto r = run(dir.path());
        QCOMPARE(r.failed, 1);
        QCOMPARE(read(dir.filePath("x.pdf")), QByteArray("older copy"));
        // Nothing but the older copy is left, so no partial or temporary file remains.
        QCOMPARE(entries(dir.path()), QStringList{"x.pdf"});
    }

    // A folder on a full disk: no file is counted as exported (no 0-byte
    // copies), the reason is said, the copy already there stays.
    void fullDiskExportsNothingAndSaysWhy()
    {
        QUENDAL_FULL_DISK(disk);
        // The older copy has to be written before fill() takes up the remaining space.
        QVERIFY(write_file_atomic(disk.file("a.pdf"), "older copy"));
        server.on("GET", "patfiles/1001", Reply::json(docs({"a.pdf", "b.pdf", "c.pdf"})));
        serve({{"a.pdf", pdf_bytes(1)}, {"b.pdf", pdf_bytes(2)}, {"c.pdf", pdf_bytes(3)}});
        disk.fill();
        const auto r = run(disk.path());
        QCOMPARE(r.exported, 0);
        QCOMPARE(r.failed, 3);
        // The reason is added to the message as its last line.
        QVERIFY2(r.message.endsWith("\nAuf dem Datenträger ist kein Platz mehr."), qPrintable(r.message));
        QCOMPARE(read(disk.file("a.pdf")), QByteArray("older copy"));
        // Without b.pdf and c.pdf in the list, it is clear that the failed writes left no empty
        // files.
        QCOMPARE(disk.entries(), QStringList{"a.pdf"});
    }

    // The longest name the file system allows is exported; every file that
    // could not be written is named, not only the first.
    void longNamesAndEveryFailureNamed()
    {
        QTemporaryDir dir;
        // Each of the 125 characters takes two bytes in UTF-8, and ".pdf" adds four: 250 + 4 =
        // 254. One more would give 256, above the 255 bytes that common Linux file systems allow.
        // A temporary name made by adding a longer suffix to this one would not fit either.
        const QString longest = QString(125, QChar(0xFC)) + ".pdf"; // 254 bytes
        // Folders with the names of two files make writing them fail. They are not given a number
        // such as "a (2).pdf", as that is for names that clash within the list.
        QVERIFY(QDir(dir.path()).mkdir("a.pdf") && QDir(dir.path()).mkdir("b.pdf"));
        server.on("GET", "patfiles/1001", Reply::json(docs({longest, "a.pdf", "b.pdf"})));
        serve({{longest, pdf_bytes(1)}, {"a.pdf", pdf_bytes(2)}, {"b.pdf", pdf_bytes(3)}});
        const auto r = run(dir.path());
        QCOMPARE(r.exported, 1);
        QCOMPARE(r.failed, 2);
        QCOMPARE(read(dir.filePath(longest)), pdf_bytes(1));
        QVERIFY2(r.message.contains(QDir::toNativeSeparators(dir.filePath("a.pdf")) + " ist ein Ordner."), qPrintable(r.message));
        QVERIFY2(r.message.contains(QDir::toNativeSeparators(dir.filePath("b.pdf")) + " ist ein Ordner."), qPrintable(r.message));
    }

    void settingsFile()
    {
        QTemporaryDir dir;
        // Saving accepts any path, even one that does not exist. Whether the folder is there is
        // checked when it is loaded, and the dialog fills its field from that.
        QVERIFY(patient_export::save_last_path(dir.path()));
        QCOMPARE(patient_export::load_last_path(), dir.path());
        // A remembered folder that is gone leaves the field empty.
        QVERIFY(patient_export::save_last_path(dir.path() + "/weg"));
        QCOMPARE(patient_export::load_last_path(), QString());
        ExportPatient d;
        QCOMPARE(d.folder_edit()->text(), QString());
    }

    void search()
    {
        server.onRegex("GET", "pat/(.+)").reply(Reply::json(QJsonArray{
            QJsonObject{{"patnum", "1002"}, {"name", "Berg"}, {"prename", "Eva"}, {"birthday", "1980-02-03"}},
            QJsonObject{{"patnum", "1001"}, {"name", "Adler"}, {"prename", "Max"}, {"birthday", "unbekannt"}},
            QJsonObject{{"patnum", "1003"}, {"name", "Cyan"}, {"prename", "Ute"}, {"birthday", "1975-12-24T00:00:00"}}}));
        ExportPatient d;
        // A single letter is too short to search for, while a single digit is enough. The request
        // and the filling of the table are over when setText() returns, so the checks need no
        // waiting.
        d.number_edit()->setText("a");
        QCOMPARE(server.requestCount(), 0);
        QCOMPARE(d.hits()->rowCount(), 0);
        d.number_edit()->setText("1");
        QCOMPARE(server.requestsTo("GET", "/pat/1").size(), 1);
        QCOMPARE(d.hits()->rowCount(), 3);
        // Collects the texts of one column from top to bottom, so a comparison covers the order of
        // the rows too.
        const auto col = [&](int c) {
            QStringList l;
            for (int r = 0; r < d.hits()->rowCount(); ++r)
                l << d.hits()->item(r, c)->text();
            return l;
        };
        // The server sent 1002, 1001, 1003, so the order by number is made by the dialog.
        QCOMPARE(col(0), (QStringList{"1001", "1002", "1003"}));
        QCOMPARE(col(1).first(), QString("Adler, Max"));
        // In row order these belong to 1001, 1002 and 1003. Text that is no date is replaced by a
        // notice, and a time after the date is dropped.
        QCOMPARE(col(2), (QStringList{"Geburtsdatum falsch", "03.02.1980", "24.12.1975"}));
        d.ascending_box()->click();
        QCOMPARE(col(0), (QStringList{"1003", "1002", "1001"}));
        d.ascending_box()->click();
        QCOMPARE(col(0), (QStringList{"1001", "1002", "1003"}));

        server.clearLog();
        d.number_edit()->setText("a/b&c#");
        QCOMPARE(server.requestCount(), 1);
        // Left unencoded, "/" would split the path and "#" would cut it off. Encoded, the whole
        // input is one segment and the query stays empty.
        QCOMPARE(server.lastRequest().rawPath, QByteArray("/pat/a%2Fb%26c%23"));
        QVERIFY(server.lastRequest().rawQuery.isEmpty());
    }

    // Choosing a hit reads the record; exporting needs one for the number.
    void chooseAndRefuse()
    {
        server.onRegex("GET", "pat/(.+)").reply(Reply::json(QJsonArray{QJsonObject{{"patnum", "1001"}, {"name", "Adler"}, {"prename", "Max"}}}));
        server.on("GET", "patientnum/1001", Reply::json(QJsonObject{{"patnum", "1001"}, {"name", "Adler"}, {"prename", "Max"}}));
        QTemporaryDir dir;
        // Stands in for the folder chooser. It returns the temporary folder only for a request
        // with the expected mode and title. Any other gets an empty list.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.mode == dialogs::FileRequest::Mode::Folder && r.title == "Ziel-Verzeichnis wählen"
                       ? QStringList{dir.path()} : QStringList{};
        });
        ExportPatient d;
        d.folder_button()->click();
        QCOMPARE(d.folder_edit()->text(), dir.path());
        // Typing a number fills the hit list but reads no record, so the export is refused even
        // though the number is complete.
        d.number_edit()->setText("1001");
        d.export_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QString("Bitte zuerst einen Patienten auswählen."));
        QCOMPARE(entries(dir.path()), QStringList{});

        // Reads patientnum/1001 and fills both name fields, from which the sub-folder name
        // "Adler_Max" is made.
        d.choose_hit(0);
        QCOMPARE(d.name_edit()->text(), QString("Adler"));
        QCOMPARE(d.prename_edit()->text(), QString("Max"));
        // An existing sub-folder asks; No ends without a request.
        QVERIFY(QDir(dir.path()).mkdir("Adler_Max"));
        // Clears the requests made so far, so the count below shows that answering No sends
        // nothing.
        server.clearLog();
        d.export_button()->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].kind, msg::Kind::Question);
        QCOMPARE(boxes[1].text, QString("Das Verzeichnis \"Adler_Max\" existiert bereits.\nMöchten Sie die Dateien dort hinzufügen/überschreiben?"));
        QCOMPARE(boxes[1].default_button, QMessageBox::No);
        QVERIFY(!d.running());
        QCOMPARE(server.requestCount(), 0);
        // A file of that name is an error.
        QVERIFY(QDir(dir.path()).rmdir("Adler_Max"));
        QFile f(dir.filePath("Adler_Max"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        d.export_button()->click();
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[2].text, QString("Ein Datei mit dem Namen \"Adler_Max\" existiert bereits."));
        QVERIFY(!d.running());
        // The hook refers to the local dir, so it is removed before that goes out of scope.
        dialogs::set_file_hook({});
    }

    // The whole road: success remembers the folder and closes the dialog,
    // a failed list read keeps it open and remembers nothing.
    void dialogExport()
    {
        server.on("GET", "patientnum/1001", Reply::json(QJsonObject{{"patnum", "1001"}, {"name", "Adler"}, {"prename", "Max"}}));
        server.on("GET", "patfiles/1001", Reply::error(500, "kaputt"));
        QTemporaryDir dir;
        // The dialog deletes itself after a successful export, so it is created with new and
        // watched by a QPointer, which turns null at that moment.
        QPointer<ExportPatient> d = new ExportPatient("1001");
        d->show();
        // Given a number, the constructor has already read the record, so no hit has to be chosen.
        QCOMPARE(d->name_edit()->text(), QString("Adler"));
        d->folder_edit()->setText(dir.path());
        QSignalSpy ended(d.data(), &ExportPatient::export_finished);
        d->export_button()->click();
        // click() returns while the export is still running. The result arrives later through
        // export_finished.
        QVERIFY(d->running());
        QVERIFY(!d->export_button()->isEnabled());
        QVERIFY(d->progress_window() && d->progress_window()->isVisible());
        QCOMPARE(d->progress_window()->windowModality(), Qt::WindowModal);
        QVERIFY(ended.wait(5000));
        QCOMPARE(ended.last().at(0).toBool(), false);
        QCOMPARE(boxes.last().title, QString("Fehler"));
        QCOMPARE(boxes.last().text, QString("Fehler beim Export: Die Dateiliste konnte nicht geladen werden."));
        QVERIFY(d->isVisible());
        QVERIFY(d->export_button()->isEnabled());
        // init() removed the settings file, so its absence shows that the failed run did not save
        // the folder.
        QVERIFY(!QFile::exists(patient_export::settings_path()));

        server.on("GET", "patfiles/1001", Reply::json(docs({"a.pdf", "b.pdf"})));
        serve({{"a.pdf", pdf_bytes(1)}, {"b.pdf", pdf_bytes(2)}});
        // The sub-folder was created before the list was read, so the second try asks about it.
        // With No, the default, the export would not start.
        answer = QMessageBox::Yes; // the sub-folder exists from the first try
        d->export_button()->click();
        // wait() needs a new emission, so the signal from the first try does not satisfy it.
        QVERIFY(ended.wait(5000));
        QCOMPARE(ended.last().at(0).toBool(), true);
        QCOMPARE(boxes.last().title, QString("Abgeschlossen"));
        QCOMPARE(boxes.last().text, QString("Export erfolgreich abgeschlossen.\n2 Dateien exportiert."));
        QCOMPARE(read(dir.filePath("Adler_Max/b.pdf")), pdf_bytes(2));
        QCOMPARE(patient_export::load_last_path(), dir.path());
        // The deletion comes through the event loop after the signal, so the check has to be
        // repeated until it holds.
        QTRY_VERIFY(d.isNull()); // closed and deleted
    }

    // "Abbrechen" stops after the file being copied.
    void cancelStops()
    {
        server.on("GET", "patientnum/1001", Reply::json(QJsonObject{{"patnum", "1001"}, {"name", "Adler"}, {"prename", "Max"}}));
        server.on("GET", "patfiles/1001", Reply::json(docs({"a.pdf", "b.pdf", "c.pdf", "d.pdf"})));
        serve({{"a.pdf", pdf_bytes(1)}, {"b.pdf", pdf_bytes(2)}, {"d.pdf", pdf_bytes(4)}});
        // The delay keeps c.pdf in transfer for 800 ms, so that the click on "Abbrechen" falls
        // into its download.
        server.on("GET", "file/c.pdf", Reply::raw(pdf_bytes(3)).withDelay(800));
        QTemporaryDir dir;
        QPointer<ExportPatient> d = new ExportPatient("1001");
        d->folder_edit()->setText(dir.path());
        QSignalSpy ended(d.data(), &ExportPatient::export_finished);
        d->export_button()->click();
        // Files are fetched one after another in list order, so a request for c.pdf means that
        // a.pdf and b.pdf are done.
        QVERIFY(server.waitForRequestsTo("GET", "/file/c.pdf", 1));
        // The progress window is searched for its button by the visible text, which therefore has
        // to match exactly.
        QPushButton* stop = nullptr;
        for (QPushButton* b : d->progress_window()->findChildren<QPushButton*>())
            if (b->text() == "Abbrechen")
                stop = b;
        QVERIFY(stop);
        stop->click();
        QVERIFY(ended.wait(5000));
        // The file in transfer is completed and counted, which makes three. The line about the
        // cancel is put in front of the usual closing message.
        QCOMPARE(boxes.last().text, QString("Export abgebrochen.\nExport erfolgreich abgeschlossen.\n3 Dateien exportiert."));
        QCOMPARE(entries(dir.filePath("Adler_Max")), (QStringList{"a.pdf", "b.pdf", "c.pdf"}));
        // d.pdf was never requested, so the stop takes effect before the next download and not
        // merely before the next write.
        QCOMPARE(server.requestsTo("GET", "/file/d.pdf").size(), 0);
    }
};

// The dialog tests need a QApplication, which this main() creates. The moc output is included
// because the class is declared in a .cpp file.
QTEST_MAIN(TestPatientExport)
#include "test_patient_export.moc"
