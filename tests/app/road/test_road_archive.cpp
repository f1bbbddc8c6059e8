// Roads of the archive over the assembled client against the demo: the quick
// search to a document's first page, the viewer's sidebar, scans from the
// folder, the feeder and the scan dialog into the inbox, filing, the hand-over
// from the practice software, record search, sharing, upload and the archive's
// settings pages.

#include "tests/app/road/road_fixture.h"

#include "administration/settings/settings_dialog.h"
#include "administration/users/admin_tab.h"
#include "archive/batchai/ai_settings_widget.h"
#include "archive/batchai/batch_ai_dialog.h"
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "archive/followup/followup_widget.h"
#include "archive/icd/icd_codes_widget.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/inbox/archive_lists.h"
#include "archive/inbox/metadata_sidebar.h"
#include "archive/intake/scanwatch.h"
#include "archive/intake/upload_tab.h"
#include "archive/legacyimport/quendal_import_tool.h"
#include "archive/scanner/scan_dialog.h"
#include "archive/search/record_search_dialog.h"
#include "archive/share/document_share_dialog.h"
#include "archive/viewer/fileviewer.h"
#include "archive/viewer/pdfdocument.h"
#include "communication/send/sms_send.h"
#include "core/clock.h"
#include "core/i18n/i18n.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/process/crash.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/patient_search.h"
#include "core/shell/side_panel.h"
#include "core/ui/dialogs.h"
#include "core/viewer_open.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/support/fakeserver.h"
#include "tools/demo_server/demodata.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>

#include <memory>

using namespace quendal;

namespace {

// The sidebar's save to its end (it runs on workers): whether it went through.
template <class Bar> bool save_now(const Bar& bar, bool next)
{
    // `&*bar` gives a plain pointer for a raw pointer as well as for a smart one, which is why the
    // function is a template. The spy is attached before the save starts.
    QSignalSpy done(&*bar, &SidebarScrollArea::save_finished);
    bar->save(next);
    // A save may finish inside save() or later on a worker. The first condition covers the early
    // case, in which wait() would look for a second signal and run into its 60 seconds.
    if (done.isEmpty() && !done.wait(60000))
        return false;
    // The first argument of the first signal says whether the save succeeded. A timeout above
    // gives the same false as a failed save.
    return done.first().first().toBool();
}
using road::menu_action;
using road::top_level;
using road::wait_top_level;
using road::warn_on_messages;
}  // namespace

// The slots run in declaration order against one demo and build on each other: the scan slots add
// the inbox entries that filing later takes away, and the first of them expects the untouched
// inbox. A new slot that adds documents or changes a record can therefore alter what later ones
// find.
class TestRoadArchive : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // Follows one patient from the search field to a rendered page: typing fills the popup, a
    // click opens the patient window, a click in its table opens the viewer. Each stage is polled
    // because the next widget appears only after an answer from the demo.
    void quickSearchToFirstPage()
    {
        QLineEdit* field = window->search_field();
        QVERIFY(field);
        field->setFocus();
        QTest::keyClicks(field, "Anna");
        QuickSearchPopup* popup = window->findChild<QuickSearchPopup*>();
        QVERIFY(popup);
        QTRY_VERIFY_WITH_TIMEOUT(popup->list()->count() >= 1, 5000);
        QListWidgetItem* hit = nullptr;
        // Picks the hit by patient number and not by position, since other patients may match the
        // typed name as well.
        for (int i = 0; i < popup->list()->count(); ++i)
            if (hit_patnum(popup->list()->item(i)) == QLatin1String("1001"))
                hit = popup->list()->item(i);
        QVERIFY(hit);
        // Item views receive mouse events on their viewport, and visualItemRect() uses the
        // viewport's coordinates.
        QTest::mouseClick(popup->list()->viewport(), Qt::LeftButton, {}, popup->list()->visualItemRect(hit).center());

        PatShow* patient = nullptr;
        // The assignment sits inside the condition, so each poll looks for the window again and
        // the pointer is set once the wait succeeds. The same pattern recurs in the slots below.
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget, 5000);
        QTableWidget* table = patient->container(0)->patwidget->table();
        QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() >= 2, 5000);
        int row = -1;
        for (int r = 0; r < table->rowCount(); ++r)
            if (patient->container(0)->patwidget->row_file(r) == QLatin1String("1001_20241105_laborbefund.pdf"))
                row = r;
        // Without the laboratory report the first row is used. The name is read back from the
        // chosen row, so the comparison with the viewer's tab holds for either.
        if (row < 0)
            row = 0;
        const QString file = patient->container(0)->patwidget->row_file(row);
        patient->container(0)->patwidget->cell_clicked(row, 0);

        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr, 5000);
        // Exactly one tab: the click opened one document and none was left over in the viewer.
        QTRY_COMPARE_WITH_TIMEOUT(viewer->tab_widget()->count(), 1, 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        QCOMPARE(tab->file(), file);
        QVERIFY(tab->view()->page_count() >= 2);
        // Every tool button shows its icon and says what it does.
        for (const char* name : {"save", "print", "mail", "fax", "share", "delete", "collapse"}) {
            QToolButton* b = tab->button(name);
            // The button's name is passed as the message, so a failure in this loop tells which of
            // the seven it was.
            QVERIFY2(b, name);
            QVERIFY2(!b->icon().isNull(), name);
            QVERIFY2(!b->toolTip().isEmpty(), name);
        }
        QTRY_VERIFY_WITH_TIMEOUT(tab->view()->page_is_rendered(0), 5000);

        // A code typed by hand is looked up in the demo's catalogue and saved.
        auto* bar = qobject_cast<SidebarScrollArea*>(tab->sidebar());
        QVERIFY(bar);
        QLineEdit* icd_input = bar->icd_codes()->input();
        // Typed in lower case on purpose; the list has to show the code as I10.
        icd_input->setText("i10");
        QTest::keyClick(icd_input, Qt::Key_Return);
        QVERIFY(bar->icd_codes()->text().contains("I10"));
        QVERIFY(save_now(bar, false));
        // Looks at what the demo received, not at what the sidebar shows. The last matching
        // request is the save made just above.
        const auto saved = demo.requestsTo("PATCH", "/patfile/" + file);
        QVERIFY(!saved.isEmpty());
        QJsonObject hand;
        for (const QJsonValue& v : saved.last().jsonObject().value("icd_codes").toArray())
            if (v.toObject().value("code") == QLatin1String("I10"))
                hand = v.toObject();
        // A code typed by hand counts as verified and carries a fixed reason, and "_manual" must
        // not appear among the keys of the body that is sent.
        QCOMPARE(hand.value("verified").toBool(), true);
        QCOMPARE(hand.value("begründung").toString(), QStringLiteral("Manuell eingegeben"));
        QVERIFY(!saved.last().jsonObject().contains("_manual"));

        // Both windows are closed, so the next slot's search for a patient window and a viewer
        // finds its own.
        viewer->close();
        patient->close();
    }

    // The laboratory report from the patient window: a code by hand, its
    // follow-up as a task, the AI analysis, then saving.
    void followupAndAnalysisInTheViewer()
    {
        const QString file = QStringLiteral("1001_20241105_laborbefund.pdf");
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget, 5000);
        PatientTabUI* files = patient->container(0)->patwidget;
        int row = -1;
        // The lambda is called anew at each poll and sets `row` as a side effect. The table fills
        // after the window appears, so a single pass could come too early.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (int r = 0; r < files->table()->rowCount(); ++r)
                    if (files->row_file(r) == file)
                        row = r;
                return row >= 0;
            }(),
            5000);
        files->cell_clicked(row, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        fileviewer::DocumentTab* tab = nullptr;
        // Waits for this document's tab and not just for a viewer, since the window can exist
        // before the document has been opened in it.
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->index_of_file(file) >= 0,
                                 10000);
        tab = viewer->document_tab(viewer->index_of_file(file));
        auto* bar = qobject_cast<SidebarScrollArea*>(tab->sidebar());
        QVERIFY(bar);

        // An earlier step may have saved I10 already: take it off, then type it.
        for (QPushButton* b : bar->icd_codes()->findChildren<QPushButton*>())
            if (b->toolTip() == QLatin1String("I10 entfernen"))
                b->click();
        // Confirms the clean start: otherwise the code found after typing could be the one saved
        // earlier.
        QVERIFY(!bar->icd_codes()->text().contains("I10"));
        QTest::keyClicks(bar->icd_codes()->input(), "I10");
        QTest::keyClick(bar->icd_codes()->input(), Qt::Key_Return);
        QVERIFY(bar->icd_codes()->text().contains("I10"));

        // The follow-up box must offer entries for this report before the first of its task
        // buttons can be pressed.
        followup::FollowupBox* box = bar->followup_box();
        QVERIFY(box && box->has_items());
        QList<QPushButton*> task = box->findChildren<QPushButton*>("followupTask");
        QVERIFY(!task.isEmpty());
        task.first()->click();
        // Both parts are needed: the box must have finished its request, and the line with the
        // result must have been made visible.
        QTRY_VERIFY_WITH_TIMEOUT(!box->busy() && !box->message_line()->isHidden(), 5000);
        // The deadline is three months after the date in the file name: 20241105 leads to
        // 05.02.2025.
        QCOMPARE(box->message_line()->text(), QStringLiteral("Aufgabe angelegt, Frist 05.02.2025."));

        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        bar->analyse_button()->click();
        // The analysis runs in the background and reports its end with one message, so the size of
        // the list doubles as the sign that it is done.
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
        // Replaces the hook that captures the local list before the checks below can leave the
        // slot.
        warn_on_messages();
        // Everything was filled, so nothing is replaced; the typed code stays.
        QVERIFY2(shown.first().startsWith("KI-Analyse: Keine Felder geändert."), qPrintable(shown.first()));
        QVERIFY(bar->icd_codes()->text().contains("I10"));
        // Saving waits until the box has finished its own work, so the save below does not overlap
        // with it.
        QTRY_VERIFY_WITH_TIMEOUT(!box->busy(), 5000);

        QVERIFY(save_now(bar, false));
        // Reads the stored record back, so the checks cover what the server keeps and not just
        // what the sidebar holds.
        const QJsonObject stored = servcon::get_jsondata("fileinfo", file).toObject();
        QJsonObject hand;
        for (const QJsonValue& v : stored.value("icd_codes").toArray())
            if (v.toObject().value("code") == QLatin1String("I10"))
                hand = v.toObject();
        QCOMPARE(hand.value("verified").toBool(), true);
        QCOMPARE(hand.value("begründung").toString(), QStringLiteral("Manuell eingegeben"));
        const QJsonObject followup = stored.value("followups").toArray().first().toObject();
        // A number here shows that the saved follow-up is linked to the task created earlier in
        // this slot.
        QVERIFY(followup.value("task_id").isDouble());

        viewer->close();
        patient->close();
    }

    // Has to run before the slots that add documents, because it expects the demo's inbox with its
    // three entries. A file dropped into the scan folder must then appear as the fourth and leave
    // the folder.
    void scanFolderToInbox()
    {
        const QString scan = data.filePath("scan");
        QVERIFY(QDir(scan).exists());
        ScanTabUI* inbox = show_inbox();
        QVERIFY(inbox);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), 3, 5000);

        const QByteArray pdf = demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {});
        {
            // The enclosing block closes the file at its end, so the whole content is on disk
            // before the wait begins.
            QFile f(scan + QStringLiteral("/scan_0001.pdf"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdf);
        }
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), 4, 20000);
        // Checked after the new row: the file goes away once it has been taken over, so its
        // removal belongs to the hand-over and not to a loss.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(scan + QStringLiteral("/scan_0001.pdf")), 5000);
    }

    // A program writes a letter into the scan folder, rests with it open,
    // then writes the rest: the inbox gets the whole letter, and only then.
    void scanFolderPausedWriter()
    {
        const QString path = data.filePath("scan") + QStringLiteral("/Arztbrief Schmidt.txt");
        ScanTabUI* inbox = window->findChild<ScanTabUI*>();
        QVERIFY(inbox);
        const int rows = inbox->row_count();
        QByteArray letter;
        for (int i = 0; letter.size() < 3000; ++i)
            letter += QStringLiteral("Sehr geehrte Kollegin, Zeile %1: Befund unauffällig.\n").arg(i).toUtf8();
        // Half of 3014 is 1507. left(half) and mid(half) together give the full letter for odd
        // sizes too.
        const qsizetype half = letter.size() / 2;
        QMutex lock;
        QStringList lines;
        // The sink fills `lines` while held() reads it, so both take the mutex.
        scanwatch::set_console_sink([&](const QString& line) {
            QMutexLocker l(&lock);
            lines << line;
        });
        // Runs on early returns from failed checks as well. Being declared after `lines` and
        // `lock`, it is executed before they are destroyed, so the sink cannot write into
        // variables that are gone.
        const auto restore = qScopeGuard([] {
            scanwatch::set_console_sink(nullptr);
            set_interval_override(scanwatch::kRecheckDelay, scanwatch::RECHECK_DELAY_MS);
        });
        // A short delay between two looks at the same file makes the repeated checks below come
        // quickly.
        set_interval_override(scanwatch::kRecheckDelay, 100);
        // Counts how often the watcher reported this very file as still being written.
        // QStringList::count() compares whole lines, so the text has to match exactly.
        const auto held = [&] {
            QMutexLocker l(&lock);
            return lines.count("[Scanwatch] Datei wird noch geschrieben: " + path);
        };
        // Collects the uploaded bytes of this one file name from the recorded requests. An empty
        // list means nothing was sent, and more than one entry would mean it was sent twice.
        const auto sent = [&] {
            QList<QByteArray> out;
            for (const test::RecordedRequest& r : demo.requestsTo("POST", "/patfiles"))
                if (const auto* part = r.part("files"); part && part->filename == QLatin1String("Arztbrief Schmidt.txt"))
                    out << part->data;
            return out;
        };

        QProcess writer; // cat, with the letter as its output
        // Ends the writer if a check fails while it still waits for input. Declared after
        // `writer`, it runs before that object's destructor.
        const auto stop_writer = qScopeGuard([&] {
            writer.kill();
            writer.waitForFinished(5000);
        });
        // `exec` replaces the shell with cat, so the process that is started and killed is the one
        // holding the file open. The path arrives as $1 in quotes, which keeps the space in the
        // file name intact; the extra "sh" fills $0.
        writer.start("/bin/sh", {"-c", "exec cat > \"$1\"", "sh", path});
        QVERIFY(writer.waitForStarted(5000));
        writer.write(letter.left(half));
        QVERIFY(writer.waitForBytesWritten(5000));
        // The bytes pass through a pipe and a second process, so the test waits until the first
        // half can be seen in the folder before it counts checks.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(path).size(), qint64(half), 5000);
        // The folder event's check and the watcher's own passes hold it.
        const int before = held();
        // Three further reports are asked for, so the file is held over repeated looks at an
        // unchanged size and not just at the first one.
        QTRY_VERIFY_WITH_TIMEOUT(held() >= before + 3, 20000);
        // During the pause there must be no upload, no removal and no new row; one of them alone
        // would already mean that half a letter had been taken.
        QVERIFY(sent().isEmpty());
        QVERIFY(QFile::exists(path));
        QCOMPARE(inbox->row_count(), rows);

        writer.write(letter.mid(half));
        // Closing the pipe gives cat its end of input. It then exits and closes the file, which is
        // the state the watcher has been waiting for.
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(10000));
        QCOMPARE(writer.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), rows + 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 5000);
        // Comparing with a list of one entry checks two things at once: a single upload, and the
        // letter complete to the byte.
        QCOMPARE(sent(), QList<QByteArray>{letter});
    }

    // Paper put into the auto-scan's feeder arrives in the inbox as one PDF.
    void autoScanToInbox()
    {
        ScanTabUI* inbox = window->findChild<ScanTabUI*>();
        QVERIFY(inbox);
        const int before = inbox->row_count();
        // Recording starts before the paper is loaded, so the success message is kept even if it
        // is soon replaced in the status bar.
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        QTRY_VERIFY_WITH_TIMEOUT(autoscanner->sessions("adf") >= 1, 10000); // the feeder is watched
        // Two sheets go in together and have to come out as one document: one more row in the
        // inbox, and a PDF with two pages further down.
        autoscanner->load_paper("adf", 2);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), before + 1, 20000);
        // Goes through the recorded messages and not the current one. The end of the text is
        // compared, as the status bar may put something in front of it.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const auto& m : messages)
                    if (m.first().toString().endsWith("Auto-Scan #1 erfolgreich hochgeladen — KI-Analyse läuft serverseitig"))
                        return true;
                return false;
            }(),
            10000);
        const auto posted = demo.requestsTo("POST", "/patfiles");
        QVERIFY(!posted.isEmpty());
        for (const auto& p : posted.last().parts)
            if (p.name == "files")
                QCOMPARE(PdfDocument(p.data).page_count(), 2);
    }

    // "Dokument scannen" with SANE's virtual test device: one page, the
    // countdown, the metadata dialog closed, one more inbox entry.
    void scanDialogToInbox()
    {
        scan::set_backend(nullptr);
        ScanTabUI* inbox = window->findChild<ScanTabUI*>();
        QVERIFY(inbox);
        const int before = inbox->row_count();
        auto* archive = window->findChild<ArchivTabUI*>();
        QVERIFY(archive);
        archive->show_upload_tab();
        UploadTabUI* upload = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((upload = window->findChild<UploadTabUI*>()) != nullptr, 5000);
        bool counted_down = false;
        int uploaded = 0;
        // Three kinds of dialog arrive here: the metadata dialog is rejected, the scan dialog is
        // operated by this function, and others run normally through exec().
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (qobject_cast<UploadMetadataDialog*>(d))
                return QDialog::Rejected;
            auto* dialog = qobject_cast<scan::ScanProgressDialog*>(d);
            if (!dialog)
                return d->exec();
            // The dialog is only shown, not executed. The qWaitFor() calls below process events in
            // place of its own loop, so the hook can press buttons and watch the result in
            // sequence.
            dialog->show();
            // The start button becomes available once a device can be used. The early return
            // leaves `counted_down` false, which the check after the hook reports.
            if (!QTest::qWaitFor([&] { return dialog->start_button()->isEnabled(); }, 15000))
                return -1;
            dialog->start_button()->click();
            // The countdown is visible for a limited time, so it is looked for directly after the
            // start and before the wait for the upload.
            counted_down = QTest::qWaitFor([&] { return dialog->countdown_label()->isVisible(); }, 30000);
            if (!QTest::qWaitFor([&] { return dialog->uploaded_count() == 1; }, 30000))
                qWarning() << "no page uploaded in time";
            // Read before the finish button is pressed, while the dialog still shows the running
            // scan.
            uploaded = dialog->uploaded_count();
            dialog->finish_button()->click();
            return dialog->result();
        });
        // The click returns after the hook has finished, so `counted_down` and `uploaded` are
        // final in the lines below.
        upload->scan_button()->click();
        dialogs::set_modal_hook({});
        QVERIFY(counted_down);
        QCOMPARE(uploaded, 1);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), before + 1, 20000);
    }

    // Filing from the inbox: open the newest, assign a patient, "& Nächstes"
    // opens the next one, and the inbox has one entry less.
    void fileFromInboxAndNext()
    {
        ScanTabUI* inbox = window->findChild<ScanTabUI*>();
        QVERIFY(inbox);
        const int before = inbox->row_count();
        // Filing needs a first document and a next one. The demo's entries and those added by the
        // scan slots before this one provide them.
        QVERIFY(before >= 2);
        // The point lies inside the row's own widget, whose coordinates start at its upper left
        // corner.
        QTest::mouseClick(inbox->row_at(0), Qt::LeftButton, {}, QPoint(300, 30));
        fileviewer::PdfViewer* viewer = nullptr;
        // The viewer must be visible with a single tab, because filing its last tab is what closes
        // this window and opens the next one.
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() == 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        const QString first = tab->file();
        auto* bar = qobject_cast<SidebarScrollArea*>(tab->sidebar());
        QVERIFY(bar);
        bar->patient_field()->setText(QStringLiteral("1001"));
        // Setting the patient's number can bring up a list of suggestions. It is closed first, so
        // that the click reaches the button.
        bar->hide_popups();
        bar->save_next_button()->click();
        // The saved tab was the last one: its window closed and the next
        // document opened in a new one.
        auto next_file = [] {
            // Gives an empty name for the states in between: no viewer, a hidden one, or one
            // without exactly one tab. The caller can poll until a settled viewer appears.
            auto* v = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            if (!v || v->isHidden() || v->tab_widget()->count() != 1)
                return QString();
            auto* t = qobject_cast<fileviewer::DocumentTab*>(v->tab_widget()->widget(0));
            return t ? t->file() : QString();
        };
        // The name must also differ from the first one, since the old window may still be found
        // for a moment.
        QTRY_VERIFY_WITH_TIMEOUT(!next_file().isEmpty() && next_file() != first, 10000);
        // The viewer is fetched again because the pointer from before the save belongs to the
        // window that has closed.
        viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), before - 1, 10000);
        viewer->close();
    }

    // The practice management system hands a patient over: the side panel
    // shows it, the Patient tab opens with it and follows the next one.
    void handOverFollowsIntoPatientTab()
    {
        const QString file = data.filePath("bdt/patient.bdt");
        const auto hand_over = [&file](const char* patnum, const char* name, const char* prename) {
            // Builds one line of the hand-over file: a three-digit length, a four-digit field
            // number, the content and a line end. The length counts the whole line including
            // itself, so "8000" with "6310" is 3 + 4 + 4 + 2 = 13 and gives "01380006310".
            const auto line = [](const char* field, const QByteArray& content) {
                return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
            };
            // Written anew, as the practice software does: the folder is watched.
            QFile::remove(file);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The surname is converted to Latin-1, so "ü" takes one byte and the length of its
            // line counts it as one: "Müller" gives 3 + 4 + 6 + 2 = 15.
            f.write(line("8000", "6310") + line("3000", patnum) + line("3101", QString::fromUtf8(name).toLatin1())
                    + line("3102", prename));
        };
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* name = panel->findChild<QLabel*>("nameLine");
        QVERIFY(name);

        hand_over("1002", "Schmidt", "Klaus");
        // The side panel is checked first, before the Patient tab is opened, which shows that the
        // hand-over does not need that tab. First name, surname and number come from three
        // different lines of the file.
        QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("Klaus Schmidt (1002)"), 10000);
        show_tab(keys::tab::kPatient);
        PatientContainerTabUI* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (patient = qobject_cast<PatientContainerTabUI*>(window->tab_object(keys::tab::kPatient))) != nullptr, 5000);
        // The number goes through QVariant to text, so the comparison works whether it is stored
        // as a number or as a string.
        QTRY_COMPARE_WITH_TIMEOUT(patient->patient().value("patnum").toVariant().toString(), QString("1002"), 10000);

        // The second patient arrives while the tab is open. The first case showed that a new tab
        // picks up the current patient, this one that an open tab follows.
        hand_over("1001", "Müller", "Anna");
        QTRY_COMPARE_WITH_TIMEOUT(patient->patient().value("patnum").toVariant().toString(), QString("1001"), 10000);
        QCOMPARE(patient->patient().value("name").toString(), QString("Müller"));
        QCOMPARE(name->text(), QString("Anna Müller (1001)"));
    }

    // A hand-over file in code page 437 reaches the demo's record right; one
    // whose text cannot have been decoded right leaves the record alone.
    void handOverInCodePage437()
    {
        const QString file = data.filePath("bdt/patient.bdt");
        // Takes name and street as raw bytes and not as text, so the caller decides how they are
        // encoded and which character set field 9206 declares. The two need not agree.
        const auto hand_over = [&file](const QByteArray& name, const QByteArray& street, const char* charset) {
            const auto line = [](const char* field, const QByteArray& content) {
                return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
            };
            QFile::remove(file);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(line("8000", "6310") + line("3000", "1001") + line("3101", name) + line("3102", "Anna")
                    + line("3107", street) + line("9206", charset));
        };
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        // Looks for the end of a message among those recorded since the slot began, so a text that
        // has already left the status bar still counts.
        const auto shown = [&messages](const QString& text) {
            for (const auto& m : messages)
                if (m.first().toString().endsWith(text))
                    return true;
            return false;
        };
        // Reads the patient from the server on each call. A failed read is logged and then shows
        // up as a mismatch in the caller's comparison.
        const auto record = [] {
            const servcon::ApiReply got = servcon::send_request("GET", "patientnum/1001").expect(servcon::Expect::Object);
            if (!got.ok)
                qWarning("patient 1001 not read: %s", qPrintable(got.error()));
            return got.object();
        };
        // A rating from the master-data editor, which the hand-over keeps.
        QVERIFY(servcon::send_request("PATCH", "patient/1001", QJsonObject{{"rating", 2}}).ok);
        // The number of updates so far is the baseline: the readable file has to add exactly one,
        // the unreadable one none.
        const int patches = demo.requestsTo("PATCH", "/patient/1001").size();

        // In code page 437 the byte 0x81 is "ü" and 0xE1 is "ß". The street's literal is split
        // after \xe1, because the "e" that follows is a hexadecimal digit and would otherwise be
        // read as part of the escape.
        hand_over("M\x81ller", "Habsburgerstra\xe1" "e 41", "2");
        // One field is reported, the street. The surname, once decoded correctly, equals the
        // stored one and is no change.
        QTRY_VERIFY_WITH_TIMEOUT(shown("Patient 1001: 1 Feld(er) aktualisiert (Straße)"), 10000);
        QCOMPARE(demo.requestsTo("PATCH", "/patient/1001").size(), patches + 1);
        // The update carries the rating set above next to the new street, so the value entered by
        // hand survives the hand-over.
        QCOMPARE(demo.requestsTo("PATCH", "/patient/1001").last().jsonObject(),
                 (QJsonObject{{"rating", 2}, {"street", "Habsburgerstraße 41"}}));
        QCOMPARE(record().value("name").toString(), QString("Müller"));
        QCOMPARE(record().value("street").toString(), QString("Habsburgerstraße 41"));
        QCOMPARE(record().value("rating").toInt(), 2);

        // The same bytes declared as ISO 8859-1: "ü" would be a control character.
        hand_over("M\x81ller", "Habsburgerstra\xdf" "e 40", "3");
        // The message names the field that could not be read. Here 0xDF is "ß" in ISO 8859-1, so
        // the street on its own would be readable.
        QTRY_VERIFY_WITH_TIMEOUT(
            shown("Fehler beim Abgleich von Patient 1001: unlesbare Zeichen in der Übergabedatei (Nachname)"), 10000);
        QCOMPARE(demo.requestsTo("PATCH", "/patient/1001").size(), patches + 1);
        QCOMPARE(record().value("name").toString(), QString("Müller"));
        // The street stays at 41 although the file said 40 in readable form: one unreadable field
        // holds back the whole file, not just that field.
        QCOMPARE(record().value("street").toString(), QString("Habsburgerstraße 41"));

        // UTF-8 from a system that declares ISO 8859-1 puts the street back.
        hand_over("Müller", "Habsburgerstraße 40", "3");
        // The record is polled directly, since the street is the result that matters here. It also
        // returns to the value it had before this slot.
        QTRY_COMPARE_WITH_TIMEOUT(record().value("street").toString(), QString("Habsburgerstraße 40"), 10000);
        QCOMPARE(record().value("name").toString(), QString("Müller"));
    }

    // "&Dokumente durchsuchen": "Diabetes" through every page of the demo
    // archive, the status counts the hits, a double click opens the document
    // in the viewer. From the patient window's tools menu, "Fragen" answers
    // with sources, and a source opens through the document list.
    void recordSearchRoad()
    {
        // Scrolling comes first, because the rectangle is given in viewport coordinates and a row
        // outside the visible part could not be clicked.
        const auto double_click = [](QListWidget* list, QListWidgetItem* item) {
            list->scrollToItem(item);
            const QPoint at = list->visualItemRect(item).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        };
        // Names the document in the visible viewer and is empty without one, so it can be polled
        // while the viewer is still opening.
        const auto viewer_file = [] {
            auto* viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            if (!viewer || !viewer->isVisible())
                return QString();
            auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->currentWidget());
            return tab ? tab->file() : QString();
        };

        QAction* entry = menu_action(window, QStringLiteral("&Dokumente durchsuchen"));
        QVERIFY(entry);
        entry->trigger();
        RecordSearchDialog* search = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((search = window->findChild<RecordSearchDialog*>()) && search->isVisible(), 5000);
        QCOMPARE(search->windowTitle(), QString("Dokumente durchsuchen"));
        search->search_field()->setText("Diabetes");
        // One spy serves the first search and the further pages: each wait() needs a new signal,
        // so it matches the click just before it.
        QSignalSpy answered(search, &RecordSearchDialog::search_answered);
        search->search_button()->click();
        QVERIFY(answered.wait(10000));
        QVERIFY(search->more_button()->isVisible()); // the demo reads ten documents per call
        // Loads page after page until the button hides itself. Waiting for the answer inside the
        // loop keeps the button's state up to date before it is tested again.
        while (search->more_button()->isVisible()) {
            search->more_button()->click();
            QVERIFY(answered.wait(10000));
        }
        QListWidget* list = search->hit_list();
        QVERIFY(list->count() >= 2);
        const QString status = search->status_line()->text();
        // The number at the start must equal the rows in the list, which ties the status text to
        // the hits collected over several pages.
        QVERIFY2(status.startsWith(QString::number(list->count()) + " Treffer in ") && status.endsWith(" Dokumenten."),
                 qPrintable(status));
        QListWidgetItem* lab = nullptr;
        // Finds the hit by the record attached to the item, not by its text. If the document has
        // several hits, the last one is taken.
        for (int i = 0; i < list->count(); ++i)
            if (RecordSearchDialog::item_record(list->item(i)).value("file") == QLatin1String("1001_20241105_laborbefund.pdf"))
                lab = list->item(i);
        QVERIFY(lab);
        QCOMPARE(lab->toolTip(), QString("Doppelklick öffnet das Dokument"));
        double_click(list, lab);
        QTRY_COMPARE_WITH_TIMEOUT(viewer_file(), QString("1001_20241105_laborbefund.pdf"), 10000);
        // The second half of this slot opens the same document. With this viewer left open, the
        // later check would succeed without anything having been opened.
        config::pdfdlg()->close();
        search->close();

        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        // The container exists before its patient has been loaded. The tools menu is built after
        // that, so the search starts with the right number.
        QTRY_COMPARE_WITH_TIMEOUT(container->patnum(), QString("1001"), 5000);
        QAction* tool = nullptr;
        // The entry is found by its visible text in a freshly built menu, as the user would pick
        // it.
        for (QAction* a : container->build_tools_menu()->actions())
            if (a->text() == QString("Akte durchsuchen …"))
                tool = a;
        QVERIFY(tool);
        tool->trigger();
        // Searched below the container, which separates this dialog from the general one that
        // belonged to the window. It comes with the patient's number already set.
        RecordSearchDialog* record = container->findChild<RecordSearchDialog*>();
        QVERIFY(record && record->isVisible());
        QCOMPARE(record->patnum(), QString("1001"));
        QCOMPARE(record->tabs()->tabText(1), QString("Fragen"));
        record->tabs()->setCurrentIndex(1);
        record->question_field()->setText("Wie hoch war der HbA1c?");
        QSignalSpy asked(record, &RecordSearchDialog::ask_answered);
        record->ask_button()->click();
        QVERIFY(asked.wait(10000));
        QVERIFY2(record->ask_answer()->toPlainText().contains("HbA1c 7,4 %"), qPrintable(record->ask_answer()->toPlainText()));
        // One source is named in the answer while the list holds at least two, so the heading
        // counts the cited ones and not the rows.
        QVERIFY(record->ask_heading()->text().startsWith("Quellen (1 in der Antwort genannt"));
        QListWidget* sources = record->ask_sources();
        QVERIFY(sources->count() >= 2);
        // The cited document stands first, which is why the double click on row 0 opens the
        // laboratory report.
        QCOMPARE(RecordSearchDialog::item_record(sources->item(0)).value("file").toString(),
                 QString("1001_20241105_laborbefund.pdf"));
        double_click(sources, sources->item(0));
        QTRY_COMPARE_WITH_TIMEOUT(viewer_file(), QString("1001_20241105_laborbefund.pdf"), 10000);
        // Through the document list, which names the tab by the document's sender.
        auto* viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
        const QString tab_text = viewer->tab_widget()->tabText(viewer->tab_widget()->currentIndex());
        QVERIFY2(tab_text.startsWith("Labor Dr. Sommer"), qPrintable(tab_text));
        config::pdfdlg()->close();
        record->close();
        patient->close();
    }

    // As administrator: "&Einstellungen" → "KBV-Austausch" shows the demo's
    // versions; an export of patient 1001 runs to its end and its ZIP is
    // saved byte for byte.
    void settingsExchangeRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures;
        // Used in place of QVERIFY inside the timer's lambda. A QVERIFY there would leave just the
        // lambda with the dialog still open; this one notes the failure and returns the result, so
        // the code can go on to reject().
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        const QString target = data.filePath("kbv_export.zip");
        // Answers the save dialog with a path in the test's data folder, which the label's text
        // and the file's content are compared with later.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{target}; });
        // Keeps the titles of message cards and accepts them. Accepting matters here, because the
        // export asks for consent through such cards.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("datenaustausch")->click();
            auto* page = qobject_cast<aw::AwSchnittstelleUI*>(dialog->built("datenaustausch"));
            if (check(page, "exchange page")) {
                QPushButton* start = nullptr;
                // Buttons and fields are looked up by their visible text, so a changed caption
                // shows up as a failed step in the list.
                for (auto* b : page->findChildren<QPushButton*>())
                    if (b->text() == "Export starten")
                        start = b;
                // value() returns null if there is no second combo box, so a changed layout is
                // reported by the "versions" check and does not crash the run.
                auto* versions = page->export_tab()->findChildren<QComboBox*>().value(1);
                // The start button is enabled after the page has received its information, so this
                // wait also guards the version list read next.
                if (check(start && QTest::qWaitFor([start] { return start->isEnabled(); }, 10000), "info")) {
                    check(versions && versions->itemText(0) == "1.1.0", "versions");
                    for (auto* r : page->findChildren<QRadioButton*>())
                        if (r->text() == "Bestimmte Patienten:")
                            r->setChecked(true);
                    for (auto* e : page->findChildren<QLineEdit*>())
                        if (e->placeholderText() == "Patientennummern, durch Komma getrennt")
                            e->setText("1001");
                    start->click();
                    // The label with the target path appears when the download has been written,
                    // so the wait covers both the export on the server and the saving.
                    check(QTest::qWaitFor([page, &target] {
                              for (auto* l : page->findChildren<QLabel*>())
                                  if (l->text() == "Gespeichert: " + target)
                                      return true;
                              return false;
                          }, 20000), "saved");
                }
            }
            // Closes the settings dialog on the paths that reach this point; entry->trigger()
            // below returns because of it.
            dialog->reject();
        });
        entry->trigger();
        // Both hooks capture local variables, so they are removed before the checks that can end
        // the slot early.
        dialogs::set_modal_hook({});
        dialogs::set_file_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, (QStringList{"Export", "Datenschutz"}));
        QFile zip(target);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        // Compares the saved file with the hash of the generated content of 3 × 1024 × 1024 + 512
        // = 3146240 bytes. A missing or altered byte on the way to disk would change the hash.
        QCOMPARE(QCryptographicHash::hash(zip.readAll(), QCryptographicHash::Sha256).toHex(),
                 test::generatedSha256(3 * 1024 * 1024 + 512));
        // The number typed as text in the field is expected in the request as a number within an
        // array.
        QCOMPARE(demo.requestsTo("POST", "/admin/aw/export").last().jsonObject().value("patnums").toArray(), QJsonArray{1001});
        login_as("arzt");
    }

    // As administrator, the tab "Import": the demo's export on the server is
    // checked, imported into the existing records (after the question), its
    // two reports saved, and the import undone.
    void settingsExchangeImportRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, asked, failures;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        QTemporaryDir folder;
        // Only a request for a folder is answered. Other file requests get an empty list, which
        // stands for a cancelled dialog.
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.mode == dialogs::FileRequest::Mode::Folder ? QStringList{folder.path()} : QStringList{};
        });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        // Consents to both questions of this road, the import into existing records and the
        // undoing. The titles are kept so that their order can be checked.
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.title;
            return QMessageBox::Yes;
        });
        // Polls up to 20 seconds for a label with exactly this text. The labels are looked up
        // again at each poll, because the page may create them late.
        const auto label_shown = [](QWidget* root, const QString& text) {
            return QTest::qWaitFor([root, text] {
                for (auto* l : root->findChildren<QLabel*>())
                    if (l->text() == text)
                        return true;
                return false;
            }, 20000);
        };
        // The return type is written out because the two returns, a button and nullptr, would not
        // deduce to the same type.
        const auto button = [](QWidget* root, const QString& text) -> QPushButton* {
            for (auto* b : root->findChildren<QPushButton*>())
                if (b->text() == text)
                    return b;
            return nullptr;
        };
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("datenaustausch")->click();
            auto* page = qobject_cast<aw::AwSchnittstelleUI*>(dialog->built("datenaustausch"));
            if (check(page, "exchange page")) {
                aw::_ImportTab* tab = page->import_tab();
                page->findChild<QTabWidget*>()->setCurrentWidget(tab);
                auto* sources = tab->findChildren<QComboBox*>().value(0);
                // The list of sources comes from the server, so the wait is for the expected entry
                // to be the selected one, and not for the box alone.
                if (check(sources && QTest::qWaitFor([sources] { return sources->currentData().toString() == "Praxis_Alt_AWS.zip"; }, 10000),
                          "sources")) {
                    // The three steps depend on each other: the source has to be taken over before
                    // it can be checked, and the check has to finish before the import button is
                    // tested. Hence a wait after each click.
                    button(tab, "Ausfuhr vom Server verwenden")->click();
                    check(label_shown(tab, "Quelle: Praxis_Alt_AWS.zip"), "source");
                    button(tab, "2. Prüfen")->click();
                    // Two rows in the plan show that the check has ended; the state of the import
                    // button is read after that.
                    check(QTest::qWaitFor([tab] { return tab->plan_table()->rowCount() == 2; }, 20000), "plan");
                    QPushButton* run = button(tab, "3. Importieren");
                    if (check(run->isEnabled(), "import allowed")) {
                        run->click();
                        check(label_shown(tab, "Report gespeichert in " + folder.path()), "report saved");
                    }
                    check(QTest::qWaitFor([tab] { return tab->history_table()->rowCount() == 1; }, 10000), "history");
                    // undo_selected() works on the selected row of the history, so the selection
                    // has to come first.
                    tab->history_table()->selectRow(0);
                    tab->undo_selected();
                    // The card with this title marks the end of the undoing. The dialog stays open
                    // until then, so the request is not cut off.
                    check(QTest::qWaitFor([&cards] { return cards.contains("Rückgängig"); }, 20000), "undone");
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        dialogs::set_file_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(asked, (QStringList{"Import in vorhandenen Datenbestand", "Import rückgängig machen"}));
        QCOMPARE(cards, (QStringList{"Import abgeschlossen", "Rückgängig"}));
        // entryList() sorts by name, so the PDF comes before the XML.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), (QStringList{"Report_imp-1.pdf", "Report_imp-1.xml"}));
        const QJsonObject run = demo.requestsTo("POST", "/admin/aw/import/imp-1/run").last().jsonObject();
        // The answer to the first question travels with the request, and the decision assigns
        // "Patient-1" of the export to the existing patient 1001.
        QCOMPARE(run.value("confirm_existing_data"), QJsonValue(true));
        QCOMPARE(run.value("decisions").toObject().value("Patient-1").toObject().value("patnum"), QJsonValue(1001));
        login_as("arzt");
    }

    // "&KI-Verschlagwortung" over the whole archive: the demo's run ends at
    // the first poll.
    void aiKeywordingRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&KI-Verschlagwortung"));
        QVERIFY(entry);
        QStringList failures;
        QString end_line;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<BatchAiDialog>();
            if (!check(dialog, "batch dialog"))
                return;
            // The start button is enabled once the statistics have arrived, so the text checked
            // next is the loaded one.
            if (check(QTest::qWaitFor([dialog] { return dialog->start_button()->isEnabled(); }, 10000), "statistics")) {
                check(dialog->stats_label()->text().contains("Dokumente"), "statistics text");
                dialog->start_button()->click();
                check(QTest::qWaitFor([dialog] { return dialog->progress_label()->text().startsWith("Abgeschlossen: "); },
                                      10000),
                      "finished");
                // Copied while the dialog still exists; the check on it runs after the dialog has
                // closed.
                end_line = dialog->progress_label()->text();
            }
            dialog->reject();
        });
        entry->trigger();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY2(end_line.endsWith(" Dateien, 0 Fehler"), qPrintable(end_line));
        const auto starts = demo.requestsTo("POST", "/ai/batch/start");
        // One start with the mode "missing" and without a patient number: the run covers the whole
        // archive and is not limited to a patient.
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.first().formValue("mode"), QString("missing"));
        QVERIFY(!starts.first().hasForm("patnum"));
    }

    // As administrator: "&Einstellungen" → "KI" shows the demo's choice and
    // saves another one.
    void settingsAiRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures;
        QString status;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            // The entry itself is checked before the click, so a missing menu item is listed as a
            // failure and the dialog is still closed.
            if (check(dialog->menu_button("ki"), "menu entry")) {
                dialog->menu_button("ki")->click();
                auto* page = qobject_cast<AiSettingsWidget*>(dialog->built("ki"));
                if (check(page, "ki page")
                    && check(QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000), "loaded")) {
                    check(page->choice()->currentData().toInt() == 2, "demo's two years");
                    status = page->status_label()->text();
                    // The choice is found by its stored value of years, so the order of the
                    // entries and their captions do not matter.
                    page->choice()->setCurrentIndex(page->choice()->findData(5));
                    page->save_button()->click();
                    check(QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000), "reloaded");
                    // Read after the page has been enabled again, which shows that the saved value
                    // came back from the server.
                    check(page->choice()->currentData().toInt() == 5, "five years after reload");
                    // Back to the demo's choice for the roads after this one.
                    page->choice()->setCurrentIndex(page->choice()->findData(2));
                    page->save_button()->click();
                    check(QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000), "restored");
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        // The user is changed back before the checks, so a failure in this slot does not leave the
        // administrator logged in for the next one.
        login_as("arzt");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY2(status.contains("KI-Guthaben: 18,50 € übrig."), qPrintable(status));
        // value(0) gives an empty string if no card was shown, so the comparison fails instead of
        // reading past the list.
        QCOMPARE(cards.value(0), QString("KI-Verschlagwortung: Gespeichert. Gilt für die ganze Praxis."));
        const auto puts = demo.requestsTo("PUT", "/ai/settings");
        // Two saves reached the demo, first five years and then the return to two. The first body
        // holds that single setting and nothing else.
        QCOMPARE(puts.size(), 2);
        QCOMPARE(puts.first().jsonObject(), (QJsonObject{{"auto_years", 5}}));
    }

    // A document of patient 1001: "An Patient senden (sicherer Link)", then
    // "Link senden"; the new link is listed as active.
    void shareLinkRoad()
    {
        const QString file = QStringLiteral("1001_20241105_laborbefund.pdf");
        viewer::open_document("Laborbefund", file, false);
        fileviewer::PdfViewer* viewer = nullptr;
        // The document opens in the background, so the wait is for its tab. An existing viewer
        // with other documents would not be enough.
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->index_of_file(file) >= 0,
                                 10000);
        fileviewer::DocumentTab* tab = viewer->document_tab(viewer->index_of_file(file));
        QStringList shown, failures, first_row;
        // The value -1 stands for "not read", which cannot be mistaken for an empty table with 0
        // rows.
        int rows_before = -1, rows_after = -1;
        QString target;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        // Prepared before the share button is clicked, because the click does not return until the
        // dialog has been closed.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<DocumentShareDialog>();
            if (!check(dialog, "share dialog"))
                return;
            if (check(QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000), "loaded")) {
                target = dialog->target_label()->text();
                rows_before = dialog->table()->rowCount();
                check(dialog->send_button()->isEnabled(), "can send");
                // Attached after the first list has loaded, so the signal waited for is the reload
                // that follows the sending.
                QSignalSpy listed(dialog, &DocumentShareDialog::listed);
                dialog->send_button()->click();
                check(listed.wait(10000), "listed again");
                rows_after = dialog->table()->rowCount();
                // Reads columns 0 to 3 of the first row. A cell without an item adds an empty
                // text, so the positions in `first_row` still match the columns.
                for (int c = 0; c < 4 && rows_after > 0; ++c)
                    first_row << (dialog->table()->item(0, c) ? dialog->table()->item(0, c)->text() : QString());
                // Column 4 holds a widget and no text; its presence shows that the new link can be
                // withdrawn.
                check(rows_after > 0 && dialog->table()->cellWidget(0, 4), "revoke button");
            }
            dialog->reject();
        });
        tab->button("share")->click();
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(target, QString("SMS an 0160 5551001 (aus der Akte)"));
        QCOMPARE(shown, QStringList{"Dokument an Patient senden: Link gesendet (SMS an 0160 5551001)."});
        QCOMPARE(rows_after, rows_before + 1);
        // The first two columns name the kind and the title of what was shared. Column 2 is left
        // out of the comparison, and column 3 is the state.
        QCOMPARE(first_row.mid(0, 2), (QStringList{"Dokument", "HbA1c leicht erhöht"}));
        QCOMPARE(first_row.value(3), QString("aktiv"));
        // The request carries the file, the patient number and a validity of 7 days, which is the
        // dialog's preset because the test does not change it.
        const QJsonObject sent = demo.requestsTo("POST", "/document-shares").last().jsonObject();
        QCOMPARE(sent.value("file").toString(), file);
        QCOMPARE(sent.value("patnum").toInteger(), 1001);
        QCOMPARE(sent.value("days").toInt(), 7);
        viewer->close();
    }

    // As administrator: "&Einstellungen" → "Import", a folder with two PDFs
    // of demo patients, "Als Documents (Binary in Datenbank)", no dump: the
    // log counts two imported and both show in those patients' lists.
    void settingsImportRoad()
    {
        login_as("admin");
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        const QString folder = data.filePath("altsystem");
        QVERIFY(QDir().mkpath(folder));
        // The number at the start of each name tells the patient the file belongs to: 1001 and
        // 1002 are in the demo, so both files can be assigned.
        for (const QString& name : {QStringLiteral("1001_Befund.pdf"), QStringLiteral("1002_Labor.pdf")}) {
            QFile pdf(folder + "/" + name);
            QVERIFY(pdf.open(QIODevice::WriteOnly));
            // A minimal PDF without pages is enough, as this road follows the import and does not
            // render the files.
            pdf.write("%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n");
        }
        QStringList cards, failures, questions, log;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& r) {
            return r.mode == dialogs::FileRequest::Mode::Folder ? QStringList{folder} : QStringList{};
        });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        msg::set_hook([&](const msg::Request& r) {
            questions << r.title;
            return QMessageBox::Yes;
        });
        QTimer::singleShot(0, this, [&] {
            auto* dialog = wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("import")->click();
            auto* page = qobject_cast<QuendalImportTool*>(dialog->built("import"));
            if (check(page, "import page")) {
                // More than one button may carry this caption. The right one is recognised by its
                // neighbour: the first line edit below the same parent has to be the folder field.
                for (auto* b : page->findChildren<QPushButton*>())
                    if (b->text() == "Durchsuchen" && b->parentWidget()->findChild<QLineEdit*>() == page->folder_field())
                        b->click();
                // The path comes from the file hook through the button, so this shows that the
                // click reached the intended field before the import starts.
                check(page->folder_field()->text() == folder, "folder chosen");
                page->documents_mode()->setChecked(true);
                page->start_button()->click();
                // The card at the end is the signal that the import has finished; the log is read
                // after it so that its closing counts are complete.
                check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 20000), "finished");
                log = page->log_view()->toPlainText().split('\n');
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        dialogs::set_file_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(questions, QStringList{"Import bestätigen"});
        QCOMPARE(cards, QStringList{"Import abgeschlossen: Import erfolgreich abgeschlossen!\n\nPDF-Dateien importiert: 2\n"
                                    "In Scan-Ordner kopiert: 2"});
        // The log was split into lines, so contains() asks for a whole line. "Importiert: 20"
        // would not pass for "Importiert: 2".
        QVERIFY2(log.contains("PDF-Dateien - Importiert: 2") && log.contains("PDF-Dateien - Fehler: 0"), qPrintable(log.join('\n')));
        // One request per file, which fits the two files put into the folder.
        QCOMPARE(demo.requestsTo("POST", "/documents/import/").size(), 2);
        login_as("arzt");

        // Each patient's document list shows the imported document.
        for (const QString& patnum : {QStringLiteral("1001"), QStringLiteral("1002")}) {
            window->open_patient(patnum);
            PatShow* patient = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
            // Goes through the window's tabs because it may hold more than one patient. Tabs whose
            // card, container or file table does not exist yet are skipped, and the wait below
            // tries again.
            const auto imported_row = [patient, patnum] {
                for (int i = 0; i < patient->tabs()->count(); ++i) {
                    PatientCard* card = patient->card(i);
                    PatientContainerTabUI* c = patient->container(i);
                    if (!card || card->patnum() != patnum || !c || !c->patwidget)
                        continue;
                    QTableWidget* t = c->patwidget->table();
                    // Cells may still be missing while the table fills, so the item is tested
                    // before its text is read from column 4.
                    for (int r = 0; r < t->rowCount(); ++r)
                        if (t->item(r, 4) && t->item(r, 4)->text() == QLatin1String("Import aus altem System"))
                            return true;
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(imported_row(), 10000);
        }
    }

    // "Dokument hochladen" without metadata: the status bar names the file
    // sent, not the server's raw answer. Late: the new inbox entry would
    // change what the inbox roads find.
    void uploadPageNamesTheFileSent()
    {
        auto* archive = window->findChild<ArchivTabUI*>();
        QVERIFY(archive);
        archive->show_upload_tab();
        UploadTabUI* upload = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((upload = window->findChild<UploadTabUI*>()) != nullptr, 5000);
        const QString path = data.filePath("Befund Upload.pdf");
        {
            // The block closes the file before the upload reads it.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {}));
        }
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        // Both spies are in place before the upload starts: one for the texts of the status bar,
        // one for its end.
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        QSignalSpy done(upload, &UploadTabUI::uploadFinished);
        // The metadata dialog runs its own loop: answered "Ohne Metadaten" from there.
        QTimer answer;
        // Runs every 20 ms and looks at the active modal window. As long as that is not the
        // metadata dialog, the cast gives null and nothing happens.
        connect(&answer, &QTimer::timeout, [] {
            if (auto* d = qobject_cast<UploadMetadataDialog*>(QApplication::activeModalWidget()))
                d->without_button()->click();
        });
        answer.start(20);
        upload->upload_paths({path});
        QVERIFY(done.wait(20000));
        // Stops answering once the upload has ended, so that a later dialog is not closed by this
        // timer.
        answer.stop();
        warn_on_messages();
        // The second argument of the signal tells whether the upload succeeded.
        QCOMPARE(done.first().at(1).toBool(), true);
        QCOMPARE(shown, QStringList{"\"Befund Upload.pdf\" wurde erfolgreich hochgeladen."});
        QStringList texts;
        bool named = false;
        // Goes through the recorded messages once, keeping their texts for the failure output and
        // noting whether one ends with the file's name. The leading " - " separates the message
        // from what the status bar puts before it.
        for (const auto& m : messages) {
            texts << m.first().toString();
            named = named || texts.last().endsWith(" - Dokument an Server gesendet: Befund Upload.pdf");
        }
        QVERIFY2(named, qPrintable(texts.join(" | ")));
        // A brace would be a sign of JSON from the server's answer in a text meant for the user.
        for (const QString& t : texts)
            QVERIFY2(!t.contains('{'), qPrintable(t));
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        // Being declared last, it runs after the other slots and covers the log of them together.
        // An error that left no trace in the windows is still found here, and the failure prints
        // the logged lines.
        QStringList errors = logged_errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // Created after the application object, because the widgets started through the fixture need
    // one.
    TestRoadArchive test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_archive.moc"
