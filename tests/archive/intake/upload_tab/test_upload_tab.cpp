/*
 * Drives the upload page, its metadata dialog and the list of held-back scans against a fake HTTP
 * server, without a user. A typical case sets the server's routes, writes files into a temporary
 * folder, hands their paths to upload_paths and waits for sequenceFinished. It then compares the
 * message boxes, the status lines and the requests the server recorded. Those three records are
 * shared by the whole class and emptied by init before each case, while the hooks that fill boxes
 * and statuses are installed once in initTestCase.
 */
#include "archive/intake/archive_scan_register.h"
#include "archive/intake/upload_tab.h"
#include "archive/intake/scanwatch.h"
#include "core/clock.h"
#include "core/session/config.h"
#include "core/messages.h"
#include "core/registry.h"
#include "core/net/servcon.h"
#include "core/registry_keys.h"
#include "tests/support/fakeserver.h"

#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QTreeWidget>
#include <QTest>
#include <atomic>
#include <memory>
#include <QJsonArray>
#include <QScopeGuard>
#include <QTimer>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::RecordedRequest;
using quendal::test::Reply;

// Lets a Reply travel through QVariant as a test data column, as unconfirmedUploadSaysWhy needs.
// The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(quendal::test::Reply)

namespace {

// False when the file cannot be opened or was written short. Empty data succeeds, since 0 bytes
// written equals size 0; sequenceWithWarnings makes its empty file that way.
bool write(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The metadata dialog answered by file name: "skip" closes it, "meta"
// uploads with a record, anything else without metadata.
class ScriptedUploadTab : public UploadTabUI {
public:
    // File names in the order the page asked for metadata. A file refused before that step does
    // not appear here.
    QStringList asked;

protected:
    std::optional<std::optional<QJsonObject>> ask_metadata(const QString& path) override
    {
        asked << QFileInfo(path).fileName();
        if (path.contains("skip"))
            return std::nullopt;
        if (path.contains("meta"))
            return std::optional<QJsonObject>(QJsonObject{{"sender", "von"}, {"source", "FAX"}, {"patnum", 42}});
        // An outer value that holds an empty inner one: upload, but without a record. Returning
        // std::nullopt here would mean closing the dialog and skipping the file.
        return std::optional<QJsonObject>();
    }
};

} // namespace

// Stands in for the interactive scan dialog: reports one upload and closes.
class FakeScanDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;
    // The test does not get hold of the dialog, which the page creates through the registry, so
    // the dialog leaves its traces in statics. The parent is kept for comparing the pointer.
    static inline QWidget* lastParent = nullptr;
    static inline bool shown = false;

Q_SIGNALS:
    void scanUploaded(const QString& response);

protected:
    void showEvent(QShowEvent* e) override
    {
        QDialog::showEvent(e);
        shown = true;
        // The zero timer puts the signal and accept() off until the event loop runs again, after
        // the show event is done. If the dialog did not close itself, the click in
        // scanDialogRunsModally would not return.
        QTimer::singleShot(0, this, [this] {
            Q_EMIT scanUploaded("{}");
            accept();
        });
    }
};

class TestUploadTab : public QObject {
    Q_OBJECT

    FakeServer server;
    // Message boxes the code under test wanted to show, in order. The hook answers them with Ok,
    // so none waits for a user.
    QList<msg::Request> boxes;
    QStringList statuses;

    // QFileSystemModel reads folders in the background, so the index is asked for again until it
    // is valid, and fetchMore pushes the loading of its folder. After 5 seconds the invalid index
    // is returned, which is why callers check isValid().
    QModelIndex waitForIndex(QFileSystemModel* model, const QString& path)
    {
        QModelIndex idx;
        (void)QTest::qWaitFor([&] {
            idx = model->index(path);
            if (idx.isValid())
                model->fetchMore(idx.parent());
            return idx.isValid();
        }, 5000);
        return idx;
    }

    // Lists what the model has loaded so far, which may still be incomplete; callers repeat it
    // with QTRY_COMPARE. The sort goes by character code, so "SCAN.PDF" comes before "brief.docx".
    QStringList visibleChildren(QFileSystemModel* model, const QString& dir)
    {
        const QModelIndex parent = model->index(dir);
        model->fetchMore(parent);
        QStringList names;
        for (int i = 0; i < model->rowCount(parent); ++i)
            names << model->fileName(model->index(i, 0, parent));
        names.sort();
        return names;
    }

private Q_SLOTS:
    // Runs once. The server and both hooks stay in place for the whole run, and the hooks write
    // into members of this object.
    void initTestCase()
    {
        QVERIFY(server.start());
        msg::set_hook([this](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        Registry::instance().set_service<std::function<void(const QString&)>>(
            keys::service::kStatusMessage, [this](const QString& s) { statuses << s; });
    }

    // Runs before each test function and before each row of a data-driven one. The reset has to
    // come before the new settings, or it would take them away again. Interval overrides are not
    // touched here, so a test that sets one must put it back itself.
    void init()
    {
        config::reset_for_tests();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        servcon::invalidate_cache();
        server.resetRoutes();
        server.clearLog();
        boxes.clear();
        statuses.clear();
    }

    // Files the scan-folder watcher keeps back stay listed with their
    // reason until they are taken or removed.
    void heldBackFilesListedWithReason()
    {
        QTemporaryDir scan, id;
        QFile idFile(id.filePath("machine-id"));
        QVERIFY(idFile.open(QIODevice::WriteOnly));
        idFile.write("ws-upload\n");
        idFile.close();
        // The id in this file, without its line end, is the last part of the settings route below,
        // whose answer names the scan folder.
        wsuuid::set_machine_id_files({idFile.fileName()});
        server.on("GET", "settings/system/ws-upload", Reply::json(QJsonObject{{"scanpath", scan.path()}}));
        set_interval_override(scanwatch::kCheckInterval, 20);
        // An hour in milliseconds, so this delay does not run out within the test; the passes are
        // started by hand.
        set_interval_override(scanwatch::kRecheckDelay, 3600 * 1000);
        scanwatch::reset_memory();
        // The PDF has a header but no end mark and is held back. The text file is in order and
        // gets uploaded.
        QVERIFY(write(scan.filePath("cut.pdf"), "%PDF-1.4\n" + QByteArray(400, 'x')));
        QVERIFY(write(scan.filePath("brief.txt"), QByteArray(300, 't')));
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "x.pdf"}}));

        UploadTabUI page;
        page.resize(1366, 700);
        page.show();
        QTreeWidget* list = page.held_back_list();
        QVERIFY(!list->isVisible());
        // True when a pass could be started and reported back within 20 seconds.
        const auto check = [] {
            bool done = false;
            if (!scanwatch::check_for_files_async([&](const QString&) { done = true; }))
                return false;
            return QTest::qWaitFor([&] { return done; }, 20000);
        };
        QVERIFY(check());
        QTRY_COMPARE(list->topLevelItemCount(), 1);
        QVERIFY(list->isVisible());
        QCOMPARE(list->topLevelItem(0)->text(0), QString("cut.pdf"));
        QCOMPARE(list->topLevelItem(0)->text(1), QString("PDF unvollständig (Dateiende fehlt)"));
        // Told once in the status bar, still listed at the next pass.
        QVERIFY(check());
        QVERIFY(check());
        QCOMPARE(list->topLevelItemCount(), 1);
        // Once the file is gone, the next pass drops its row, and the empty list hides itself
        // again.
        QVERIFY(QFile::remove(scan.filePath("cut.pdf")));
        QVERIFY(check());
        QTRY_COMPARE(list->topLevelItemCount(), 0);
        QVERIFY(!list->isVisible());
        // Four passes and one POST: brief.txt is sent once, not at each pass, and cut.pdf not at
        // all.
        QTRY_COMPARE(server.requestsTo("POST", "/patfiles").size(), 1);
        // Lets the upload finish before the temporary folder goes away and the next case clears
        // the routes.
        QTRY_COMPARE(scanwatch::uploads_in_flight(), 0);
        clear_interval_overrides();
    }

    void registeredAsArchiveSubTab()
    {
        // Registers the sub-tabs; create() then has to find the upload page under its key. The
        // parent on the stack deletes the page with itself.
        register_scan();
        QWidget parent;
        QWidget* w = Registry::instance().create(Host::ArchiveSubTab, keys::subtab::kUpload, &parent);
        QVERIFY(qobject_cast<UploadTabUI*>(w));
    }

    // Folders and accepted files in any case; nothing else.
    void treeFilterAndCounter()
    {
        QTemporaryDir dir;
        // Two of the six must stay hidden: "programm.exe" for its type and "ohne" because it has
        // no extension.
        for (const char* name : {"SCAN.PDF", "brief.docx", "foto.JpG", "notiz.txt", "programm.exe", "ohne"})
            QVERIFY(write(dir.filePath(name), "x"));
        QVERIFY(QDir(dir.path()).mkdir("unter"));
        UploadTabUI tab;
        QFileSystemModel* model = tab.model();
        QVERIFY(waitForIndex(model, dir.filePath("SCAN.PDF")).isValid());
        QTRY_COMPARE(visibleChildren(model, dir.path()),
                     (QStringList{"SCAN.PDF", "brief.docx", "foto.JpG", "notiz.txt", "unter"}));

        QCOMPARE(tab.counter_label()->text(), QString("Keine Dateien ausgewählt"));
        QItemSelectionModel* sel = tab.tree()->selectionModel();
        // Adds to the selection instead of replacing it. Rows selects the other columns of the row
        // too, and the counter must still count that as one file.
        const auto select = [&](const QString& name) {
            sel->select(model->index(dir.filePath(name)),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        };
        select("SCAN.PDF");
        QCOMPARE(tab.counter_label()->text(), QString("1 Datei ausgewählt"));
        select("unter"); // folders are not counted
        QCOMPARE(tab.counter_label()->text(), QString("1 Datei ausgewählt"));
        select("brief.docx");
        QCOMPARE(tab.counter_label()->text(), QString("2 Dateien ausgewählt"));
        // The folder is missing from the count but not from the paths: three entries here against
        // "2 Dateien", in the order of selection. upload_paths is what turns the folder down.
        QCOMPARE(tab.selected_paths(),
                 (QStringList{dir.filePath("SCAN.PDF"), dir.filePath("unter"), dir.filePath("brief.docx")}));
        sel->clearSelection();
        QCOMPARE(tab.counter_label()->text(), QString("Keine Dateien ausgewählt"));

        // After "Aktualisieren" the new tree still drives the counter.
        QVERIFY(write(dir.filePath("neu.pdf"), "x"));
        tab.refresh_button()->click();
        // Model and selection model are asked for anew, since the earlier pointers belong to the
        // tree before the refresh.
        model = tab.model();
        QVERIFY(waitForIndex(model, dir.filePath("neu.pdf")).isValid());
        tab.tree()->selectionModel()->select(model->index(dir.filePath("neu.pdf")),
                                             QItemSelectionModel::Select | QItemSelectionModel::Rows);
        QCOMPARE(tab.counter_label()->text(), QString("1 Datei ausgewählt"));
    }

    void scanDialogRunsModally()
    {
        // Registers the fake under the key the page uses for its scan dialog. The factory notes
        // the parent it was given, which must be the page itself.
        Registry::instance().add(Host::Window, keys::window::kScanProgress, [](QWidget* parent, const QVariantMap&) {
            FakeScanDialog::lastParent = parent;
            return new FakeScanDialog(parent);
        });
        UploadTabUI tab;
        tab.scan_button()->click(); // returns once the dialog closed
        QVERIFY(FakeScanDialog::shown);
        QCOMPARE(FakeScanDialog::lastParent, &tab);
    }

    void sequenceWithWarnings()
    {
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "abc.pdf"}}));
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("ordner"));
        const QStringList files{"programm.exe", "leer.pdf", "skip.pdf", "meta.PDF", "bild.png"};
        // "leer.pdf" gets no bytes at all; the others hold their own name, so no two have the same
        // content.
        for (const QString& f : files)
            QVERIFY(write(dir.filePath(f), f == "leer.pdf" ? QByteArray() : QByteArray("inhalt ") + f.toUtf8()));

        ScriptedUploadTab tab;
        QSignalSpy done(&tab, &UploadTabUI::sequenceFinished);
        QStringList paths{dir.filePath("ordner")};
        for (const QString& f : files)
            paths << dir.filePath(f);
        tab.upload_paths(paths);
        QVERIFY(done.wait(10000));

        // The folder, the .exe and the empty file are turned down before the metadata question, so
        // the dialog does not open for them.
        QCOMPARE(tab.asked, (QStringList{"skip.pdf", "meta.PDF", "bild.png"}));
        // One box each for the folder, the .exe, the empty file and the two uploads. Skipping
        // "skip.pdf" in the dialog is the user's own choice and brings none.
        QCOMPARE(boxes.size(), 5);
        QCOMPARE(boxes[0].title, QString("Error"));
        QCOMPARE(boxes[0].text, QString("Es darf kein Verzeichnis gewählt sein."));
        QCOMPARE(boxes[1].title, QString("Warnung"));
        QCOMPARE(boxes[1].text, QString("Dateityp .exe wird nicht unterstützt: programm.exe"));
        QCOMPARE(boxes[2].text, QString("Die Datei \"leer.pdf\" ist leer (0 Bytes) und wird übersprungen."));
        QCOMPARE(boxes[3].title, QString("Info"));
        QCOMPARE(boxes[3].text, QString("\"meta.PDF\" wurde erfolgreich hochgeladen."));
        QCOMPARE(boxes[4].text, QString("\"bild.png\" wurde erfolgreich hochgeladen."));

        const QList<RecordedRequest> up = server.requestsTo("POST", "/patfiles");
        QCOMPARE(up.size(), 2);
        QCOMPARE(up[0].part("files")->filename, QString("meta.PDF"));
        // The record holds the number 42, which arrives as the text "42" in a form part of its
        // own.
        QCOMPARE(up[0].part("patnum")->data, QByteArray("42"));
        QCOMPARE(up[0].part("source")->data, QByteArray("FAX"));
        QCOMPARE(up[1].part("files")->filename, QString("bild.png"));
        // Without metadata the part is left out, not sent empty.
        QVERIFY(!up[1].part("source"));

        QCOMPARE(statuses.size(), 2);
        QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d - Dokument an Server gesendet: meta\\.PDF$")
                    .match(statuses[0])
                    .hasMatch());
        for (const QString& f : files) // the page never deletes
            QVERIFY(QFile::exists(dir.filePath(f)));
        // The button must be usable again once the sequence is over, warnings or not.
        QVERIFY(tab.upload_button()->isEnabled());
    }

    // The status bar names the uploaded file; the server's raw answer goes
    // to the log.
    void statusNamesTheFile()
    {
        server.on("POST", "patfiles", Reply::json(QJsonObject{{"file", "2026/12/16/scan_4711.pdf"}, {"message", "success"}}));
        QTemporaryDir dir;
        QVERIFY(write(dir.filePath("Befund Müller.pdf"), "%PDF-1.4 inhalt"));
        ScriptedUploadTab tab;
        QSignalSpy done(&tab, &UploadTabUI::sequenceFinished);
        tab.upload_paths({dir.filePath("Befund Müller.pdf")});
        QVERIFY(done.wait(10000));
        QCOMPARE(statuses.size(), 1);
        // Cuts off the time: "14:03:27 - " is 8 characters for the clock and 3 for the separator,
        // 11 in all.
        QCOMPARE(statuses[0].mid(11), QString("Dokument an Server gesendet: Befund Müller.pdf"));
    }

    // A 2xx that is not the server's confirmation stored nothing: no
    // success, and the user hears why; an upload left unanswered may have
    // arrived, and the box says where to look before sending it again.
    void unconfirmedUploadSaysWhy_data()
    {
        QTest::addColumn<Reply>("answer");
        QTest::addColumn<QString>("text");
        const QString unexpected = "Fehler beim Hochladen:\nUnerwartete Antwort des Servers.";
        QTest::newRow("an HTML page") << Reply::raw("<html><body>gespeichert</body></html>", "text/html") << unexpected;
        QTest::newRow("an empty object") << Reply::json(QJsonObject{}) << unexpected;
        QTest::newRow("plain text") << Reply::text("OK") << unexpected;
        // A proper confirmation, but 1500 ms late against the 400 ms the test allows, so the page
        // cannot know whether the document was stored.
        QTest::newRow("answer after the time-out")
            << Reply::json(QJsonObject{{"file", "Befund Müller.pdf"}}).withDelay(1500)
            << "Fehler beim Hochladen:\nDer Server hat nicht rechtzeitig geantwortet. Das Dokument ist möglicherweise "
               "trotzdem angekommen: bitte im Eingang des Archivs nachsehen, bevor es erneut hochgeladen wird.";
    }

    void unconfirmedUploadSaysWhy()
    {
        QFETCH(Reply, answer);
        QFETCH(QString, text);
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        server.on("POST", "patfiles", answer);
        QTemporaryDir dir;
        QVERIFY(write(dir.filePath("Befund Müller.pdf"), "%PDF-1.4 inhalt"));
        ScriptedUploadTab tab;
        QSignalSpy done(&tab, &UploadTabUI::sequenceFinished);
        QSignalSpy finished(&tab, &UploadTabUI::uploadFinished);
        tab.upload_paths({dir.filePath("Befund Müller.pdf")});
        QVERIFY(done.wait(10000));
        QVERIFY(statuses.isEmpty());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, msg::Kind::Critical);
        QCOMPARE(boxes[0].text, text);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][1].toBool(), false);
        // The page must not send again of its own accord, as the first try may have been stored.
        QCOMPARE(server.requestsTo("POST", "/patfiles").size(), 1);
        QVERIFY(QFile::exists(dir.filePath("Befund Müller.pdf")));
        // The override would otherwise last into the following cases, where 400 ms could cut off a
        // slow but good answer.
        set_interval_override("servcon.FILE_TIMEOUT", 30000);
    }

    // A retry of an upload that got no answer: it is looked for where it
    // was sent (the patient's files when a number went with it, else the
    // inbox) and sent again only when it is not there, under the first
    // key and name: one file, one document. The unclear text names that place.
    void unansweredUploadRetriedOnce_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("place");
        const QString inbox = "im Eingang des Archivs", patient = "in den Dokumenten des Patienten";
        // Passed on as int 0, 1 and 2, the numbers the POST handler compares with. A later 3
        // matches none of them and means a healthy server.
        enum { Late, DroppedAfter, DroppedBefore };
        // The start of the name picks the place: with "meta" in it ScriptedUploadTab sends patient
        // number 42, otherwise no number goes along and the document lands in the inbox.
        QTest::newRow("late, inbox") << "Überweisung Weiß.pdf" << int(Late) << inbox;
        QTest::newRow("late, patient's file") << "meta Überweisung Weiß.pdf" << int(Late) << patient;
        QTest::newRow("dropped after storing, patient's file") << "meta Brief.pdf" << int(DroppedAfter) << patient;
        QTest::newRow("dropped before storing, inbox") << "Brief.pdf" << int(DroppedBefore) << inbox;
        QTest::newRow("dropped after storing, no PDF") << "befund.txt" << int(DroppedAfter) << inbox;
    }

    // Uploads the same file twice with the same page. The first round runs into the chosen fault
    // and must end with the unclear text; the second meets a healthy server and must end in
    // success with one stored copy, whether or not the first had arrived.
    void unansweredUploadRetriedOnce()
    {
        QFETCH(QString, name);
        QFETCH(int, fault);
        QFETCH(QString, place);
        set_interval_override("servcon.FILE_TIMEOUT", 400);
        // A failing check returns from the function at once, so the time-out is put back by a
        // guard and not by a last line.
        const auto restore = qScopeGuard([] { set_interval_override("servcon.FILE_TIMEOUT", 30000); });
        // The server's side: an older document of that name is there already.
        struct Doc {
            // The name the server stored it under, which may differ from the one sent, and the
            // patient number; an empty number means the inbox.
            QString file, patnum;
            QByteArray data;
            QString created;
        };
        // The route handlers stay in the server after this function returns, until the next init
        // clears them. They therefore share ownership of the documents and the fault instead of
        // referring to locals.
        auto docs = std::make_shared<QList<Doc>>();
        auto failing = std::make_shared<std::atomic<int>>(fault);
        // Same name and same place as the upload, but other bytes and a day older. A look that
        // went by the name alone would take it for the upload and report a success that never
        // happened.
        docs->append({name, name.startsWith("meta") ? "42" : "", "%PDF-1.4 alt",
                      QDateTime::currentDateTime().addDays(-1).toString(Qt::ISODate)});
        server.on("POST", "patfiles", [docs, failing](const RecordedRequest& req) {
            // Dropped before anything is stored: the one fault after which the second round has to
            // send again.
            if (failing->load() == 2)
                return Reply::dropConnection();
            QString file = req.part("files")->filename;
            // A name already taken gets a number in front. With the older document in the list,
            // "Brief.pdf" is stored as "101_Brief.pdf" (100 + 1), so the look cannot count on
            // finding the exact name it sent.
            for (const Doc& d : std::as_const(*docs))
                if (d.file == file)
                    file = QString::number(100 + docs->size()) + "_" + file;
            QString patnum;
            // An inbox upload has no such part, so the parts are searched and patnum stays empty
            // when it is absent.
            for (const auto& p : req.parts)
                if (p.name == "patnum")
                    patnum = QString::fromUtf8(p.data);
            // Stored before the fault is played out, so a late or dropped answer leaves the
            // document on the server.
            docs->append({file, patnum, req.part("files")->data, QDateTime::currentDateTime().toString(Qt::ISODate)});
            const Reply ok = Reply::json(QJsonObject{{"message", "success"}, {"file", file}});
            if (failing->load() == 0)
                return ok.withDelay(1500);
            if (failing->load() == 1)
                return Reply::dropConnection();
            return ok;
        });
        // Lists name and date but not the content; to compare bytes, the look has to fetch the
        // document through the file route.
        const auto list = [docs](const QString& patnum) {
            QJsonArray out;
            for (const Doc& d : std::as_const(*docs))
                if (d.patnum == patnum)
                    out.append(QJsonObject{{"file", d.file}, {"created", d.created}});
            return Reply::json(out);
        };
        // The inbox is the list of documents without a patient number. The route below lists those
        // of the patient named in the path.
        server.on("GET", "newfilespaged", [list](const RecordedRequest&) { return list(QString()); });
        server.onRegex("GET", "patfiles/([^/]+)", [list](const RecordedRequest& r) { return list(r.captures.value(0)); });
        server.onRegex("GET", "file/(.+)", [docs](const RecordedRequest& r) {
            for (const Doc& d : std::as_const(*docs))
                if (d.file == r.captures.value(0))
                    return Reply::raw(d.data, "application/pdf");
            return Reply::error(404, "File not found");
        });

        QTemporaryDir dir;
        // Differs from the older document's "%PDF-1.4 alt", so the two can be told apart by their
        // bytes and the copies counted at the end.
        const QByteArray content = name.endsWith(".pdf") ? QByteArray("%PDF-1.4 neu") : QByteArray("Befundtext");
        QVERIFY(write(dir.filePath(name), content));
        ScriptedUploadTab tab;
        QSignalSpy done(&tab, &UploadTabUI::sequenceFinished);
        tab.upload_paths({dir.filePath(name)});
        QVERIFY(done.wait(10000));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "Fehler beim Hochladen:\nDer Server hat nicht rechtzeitig geantwortet. Das Dokument ist "
                                "möglicherweise trotzdem angekommen: bitte "
                                    + place + " nachsehen, bevor es erneut hochgeladen wird.");

        // From here on the server stores and answers normally. The boxes are emptied so that the
        // second round is counted by itself.
        failing->store(3);
        boxes.clear();
        tab.upload_paths({dir.filePath(name)});
        // The spy waits for a new signal; the one from the first round does not satisfy it.
        QVERIFY(done.wait(10000));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "\"" + name + "\" wurde erfolgreich hochgeladen.");
        const QList<RecordedRequest> sends = server.requestsTo("POST", "/patfiles");
        // Counted over both rounds. Where the document was stored (0 and 1), the look finds it and
        // the second round sends nothing; after fault 2 there is nothing to find, so a second POST
        // follows.
        QCOMPARE(sends.size(), fault == 2 ? 2 : 1);
        if (sends.size() == 2) {
            QVERIFY(!sends[0].header("Idempotency-Key").isEmpty());
            // The same key tells the server that both requests mean one document, should the first
            // have arrived after all.
            QCOMPARE(sends[1].header("Idempotency-Key"), sends[0].header("Idempotency-Key"));
            QCOMPARE(sends[1].part("files")->filename, name);
        }
        int copies = 0;
        for (const Doc& d : std::as_const(*docs))
            copies += d.data == content ? 1 : 0;
        QCOMPARE(copies, 1);
        QCOMPARE(docs->size(), 2); // the older one and this one
    }

    // Sizes and dates in the tree are German like its headers.
    void treeSpeaksGerman_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("size");
        QTest::newRow("bytes") << 586 << "586 Bytes";
        QTest::newRow("kibibytes") << 1536 << "1,50 KiB";
        // 3 MiB and 200 KiB: 200 / 1024 is 0.195, so 3.195 is rounded to two places and written
        // with a comma as 3,20.
        QTest::newRow("mebibytes") << 3 * 1024 * 1024 + 200 * 1024 << "3,20 MiB";
    }

    void treeSpeaksGerman()
    {
        QFETCH(int, bytes);
        QFETCH(QString, size);
        QTemporaryDir dir;
        const QString path = dir.filePath("befund.pdf");
        QVERIFY(write(path, QByteArray(bytes, 'x')));
        {
            // ReadWrite keeps the content, while WriteOnly alone would cut the file to 0 bytes and
            // spoil the expected size. The block closes the file before the page's model looks at
            // it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(QDateTime(QDate(2026, 12, 16), QTime(14, 3)), QFileDevice::FileModificationTime));
        }
        UploadTabUI tab;
        QFileSystemModel* model = tab.model();
        const QModelIndex name = waitForIndex(model, path);
        QVERIFY(name.isValid());
        // Column 1 is the size and column 3 the date of change. The model learns the details of a
        // file after its name, hence the repeated try.
        QTRY_COMPARE(model->data(name.siblingAtColumn(1)).toString(), size);
        QCOMPARE(model->data(name.siblingAtColumn(3)).toString(), QString("16.12.26 14:03"));
        // A folder shows no size at all, not 0 Bytes.
        QCOMPARE(model->data(model->index(dir.path()).siblingAtColumn(1)).toString(), QString());
    }

    void serverFailure()
    {
        server.on("POST", "patfiles", Reply::error(500, "kaputt"));
        QTemporaryDir dir;
        QVERIFY(write(dir.filePath("a.pdf"), "inhalt"));
        QVERIFY(write(dir.filePath("b.pdf"), "inhalt"));
        ScriptedUploadTab tab;
        QSignalSpy done(&tab, &UploadTabUI::sequenceFinished);
        tab.upload_paths({dir.filePath("a.pdf"), dir.filePath("b.pdf")});
        QVERIFY(done.wait(10000));
        QCOMPARE(boxes.size(), 2); // one failure does not end the sequence
        for (const msg::Request& r : boxes) {
            QCOMPARE(r.kind, msg::Kind::Critical);
            QCOMPARE(r.title, QString("Fehler"));
            // The server's own "kaputt" is not shown to the user. An error status also gets a
            // different text from the time-out, with no hint that the document may have arrived.
            QCOMPARE(r.text, QString("Fehler beim Hochladen:\nKeine Antwort vom Server"));
        }
        QVERIFY(statuses.isEmpty());
    }

    void metadataRecord_data()
    {
        QTest::addColumn<QString>("client");
        QTest::addColumn<QString>("patnum");
        QTest::addColumn<QString>("icd");
        QTest::addColumn<QString>("diagnosis");
        QTest::addColumn<QJsonObject>("expected");
        // What an untouched dialog yields: its first direction and first source. Fields left empty
        // add no key.
        const QJsonObject base{{"sender", "von"}, {"source", "E-Mail"}};
        QJsonObject full = base;
        full["client"] = "Praxis Dr. Beispiel";
        full["patnum"] = 12;
        full["diagnose"] = "Infekt";
        full["icd_codes"] = UploadMetadataDialog::icd_entries("J06.9, I10,");
        // The diagnosis of two blanks is empty once trimmed, so it must not appear in the record.
        QTest::newRow("defaults only") << "" << "" << "" << "  " << base;
        // A patient number that is not a whole number is left out without a message; the rest of
        // the record still goes along.
        QTest::newRow("12a not sent") << "" << "12a" << "" << "" << base;
        // The " 12 " becomes the number 12, not a text, and the line break after "Infekt" is
        // trimmed too.
        QTest::newRow("all set, trimmed") << "  Praxis Dr. Beispiel " << " 12 " << "J06.9, I10," << " Infekt\n" << full;
    }

    void metadataRecord()
    {
        QFETCH(QString, client);
        QFETCH(QString, patnum);
        QFETCH(QString, icd);
        QFETCH(QString, diagnosis);
        QFETCH(QJsonObject, expected);
        UploadMetadataDialog d("/tmp/befund.pdf");
        d.client_edit()->setText(client);
        d.patnum_edit()->setText(patnum);
        d.icd_edit()->setText(icd);
        d.diagnosis_edit()->setPlainText(diagnosis);
        QCOMPARE(d.collect(), expected);
    }

    void icdEntries()
    {
        // Splitting at the commas gives "J06.9", " I10" and an empty rest. The blank is trimmed
        // and the rest dropped, which leaves two entries.
        const QJsonArray list = UploadMetadataDialog::icd_entries("J06.9, I10,");
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[1].toObject(), (QJsonObject{{"code", "I10"},
                                                  {"titel", ""},
                                                  {"konfidenz", 100},
                                                  {"begründung", "Manuell eingegeben"},
                                                  {"verified", false}}));
        QVERIFY(UploadMetadataDialog::icd_entries(" , ,").isEmpty());
    }

    void dialogButtonsAndSpecialties()
    {
        server.on("GET", "specs/", Reply::json(QJsonArray{"Kardiologie", "Neurologie"}));
        UploadMetadataDialog d("/home/praxis/Befund 1.pdf");
        QCOMPARE(d.windowTitle(), QString("Upload: Befund 1.pdf"));
        // An empty entry and "Sonstiges" are there from the start; the two from the server are
        // added behind them when its answer comes.
        QTRY_COMPARE(d.specialty_box()->count(), 4);
        QCOMPARE(d.specialty_box()->itemText(0), QString());
        QCOMPARE(d.specialty_box()->itemText(1), QString("Sonstiges"));
        QCOMPARE(d.specialty_box()->itemText(2), QString("Kardiologie"));

        // Index 2 is "Kardiologie" after the two fixed entries, and direction 1 is "An". The
        // fields left empty do not show up in the record below.
        d.specialty_box()->setCurrentIndex(2);
        d.direction_box()->setCurrentIndex(1);
        d.with_button()->click();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QCOMPARE(d.get_metadata().value_or(QJsonObject()),
                 (QJsonObject{{"sender", "An"}, {"source", "E-Mail"}, {"specialization", "Kardiologie"}}));

        UploadMetadataDialog plain("/tmp/x.pdf");
        plain.without_button()->click();
        // Both buttons accept the dialog, so result() does not tell them apart; only the missing
        // metadata does.
        QCOMPARE(plain.result(), int(QDialog::Accepted));
        QVERIFY(!plain.get_metadata());

        plain.info_button()->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QString("KI-Verschlagwortung"));
        QVERIFY(boxes[0].text.startsWith("Die KI-Analyse erfolgt automatisch nach dem Upload auf dem Server.\n\n"));
    }

    void specialtiesFailure()
    {
        server.on("GET", "specs/", Reply::error(500, "kaputt"));
        UploadMetadataDialog d("/tmp/x.pdf");
        QTRY_VERIFY(!server.requestsTo("GET", "/specs/").isEmpty());
        // The box already has its two fixed entries before the answer, so a check at once would
        // prove nothing. The request is awaited first, then 100 ms are given for the error to be
        // handled.
        QTest::qWait(100);
        QCOMPARE(d.specialty_box()->count(), 2);
    }
};

// Widgets need a QApplication, which this macro sets up. The include below holds the moc code for
// the two Q_OBJECT classes defined in this source file.
QTEST_MAIN(TestUploadTab)
#include "test_upload_tab.moc"
