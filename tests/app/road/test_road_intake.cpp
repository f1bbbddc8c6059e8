// Roads of the practice system's hand-over over the assembled client against
// the demo: the 7-bit German character set, and a server that answers late.

#include "tests/app/road/road_fixture.h"

#include "archive/intake/scanwatch.h"
#include "archive/intake/upload_tab.h"
#include "archive/scanner/scan_dialog.h"
#include "tools/demo_server/demo_testseam.h"
#include "tools/demo_server/demo_writeseam.h"

#include "core/messages.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/ui/dialogs.h"
#include "core/shell/side_panel.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMutex>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableWidget>
#include <QScopeGuard>
#include <QTimer>

using namespace quendal;

namespace {

// Builds one line of the hand-over file: a three-digit length, the field number, the content and
// CR LF. The length counts itself and the line end, so a reader can step from line to line by it.
// The field has to be four characters, as the sum takes 4 for it unseen, and the content is
// counted in bytes, already in the file's character set.
QByteArray line(const char* field, const QByteArray& content)
{
    // For field 8000 with content "6310" the sum is 3 + 4 + 4 + 2 = 13, which gives "01380006310"
    // and the line end. Padding only fills up to three digits, so the content may have at most 990
    // bytes.
    return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
}

QJsonObject record_of(const QString& patnum)
{
    // Asks the demo itself and not the client's window, so the comparison is with what was really
    // stored. A failed read is only logged here; the caller's comparison decides the test.
    const servcon::ApiReply got = servcon::send_request("GET", "patientnum/" + patnum).expect(servcon::Expect::Object);
    if (!got.ok)
        qWarning("patient %s not read: %s", qPrintable(patnum), qPrintable(got.error()));
    return got.object();
}

// The inbox entries of that name, under the name as sent or as the server
// numbers a name already taken.
QStringList inbox_named(const QString& name)
{
    QStringList files;
    const servcon::ApiReply got = servcon::get_json("newfilespaged", "skip=0&limit=500", servcon::Expect::Array);
    if (!got.ok)
        qWarning("inbox not read: %s", qPrintable(got.error()));
    for (const QJsonValue& v : got.value.toArray()) {
        const QString file = v.toObject().value("file").toString();
        // A name already taken comes back with something and "_" in front, so for "langsam.pdf" an
        // entry ending in "_langsam.pdf" counts as well. That is how a second copy shows up as a
        // size of 2. Roads therefore need names that are no such ending of one another.
        if (file == name || file.endsWith("_" + name))
            files << file;
    }
    return files;
}

QStringList documents_of(const QString& patnum)
{
    QStringList files;
    const servcon::ApiReply got = servcon::send_request("GET", "patfiles/" + patnum).expect(servcon::Expect::Array);
    if (!got.ok)
        qWarning("documents of %s not read: %s", qPrintable(patnum), qPrintable(got.error()));
    // The server's order is kept, because lateServerHandOver compares this list with the table row
    // by row.
    for (const QJsonValue& v : got.value.toArray())
        files << v.toObject().value("file").toString();
    return files;
}

} // namespace

class TestRoadIntake : public road::RoadFixture {
    Q_OBJECT

    QString handOverFile() const { return data.filePath("bdt/patient.bdt"); }

    // Written anew, as the practice software does: the folder is watched.
    void handOver(const QByteArray& lines)
    {
        // The old file goes first, so each hand-over appears as a new file. The new one is closed
        // when f leaves scope, which also writes out its last bytes. A QVERIFY that fails in here
        // leaves only this helper, yet the running test still counts as failed.
        QFile::remove(handOverFile());
        QFile f(handOverFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(line("8000", "6310") + lines);
    }

    // The scan folder's console lines while a road runs.
    QMutex consoleLock;
    // Guarded by consoleLock: the sink appends while said() reads, and the two need not run on the
    // same thread.
    QStringList consoleLines;
    bool said(const QString& line)
    {
        QMutexLocker l(&consoleLock);
        // The whole line has to match, with its prefix and file name; a part of it is not enough.
        return consoleLines.contains(line);
    }
    // Forgets the lines of an earlier road before listening, or an old line could satisfy said()
    // at once. The lock is released before the sink is set, since the sink takes the same
    // non-recursive mutex. The sink holds this object, so the roads that call this take it off
    // again in their scope guards.
    void listenToScanFolder()
    {
        {
            QMutexLocker l(&consoleLock);
            consoleLines.clear();
        }
        scanwatch::set_console_sink([this](const QString& line) {
            QMutexLocker l(&consoleLock);
            consoleLines << line;
        });
    }

    QStringList shownDocuments(PatientTabUI* list) const
    {
        QStringList files;
        for (int r = 0; r < list->table()->rowCount(); ++r)
            files << list->row_file(r);
        return files;
    }

private Q_SLOTS:
    // Runs once for all roads, so what one road stores is still there for the next. The upload
    // roads therefore use file names of their own.
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // A proxy's login page answers the scan folder's upload: the scan stays
    // in the folder, and once the server answers again it arrives, once and
    // whole, and only then leaves the folder.
    void scanFolderUploadAnsweredByProxy()
    {
        listenToScanFolder();
        // Set up before anything is changed: a failing QVERIFY returns from the road at once, and
        // only the guard then puts the server's answers, the sink and the delay back for the roads
        // that follow.
        const auto restore = qScopeGuard([this] {
            demo::clearAnswerHtml(demo);
            scanwatch::set_console_sink(nullptr);
            set_interval_override(scanwatch::kIncompleteRecheckDelay, scanwatch::INCOMPLETE_RECHECK_DELAY_MS);
        });
        set_interval_override(scanwatch::kIncompleteRecheckDelay, 300);
        // Has to be in force before the file appears in the folder, or the first upload could get
        // through to the real route.
        QVERIFY(demo::setAnswerHtml(demo, "POST patfiles"));
        const QString path = data.filePath("scan") + "/html_antwort.pdf";
        const QByteArray pdf = demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {});
        {
            // The inner block closes the file before the wait begins, so the buffered bytes are on
            // disk and the watcher can come to see a complete PDF.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdf);
        }
        QTRY_VERIFY_WITH_TIMEOUT(said("[Upload] Fehler beim Upload: Unerwartete Antwort des Servers. (html_antwort.pdf)"),
                                 20000);
        QVERIFY(QFile::exists(path));
        demo::clearAnswerHtml(demo);
        // Nothing was stored behind the proxy's page, so the one arrival counted below comes from
        // a later attempt.
        QVERIFY(inbox_named("html_antwort.pdf").isEmpty());

        // The file's leaving the folder is the last step of a successful upload, so the inbox is
        // read only after it. An inbox without the scan at that point would mean a lost document.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 20000);
        const QStringList arrived = inbox_named("html_antwort.pdf");
        QCOMPARE(arrived.size(), 1);
        const servcon::FileReply stored = servcon::get_bytes("file/" + arrived.first(), servcon::FileKind::Pdf);
        QVERIFY2(stored.ok, qPrintable(stored.error));
        // Compared byte for byte with what was written to the folder: a scan picked up half
        // written would arrive under the right name and still fail here.
        QCOMPARE(stored.bytes, pdf);
    }

    // The server stores the scan but answers only after the time-out: the
    // watcher finds it in the inbox at its next check and sends no copy.
    void scanFolderUploadAnsweredLate()
    {
        listenToScanFolder();
        const auto restore = qScopeGuard([this] {
            demo::clearLateAnswers(demo);
            scanwatch::set_console_sink(nullptr);
            set_interval_override("servcon.FILE_TIMEOUT", int(servcon::FILE_TIMEOUT.count()));
            set_interval_override(scanwatch::kRecheckDelay, scanwatch::RECHECK_DELAY_MS);
        });
        // The client gives up after 500 ms while the demo answers after 3 seconds, so the time-out
        // strikes well before the answer, with the scan already stored.
        set_interval_override("servcon.FILE_TIMEOUT", 500);
        set_interval_override(scanwatch::kRecheckDelay, 300);
        QVERIFY(demo::setLateAnswers(demo, "POST patfiles", demo::LateMode::Late, 3));
        const QString path = data.filePath("scan") + "/langsam.pdf";
        const QByteArray pdf = demo::renderDocumentPdf(QJsonObject{{"doc_type", "Laborbefund"}}, {}, {});
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdf);
        }
        QTRY_VERIFY_WITH_TIMEOUT(
            said("[Upload] Upload ohne Server-Antwort, vor einem neuen Versuch wird im Eingang nachgesehen: langsam.pdf"),
            20000);
        demo::clearLateAnswers(demo);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 20000);
        QVERIFY(said("[Upload] Upload bestätigt (im Archiv gefunden): langsam.pdf"));
        QCOMPARE(inbox_named("langsam.pdf").size(), 1);
        // The inbox count alone would not show a copy that was sent and then dropped by the
        // server, so the recorded requests are counted too. Only parts with this file name count,
        // as the demo also remembers the uploads of other roads.
        int sent = 0;
        for (const test::RecordedRequest& r : demo.requestsTo("POST", "/patfiles"))
            if (const auto* part = r.part("files"); part && part->filename == QLatin1String("langsam.pdf"))
                ++sent;
        QCOMPARE(sent, 1);
    }

    // The upload page against a server that stores the document but answers
    // late or not at all: the text names where it went (the patient's
    // documents when a number was given), and the same upload again finds
    // it there: one document, and the true word.
    void uploadPageUnansweredThenRetried_data()
    {
        // Two ways of not answering, each with two destinations. An empty patient number stands
        // for the inbox and makes the road press the dialog's button for going without a patient.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("patnum");
        QTest::newRow("late, to the patient") << int(demo::LateMode::Late) << "1001";
        QTest::newRow("dropped, to the patient") << int(demo::LateMode::Drop) << "1002";
        QTest::newRow("late, to the inbox") << int(demo::LateMode::Late) << "";
        QTest::newRow("dropped, to the inbox") << int(demo::LateMode::Drop) << "";
    }

    void uploadPageUnansweredThenRetried()
    {
        QFETCH(int, mode);
        QFETCH(QString, patnum);
        QList<msg::Request> boxes;
        // Answers each message box at once, so none blocks the road, and keeps it for the checks
        // below. The hook refers to the local list; the guard, declared after the list, takes the
        // hook off before the list is destroyed.
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        // Plays the user in the metadata dialog, for the first upload and for the repeat alike.
        // The number is typed before the button is clicked, as the click is what ends the dialog.
        // Dialogs of another type are rejected.
        dialogs::set_modal_hook([patnum](QDialog* dialog) {
            auto* meta = qobject_cast<UploadMetadataDialog*>(dialog);
            if (!meta)
                return int(QDialog::Rejected);
            meta->patnum_edit()->setText(patnum);
            (patnum.isEmpty() ? meta->without_button() : meta->with_button())->click();
            return int(QDialog::Accepted);
        });
        const auto restore = qScopeGuard([this] {
            demo::clearLateAnswers(demo);
            road::warn_on_messages();
            dialogs::set_modal_hook(nullptr);
            set_interval_override("servcon.FILE_TIMEOUT", int(servcon::FILE_TIMEOUT.count()));
        });
        set_interval_override("servcon.FILE_TIMEOUT", 500);
        QVERIFY(demo::setLateAnswers(demo, "POST patfiles", demo::LateMode(mode), 3));

        // Mode and patient number make the name differ from row to row, so the rows cannot find
        // each other's documents. The umlaut and the "ß" are there on purpose: the look for the
        // stored document has to match them as well.
        const QString name = QString("Überweisung Weiß %1%2.pdf").arg(mode).arg(patnum);
        const QString path = data.filePath(name);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(demo::renderDocumentPdf(QJsonObject{{"doc_type", "Überweisung"}}, {}, {}));
        }
        std::unique_ptr<QWidget> page(Registry::instance().create(Host::ArchiveSubTab, keys::subtab::kUpload, nullptr));
        auto* upload = qobject_cast<UploadTabUI*>(page.get());
        QVERIFY(upload);
        QSignalSpy done(upload, &UploadTabUI::sequenceFinished);
        upload->upload_paths({path});
        // QSignalSpy::wait() sees only a signal that comes after it was called, so the sequence
        // has to finish from the event loop and not within upload_paths().
        QVERIFY(done.wait(20000));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "Fehler beim Hochladen:\n"
                                    + servcon::upload_unknown_text(patnum.isEmpty() ? "im Eingang des Archivs"
                                                                                    : "in den Dokumenten des Patienten"));
        demo::clearLateAnswers(demo);
        // Looks only where this row's document belongs, the inbox or the patient's documents, and
        // accepts a name the server has numbered. Two hits would mean that the repeat stored a
        // second copy.
        const auto stored = [&] {
            if (patnum.isEmpty())
                return inbox_named(name);
            QStringList named;
            for (const QString& f : documents_of(patnum))
                if (f == name || f.endsWith("_" + name))
                    named << f;
            return named;
        };
        QTRY_COMPARE_WITH_TIMEOUT(stored().size(), 1, 10000);

        // Emptied so that the single box counted next belongs to the repeat. The same path is sent
        // again with the server answering normally.
        boxes.clear();
        upload->upload_paths({path});
        QVERIFY(done.wait(20000));
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "\"" + name + "\" wurde erfolgreich hochgeladen.");
        QCOMPARE(stored().size(), 1);
        // A document meant for a patient must not lie in the inbox as well, which a repeat to the
        // wrong place would cause.
        if (!patnum.isEmpty())
            QVERIFY(inbox_named(name).isEmpty());
    }

    // The scan dialog against a server that stores the scan but answers
    // late or not at all: the count stays, the text says it is unclear, and
    // "Jetzt hochladen" finds the document instead of storing the pages again.
    void scanDialogUnansweredThenRetried_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("late") << int(demo::LateMode::Late);
        QTest::newRow("dropped") << int(demo::LateMode::Drop);
    }

    void scanDialogUnansweredThenRetried()
    {
        QFETCH(int, mode);
        // A made-up flatbed takes the place of the fixture's scanner for this road; the guard sets
        // the fixture's backend again, whichever way the road ends.
        auto flatbed = std::make_shared<scan::FakeScannerBackend>();
        scan::FakeScannerBackend::Device device;
        device.device = {"flach", "Flachbett A4"};
        device.sensor = false;
        flatbed->add(device);
        scan::set_backend(flatbed);
        dialogs::set_modal_hook([](QDialog*) { return int(QDialog::Rejected); });
        const auto restore = qScopeGuard([this] {
            demo::clearLateAnswers(demo);
            dialogs::set_modal_hook(nullptr);
            scan::set_backend(autoscanner);
            set_interval_override("servcon.FILE_TIMEOUT", int(servcon::FILE_TIMEOUT.count()));
        });
        set_interval_override("servcon.FILE_TIMEOUT", 500);
        QVERIFY(demo::setLateAnswers(demo, "POST patfiles", demo::LateMode(mode), 3));
        // The demo keeps the requests of earlier roads, so this road's own begin at this index:
        // with 5 before it, mid(5) holds only what the dialog sent.
        const int before = int(demo.requestsTo("POST", "/patfiles").size());

        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kScanProgress, nullptr));
        auto* dialog = qobject_cast<scan::ScanProgressDialog*>(w.get());
        QVERIFY(dialog);
        dialog->show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->start_button()->isEnabled(), 10000);
        dialog->start_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->detail_label()->text(), servcon::upload_unknown_text("im Eingang des Archivs"),
                                  20000);
        // The caption changes once the dialog is ready for the next document. The text is compared
        // again after that, because this last step must not overwrite the unclear word with a
        // success.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->more_button()->text(), QString("Nächstes Dokument scannen"), 10000);
        QCOMPARE(dialog->detail_label()->text(), servcon::upload_unknown_text("im Eingang des Archivs"));
        QCOMPARE(dialog->uploaded_count(), 0);
        demo::clearLateAnswers(demo);
        const QList<test::RecordedRequest> sent = demo.requestsTo("POST", "/patfiles").mid(before);
        QCOMPARE(sent.size(), 1);
        // The dialog picks the file name itself, so it is taken from the request it sent. The size
        // check just above makes sure that there is a first request to read.
        const QString name = sent[0].part("files")->filename;
        QTRY_COMPARE_WITH_TIMEOUT(inbox_named(name).size(), 1, 10000);

        dialog->upload_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(dialog->uploaded_count(), 1, 20000);
        QCOMPARE(dialog->status_label()->text(), QString("Dokument 1 hochgeladen!"));
        QCOMPARE(inbox_named(name).size(), 1);
        // Still one request: the count went up because the document was found on the server, not
        // because the pages were sent a second time.
        QCOMPARE(demo.requestsTo("POST", "/patfiles").size(), before + 1);
        dialog->hide();
    }

    // A system that writes the German 7-bit code ("}" for "ü", "~" for "ß")
    // and says so in 9206: the names reach the demo's record right.
    void handOverInSevenBitGerman()
    {
        // Collects each status bar text from here on, so a message that another one soon replaces
        // is still found. Only the end is compared, which leaves room for text in front.
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        const auto shown = [&messages](const QString& text) {
            for (const auto& m : messages)
                if (m.first().toString().endsWith(text))
                    return true;
            return false;
        };
        // The character set field comes last, after the names it applies to, so the names can be
        // decoded only once the whole file is read. "Habsburgerstra~e 42" has 19 bytes, which
        // makes its line length 3 + 4 + 19 + 2 = 28.
        handOver(line("3000", "1001") + line("3101", "M}ller") + line("3102", "Anna")
                 + line("3107", "Habsburgerstra~e 42") + line("9206", "1"));
        // The street alone may be listed as changed. A name left as "M}ller" would differ from the
        // record and show up as a further field.
        QTRY_VERIFY_WITH_TIMEOUT(shown("Patient 1001: 1 Feld(er) aktualisiert (Straße)"), 10000);
        QCOMPARE(record_of("1001").value("name").toString(), QString("Müller"));
        QCOMPARE(record_of("1001").value("street").toString(), QString("Habsburgerstraße 42"));
        auto* name = window->findChild<SidePanel*>()->findChild<QLabel*>("nameLine");
        QCOMPARE(name->text(), QString("Anna Müller (1001)"));
    }

    // With a server that answers late, a hand-over holds the window at no
    // moment, and the Patient tab never lists the previous patient's
    // documents under the new one.
    void lateServerHandOver()
    {
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* name = panel->findChild<QLabel*>("nameLine");
        const QStringList previous = documents_of("1002");
        const QStringList next = documents_of("1001");
        // Both lists need entries: with an empty one, a mix of the two patients could not show,
        // and the comparisons below would prove nothing.
        QVERIFY(!previous.isEmpty() && !next.isEmpty());

        handOver(line("3000", "1002") + line("3101", "Schmidt") + line("3102", "Klaus"));
        QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("Klaus Schmidt (1002)"), 10000);
        show_tab(keys::tab::kPatient);
        PatientTabUI* list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = window->findChild<PatientTabUI*>()) != nullptr, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(shownDocuments(list), previous, 10000);
        // Waits out the first patient's loading, so that no request of his is still under way when
        // the delays begin.
        QTRY_VERIFY_WITH_TIMEOUT(!panel->loading(), 10000);

        // From now on the practice server takes its time.
        demo.answerLate("GET", "patientnum/.*", 2500);
        demo.answerLate("GET", "patfiles/.*", 2500);
        demo.answerLate("PATCH", "patient/.*", 2500);
        const auto on_time = qScopeGuard([this] { demo.clearLateness(); });

        // The probe: runs whenever the event loop does, and looks at what
        // the window shows then.
        int ticks_while_waiting = 0;
        QStringList mixed;
        QTimer probe;
        probe.setInterval(10);
        // Ticks count only while the panel is loading. At 10 ms a wait of 2.5 seconds leaves room
        // for some 250 of them, so the 5 asked for below allow for a slow machine but not for a
        // blocked window.
        connect(&probe, &QTimer::timeout, this, [&] {
            if (panel->loading())
                ++ticks_while_waiting;
            // The panel already names the new patient, so a file of the previous one still in the
            // table is a mix-up. This needs the two patients to have no file name in common.
            if (name->text().contains("(1001)")) {
                for (const QString& f : shownDocuments(list))
                    if (previous.contains(f))
                        mixed << f;
            }
        });
        probe.start();
        // Here the "ü" is the single Latin-1 byte fc and no 9206 line is sent, so the name must
        // come out right without being told the character set.
        handOver(line("3000", "1001") + line("3101", "M\xfcller") + line("3102", "Anna"));
        QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("Anna Müller (1001)"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(shownDocuments(list), next, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->loading(), 30000);
        probe.stop();
        // The server's answers took seconds; the loop kept running meanwhile.
        QVERIFY2(ticks_while_waiting >= 5, qPrintable(QString::number(ticks_while_waiting)));
        QVERIFY2(mixed.isEmpty(), qPrintable(mixed.join(", ")));
    }
};

QTEST_MAIN(TestRoadIntake)
#include "test_road_intake.moc"
