// The client assembled as it runs, against the demo practice: the road of
// one request from the quick search to a document's first page, and a scan
// from the scan folder to the archive inbox.

#include "tests/app/road/road_fixture.h"
#include "archive/exchange/aw_schnittstelle_ui.h"
#include "archive/legacyimport/quendal_import_tool.h"
#include "archive/batchai/ai_settings_widget.h"
#include "archive/batchai/batch_ai_dialog.h"
#include "archive/share/document_share_dialog.h"
#include "app/wiring.h"
#include "communication/compose/email_compose_dialog.h"
#include "communication/mailsettings/mail_account_dialog.h"
#include "communication/mailsettings/mail_settings_ui.h"
#include "communication/mailtab/email_tab.h"
#include "communication/patientmail/patient_email_tab.h"
#include "tests/communication/mail/dovecot_fixture.h"
#include "tests/communication/mail/mail_fixtures.h"
#include "core/ui/desktop_opener.h"
#include <QTextBlock>
#include "communication/compose/patient_assign_dialog.h"
#include "communication/contacts/contact_dialog.h"
#include "communication/contacts/contacts_window.h"
#include "communication/compose/patient_assign_dialog.h"
#include "communication/fax/fax_send_dialog.h"
#include "communication/fax/fax_tab.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/intake/scanwatch.h"
#include "archive/intake/upload_tab.h"
#include "archive/scanner/fake_scanner_backend.h"
#include "archive/scanner/scan_dialog.h"
#include "archive/search/record_search_dialog.h"
#include "archive/viewer/pdfdocument.h"
#include "core/ui/dialogs.h"
#include "archive/inbox/archive_lists.h"
#include "archive/viewer/fileviewer.h"
#include "archive/viewer/fileviewer_pageview.h"
#include "archive/inbox/metadata_sidebar.h"
#include "core/clock.h"
#include "core/fileutil.h"
#include "core/session/config.h"
#include "core/shell/mainwindow.h"
#include "core/messages.h"
#include "core/process/logging.h"
#include "core/shell/patient_search.h"
#include "core/shell/side_panel.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/viewer_open.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/worker_keeper.h"
#include "forms/designer/briefpapier_designer.h"
#include "forms/letterhead/briefpapier.h"
#include "forms/letter/speech_tab.h"
#include "forms/letter/texteditor.h"
#include "forms/dictation/diktat_panel.h"
#include "forms/letterai/ki_panel.h"
#include "core/time/datetime.h"
#include "tests/support/audio_fixtures.h"
#include "tools/demo_server/demo_letterai.h"
#include <QCheckBox>
#include <QSpinBox>
#include "core/ui/dialogs.h"
#include "core/ui/dialogs.h"
#include "communication/send/email_send.h"
#include "communication/send/sms_send.h"
#include "forms/dialogs/field_dialog.h"
#include "forms/editor/form_editor.h"
#include "forms/assistant/ai_dialogs.h"
#include "forms/list/form_builder.h"
#include "forms/branding/branding_dialogs.h"
#include "forms/online/publish_form_dialog.h"
#include "forms/submissions/form_view_dialog.h"
#include "forms/submissions/submission_pages.h"
#include "patient/colortag/colortag.h"
#include "patient/export/exportpat.h"
#include "patient/homevisit/homevisit_check_tab.h"
#include "patient/travel/tropmed_tab.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "organisation/calendar/calendar_tab.h"
#include "organisation/calendar_settings/calendar_settings_page.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"
#include "organisation/calendar/elided_label.h"
#include "organisation/booking/appointment_dialog.h"
#include "organisation/absence/vacation_dialog.h"
#include "organisation/absence/team_absence_dialog.h"
#include "organisation/dashboard/dashboard_tab.h"
#include "organisation/tasks/task_tab.h"
#include "core/net/api_request.h"
#include "communication/fax/voicemail_dialog.h"
#include "patient/homevisit/homevisit_window.h"
#include "patient/homevisit/patient_homevisit_tab.h"
#include "patient/overview/bmp_scan_dialog.h"
#include "patient/overview/overview_box.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/timeline/timeline_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"
#include "patient/window/patient_files.h"
#include "patient/window/patshow.h"
#include "tests/support/fakeserver.h"
#include "communication/chat/chat_tab.h"
#include "archive/icd/icd_codes_widget.h"
#include "archive/followup/followup_widget.h"
#include "tools/demo_server/demo_chat.h"
#include "tools/demo_server/demodata.h"
#include "tools/demo_server/demo_update.h"
#include "administration/practice_pages/practice_pages.h"
#include "administration/settings/settings_dialog.h"
#include "administration/users/admin_tab.h"
#include "administration/permissions/permissions_page.h"
#include "administration/usergroups/usergroups_page.h"
#include "core/session/login_dialog.h"
#include "administration/accesslog/access_log_page.h"
#include "administration/backup/backup_page.h"
#include "administration/setup_wizard/setup_wizard.h"
#include "tools/demo_server/demo_backup.h"
#include "administration/colortags/color_tags_page.h"
#include "administration/healthcheck/health_check_page.h"
#include "administration/remote_access/remote_access_widget.h"
#include "administration/workstation/workstation_pages.h"
#include "core/startup/startup.h"
#include "tools/demo_server/demo_workstation.h"
#include "communication/chat/chat_templates.h"
#include "core/session/user_prefs.h"
#include "administration/update/update_check.h"
#include "administration/update/update_install.h"
#include "administration/update/update_platform.h"
#include "administration/update_ui/update_dialog.h"
#include "administration/update_ui/update_manager_page.h"
#include "tools/sign_bundle/bundle_signer.h"
#include "core/i18n/i18n.h"
#include "administration/bugreport/bug_report_dialog.h"
#include "core/process/crash.h"

#include "communication/fax/fax_settings_page.h"
#include "communication/online/online_reply_dialog.h"
#include "communication/online/reception_settings_page.h"
#include "communication/sms/sms_settings_page.h"
#include "communication/fax/voicemail_settings.h"
#include "tests/support/asound.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QGroupBox>
#include <QLineEdit>
#include <QDateEdit>
#include <QListWidget>
#include <QTimeEdit>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QMenuBar>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QStatusBar>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QTest>
#include <QCryptographicHash>
#include <QComboBox>
#include <QRadioButton>
#include <QJsonArray>

#include <memory>

using namespace quendal;
using quendal::test::FakeServer;

namespace {
using road::menu_action;
using road::top_level;
using road::warn_on_messages;
}  // namespace

class TestAppRoad : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { start(); }

    static const char* scanwatch_interval() { return road::scanwatch_interval(); }

    void cleanupTestCase() { stop(); }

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
        for (int i = 0; i < popup->list()->count(); ++i)
            if (hit_patnum(popup->list()->item(i)) == QLatin1String("1001"))
                hit = popup->list()->item(i);
        QVERIFY(hit);
        QTest::mouseClick(popup->list()->viewport(), Qt::LeftButton, {}, popup->list()->visualItemRect(hit).center());

        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget, 5000);
        QTableWidget* table = patient->container(0)->patwidget->table();
        QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() >= 2, 5000);
        int row = -1;
        for (int r = 0; r < table->rowCount(); ++r)
            if (patient->container(0)->patwidget->row_file(r) == QLatin1String("1001_20241105_laborbefund.pdf"))
                row = r;
        if (row < 0)
            row = 0;
        const QString file = patient->container(0)->patwidget->row_file(row);
        patient->container(0)->patwidget->cell_clicked(row, 0);

        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->tab_widget()->count(), 1, 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        QCOMPARE(tab->file(), file);
        QVERIFY(tab->view()->page_count() >= 2);
        // Every tool button shows its icon and says what it does.
        for (const char* name : {"save", "print", "mail", "fax", "share", "delete", "collapse"}) {
            QToolButton* b = tab->button(name);
            QVERIFY2(b, name);
            QVERIFY2(!b->icon().isNull(), name);
            QVERIFY2(!b->toolTip().isEmpty(), name);
        }
        QTRY_VERIFY_WITH_TIMEOUT(tab->view()->page_is_rendered(0), 5000);

        // A code typed by hand is looked up in the demo's catalogue and saved.
        auto* bar = qobject_cast<SidebarScrollArea*>(tab->sidebar());
        QVERIFY(bar);
        QLineEdit* icd_input = bar->icd_codes()->input();
        icd_input->setText("i10");
        QTest::keyClick(icd_input, Qt::Key_Return);
        QVERIFY(bar->icd_codes()->text().contains("I10"));
        QVERIFY(bar->save(false));
        const auto saved = demo.requestsTo("PATCH", "/patfile/" + file);
        QVERIFY(!saved.isEmpty());
        QJsonObject hand;
        for (const QJsonValue& v : saved.last().jsonObject().value("icd_codes").toArray())
            if (v.toObject().value("code") == QLatin1String("I10"))
                hand = v.toObject();
        QCOMPARE(hand.value("verified").toBool(), true);
        QCOMPARE(hand.value("begründung").toString(), QStringLiteral("Manuell eingegeben"));
        QVERIFY(!saved.last().jsonObject().contains("_manual"));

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
        QVERIFY(!bar->icd_codes()->text().contains("I10"));
        QTest::keyClicks(bar->icd_codes()->input(), "I10");
        QTest::keyClick(bar->icd_codes()->input(), Qt::Key_Return);
        QVERIFY(bar->icd_codes()->text().contains("I10"));

        followup::FollowupBox* box = bar->followup_box();
        QVERIFY(box && box->has_items());
        QList<QPushButton*> task = box->findChildren<QPushButton*>("followupTask");
        QVERIFY(!task.isEmpty());
        task.first()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!box->busy() && !box->message_line()->isHidden(), 5000);
        QCOMPARE(box->message_line()->text(), QStringLiteral("Aufgabe angelegt, Frist 05.02.2025."));

        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        bar->analyse_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 1, 10000);
        warn_on_messages();
        // Everything was filled, so nothing is replaced; the typed code stays.
        QVERIFY2(shown.first().startsWith("KI-Analyse: Keine Felder geändert."), qPrintable(shown.first()));
        QVERIFY(bar->icd_codes()->text().contains("I10"));
        QTRY_VERIFY_WITH_TIMEOUT(!box->busy(), 5000);

        QVERIFY(bar->save(false));
        const QJsonObject stored = servcon::get_jsondata("fileinfo", file).toObject();
        QJsonObject hand;
        for (const QJsonValue& v : stored.value("icd_codes").toArray())
            if (v.toObject().value("code") == QLatin1String("I10"))
                hand = v.toObject();
        QCOMPARE(hand.value("verified").toBool(), true);
        QCOMPARE(hand.value("begründung").toString(), QStringLiteral("Manuell eingegeben"));
        const QJsonObject followup = stored.value("followups").toArray().first().toObject();
        QVERIFY(followup.value("task_id").isDouble());

        viewer->close();
        patient->close();
    }

    void scanFolderToInbox()
    {
        const QString scan = data.filePath("scan");
        QVERIFY(QDir(scan).exists());
        // Build the archive tab so the inbox polls.
        QTabWidget* tabs = window->tab_widget();
        int archive = -1;
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kArchiv)
                archive = i;
        QVERIFY(archive >= 0);
        tabs->setCurrentIndex(archive);
        ScanTabUI* inbox = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((inbox = window->findChild<ScanTabUI*>()) != nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), 3, 5000);

        const QByteArray pdf = demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {});
        {
            QFile f(scan + QStringLiteral("/scan_0001.pdf"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdf);
        }
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), 4, 20000);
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
        const qsizetype half = letter.size() / 2;
        QMutex lock;
        QStringList lines;
        scanwatch::set_console_sink([&](const QString& line) {
            QMutexLocker l(&lock);
            lines << line;
        });
        const auto restore = qScopeGuard([] {
            scanwatch::set_console_sink(nullptr);
            set_interval_override(scanwatch::kRecheckDelay, scanwatch::RECHECK_DELAY_MS);
        });
        set_interval_override(scanwatch::kRecheckDelay, 100);
        const auto held = [&] {
            QMutexLocker l(&lock);
            return lines.count("[Scanwatch] Datei wird noch geschrieben: " + path);
        };
        const auto sent = [&] {
            QList<QByteArray> out;
            for (const test::RecordedRequest& r : demo.requestsTo("POST", "/patfiles"))
                if (const auto* part = r.part("files"); part && part->filename == QLatin1String("Arztbrief Schmidt.txt"))
                    out << part->data;
            return out;
        };

        QProcess writer; // cat, with the letter as its output
        const auto stop_writer = qScopeGuard([&] {
            writer.kill();
            writer.waitForFinished(5000);
        });
        writer.start("/bin/sh", {"-c", "exec cat > \"$1\"", "sh", path});
        QVERIFY(writer.waitForStarted(5000));
        writer.write(letter.left(half));
        QVERIFY(writer.waitForBytesWritten(5000));
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(path).size(), qint64(half), 5000);
        // The folder event's check and the watcher's own passes hold it.
        const int before = held();
        QTRY_VERIFY_WITH_TIMEOUT(held() >= before + 3, 20000);
        QVERIFY(sent().isEmpty());
        QVERIFY(QFile::exists(path));
        QCOMPARE(inbox->row_count(), rows);

        writer.write(letter.mid(half));
        writer.closeWriteChannel();
        QVERIFY(writer.waitForFinished(10000));
        QCOMPARE(writer.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), rows + 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(path), 5000);
        QCOMPARE(sent(), QList<QByteArray>{letter});
    }

    // Paper put into the auto-scan's feeder arrives in the inbox as one PDF.
    void autoScanToInbox()
    {
        ScanTabUI* inbox = window->findChild<ScanTabUI*>();
        QVERIFY(inbox);
        const int before = inbox->row_count();
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        QTRY_VERIFY_WITH_TIMEOUT(autoscanner->sessions("adf") >= 1, 10000); // the feeder is watched
        autoscanner->load_paper("adf", 2);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), before + 1, 20000);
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
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (qobject_cast<UploadMetadataDialog*>(d))
                return QDialog::Rejected;
            auto* dialog = qobject_cast<scan::ScanProgressDialog*>(d);
            if (!dialog)
                return d->exec();
            dialog->show();
            if (!QTest::qWaitFor([&] { return dialog->start_button()->isEnabled(); }, 15000))
                return -1;
            dialog->start_button()->click();
            counted_down = QTest::qWaitFor([&] { return dialog->countdown_label()->isVisible(); }, 30000);
            (void)QTest::qWaitFor([&] { return dialog->uploaded_count() == 1; }, 30000);
            uploaded = dialog->uploaded_count();
            dialog->finish_button()->click();
            return dialog->result();
        });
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
        QVERIFY(before >= 2);
        QTest::mouseClick(inbox->row_at(0), Qt::LeftButton, {}, QPoint(300, 30));
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() == 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        const QString first = tab->file();
        auto* bar = qobject_cast<SidebarScrollArea*>(tab->sidebar());
        QVERIFY(bar);
        bar->patient_field()->setText(QStringLiteral("1001"));
        bar->hide_popups();
        bar->save_next_button()->click();
        // The saved tab was the last one: its window closed and the next
        // document opened in a new one.
        auto next_file = [] {
            auto* v = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            if (!v || v->isHidden() || v->tab_widget()->count() != 1)
                return QString();
            auto* t = qobject_cast<fileviewer::DocumentTab*>(v->tab_widget()->widget(0));
            return t ? t->file() : QString();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!next_file().isEmpty() && next_file() != first, 10000);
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
            const auto line = [](const char* field, const QByteArray& content) {
                return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
            };
            // Written anew, as the practice software does: the folder is watched.
            QFile::remove(file);
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(line("8000", "6310") + line("3000", patnum) + line("3101", QString::fromUtf8(name).toLatin1())
                    + line("3102", prename));
        };
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* name = panel->findChild<QLabel*>("nameLine");
        QVERIFY(name);

        hand_over("1002", "Schmidt", "Klaus");
        QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("Klaus Schmidt (1002)"), 10000);
        show_tab(keys::tab::kPatient);
        PatientContainerTabUI* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (patient = qobject_cast<PatientContainerTabUI*>(window->tab_object(keys::tab::kPatient))) != nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(patient->patient().value("patnum").toVariant().toString(), QString("1002"), 10000);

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
        const auto shown = [&messages](const QString& text) {
            for (const auto& m : messages)
                if (m.first().toString().endsWith(text))
                    return true;
            return false;
        };
        const auto record = [] {
            const servcon::Outcome got = servcon::send_request("GET", "patientnum/1001");
            return got.response ? got.response->json().value_or(QJsonValue()).toObject() : QJsonObject();
        };
        // A rating from the master-data editor, which the hand-over keeps.
        QVERIFY(servcon::send_request("PATCH", "patient/1001", QJsonObject{{"rating", 2}}).ok());
        const int patches = demo.requestsTo("PATCH", "/patient/1001").size();

        hand_over("M\x81ller", "Habsburgerstra\xe1" "e 41", "2");
        QTRY_VERIFY_WITH_TIMEOUT(shown("Patient 1001: 1 Feld(er) aktualisiert (Straße)"), 10000);
        QCOMPARE(demo.requestsTo("PATCH", "/patient/1001").size(), patches + 1);
        QCOMPARE(demo.requestsTo("PATCH", "/patient/1001").last().jsonObject(),
                 (QJsonObject{{"rating", 2}, {"street", "Habsburgerstraße 41"}}));
        QCOMPARE(record().value("name").toString(), QString("Müller"));
        QCOMPARE(record().value("street").toString(), QString("Habsburgerstraße 41"));
        QCOMPARE(record().value("rating").toInt(), 2);

        // The same bytes declared as ISO 8859-1: "ü" would be a control character.
        hand_over("M\x81ller", "Habsburgerstra\xdf" "e 40", "3");
        QTRY_VERIFY_WITH_TIMEOUT(
            shown("Fehler beim Abgleich von Patient 1001: unlesbare Zeichen in der Übergabedatei (Nachname)"), 10000);
        QCOMPARE(demo.requestsTo("PATCH", "/patient/1001").size(), patches + 1);
        QCOMPARE(record().value("name").toString(), QString("Müller"));
        QCOMPARE(record().value("street").toString(), QString("Habsburgerstraße 41"));

        // UTF-8 from a system that declares ISO 8859-1 puts the street back.
        hand_over("Müller", "Habsburgerstraße 40", "3");
        QTRY_COMPARE_WITH_TIMEOUT(record().value("street").toString(), QString("Habsburgerstraße 40"), 10000);
        QCOMPARE(record().value("name").toString(), QString("Müller"));
    }

    // A message in the practice chat, with nobody else there, reaches the
    // demo's colleague, whose answer appears in the chat tab.
    void chatMessageAnswered()
    {
        if (!chat_listening)
            QSKIP("the chat port 1235 is taken on this machine");
        show_tab(keys::tab::kChat);
        chat::ChatTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<chat::ChatTabUI*>(window->tab_object(keys::tab::kChat))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->connection_active(), 10000);
        tab->input()->setText("Ist Herr Schmidt schon da?");
        tab->send_button()->click();
        const auto answered = [tab] {
            for (const chat::ChatFeedEntry& e : tab->dashboard_messages())
                if (e.username == demo::DemoChatServer::colleague() && e.message.contains("kümmere"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(answered(), 10000);
    }

    // The master-data editor stores a change on the demo server, and a
    // document gets a colour tag.
    void editorSavesAndColourTagSticks()
    {
        QWidget* w = Registry::instance().create(Host::Window, keys::window::kEditPatient, window,
                                                 {{keys::arg::kPatnum, "1002"}});
        auto* editor = qobject_cast<EditPatient*>(w);
        QVERIFY(editor);
        QSignalSpy saved(editor, &EditPatient::saved);
        auto* phone = qobject_cast<QLineEdit*>(editor->field("phone"));
        QVERIFY(phone);
        phone->setText("07661 999888");
        editor->save_button()->click();
        QTRY_COMPARE(saved.size(), 1);
        servcon::invalidate_cache();
        QCOMPARE(servcon::get_jsondata("patientnum", "1002").toObject().value("phone").toString(),
                 QString("07661 999888"));
        delete editor;

        ColorTagAssignButton tag("document", 4711);
        QSignalSpy changed(&tag, &ColorTagAssignButton::tags_changed);
        QMenu* menu = tag.build_menu();
        QVERIFY(menu);
        QAction* first = nullptr;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->isEnabled() && !first)
                first = a;
        QVERIFY(first);
        first->trigger();
        QTRY_COMPARE(changed.size(), 1);
        const auto tags = colortag::load_color_tags_for_items("document", {4711});
        QCOMPARE(tags.value(4711).size(), 1);
    }

    // A letter in "Diktieren" starts with the practice's letterhead; "PDF"
    // writes it into the scan folder, from where it reaches the inbox.
    void letterToInbox()
    {
        QTabWidget* tabs = window->tab_widget();
        int speech = -1, archive = -1;
        for (int i = 0; i < tabs->count(); ++i) {
            if (window->kind_at(i) == keys::tab::kSpeech)
                speech = i;
            if (window->kind_at(i) == keys::tab::kArchiv)
                archive = i;
        }
        QVERIFY(speech >= 0 && archive >= 0);
        tabs->setCurrentIndex(speech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        QTextEdit* editor = tab->textfield->editor;
        QVERIFY(editor->toPlainText().contains("Hausarztpraxis am Lindenhof"));
        QTest::keyClicks(editor->viewport(), "Befund: ohne Befund");
        QVERIFY(editor->toPlainText().contains("Befund: ohne Befund"));

        ScanTabUI* inbox = window->findChild<ScanTabUI*>();
        QVERIFY(inbox);
        const int before = inbox->row_count();
        tab->textfield->aktion("PDF")->trigger();
        QVERIFY(editor->toPlainText().isEmpty());
        tabs->setCurrentIndex(archive);
        QTRY_COMPARE_WITH_TIMEOUT(inbox->row_count(), before + 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QDir(data.filePath("scan")).entryList(QDir::Files).isEmpty(), 5000);
    }

    // The letter editor's AI letter for the Patient tab's patient, then an
    // audio file dictated into the same letter.
    void aiLetterAndDictationRoad()
    {
        QList<msg::Request> seen;
        msg::set_hook([&seen](const msg::Request& r) {
            seen << r;
            return QMessageBox::Ok;
        });
        QTabWidget* tabs = window->tab_widget();
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kPatient)
                tabs->setCurrentIndex(i);
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        Q_EMIT panel->patient_ready("1001", QJsonObject{{"patnum", "1001"}, {"name", "Müller"}, {"prename", "Anna"}});
        QTRY_VERIFY_WITH_TIMEOUT(window->get_current_patient() &&
                                     window->get_current_patient()->value("patnum").toVariant().toString() == "1001",
                                 10000);

        int speech = -1;
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kSpeech)
                speech = i;
        QVERIFY(speech >= 0);
        tabs->setCurrentIndex(speech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        TextEditorWidget* letter = tab->textfield;
        letter->aktion("KI Brief")->trigger();
        QVERIFY(letter->ki_panel->isVisible());
        letter->ki->patientendaten->setChecked(true);
        letter->ki->stichpunkte->setText("Belastungsdyspnoe, Bitte um Echokardiographie");
        letter->ki->generieren_knopf->click();
        QTRY_VERIFY_WITH_TIMEOUT(letter->ki->generieren_knopf->isEnabled(), 20000);
        const QDate today = dates::today();
        const QString dated = QString("Freiburg im Breisgau, den %1. %2 %3")
                                  .arg(today.day())
                                  .arg(dates::month_name(today.month()))
                                  .arg(today.year());
        const QString text = letter->editor->toPlainText();
        QVERIFY2(text.contains("Anna Müller, geb. 14.03.1958"), qPrintable(text));
        QVERIFY(text.contains(dated));
        QVERIFY(text.contains("Anlass: Belastungsdyspnoe, Bitte um Echokardiographie"));
        QVERIFY(text.contains("Dr. med. Thomas Berger"));
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].title, QString("KI Brief"));

        // An audio file through the demo's speech recognition.
        const QString wav = data.filePath("diktat_road.wav");
        std::vector<int16_t> spoken = test::sound::tone(2.0, 16000);
        test::sound::append(spoken, test::sound::silence(1.0, 16000));
        QVERIFY(test::sound::write_wav16(wav, spoken, 16000));
        dialogs::set_file_hook([wav](QWidget*, const dialogs::FileRequest&) { return QStringList{wav}; });
        letter->aktion("Diktieren")->trigger();
        QVERIFY(letter->diktat_panel->isVisible());
        letter->diktat->anhaengen->setChecked(true);
        letter->diktat->datei_knopf->click();
        QTRY_VERIFY_WITH_TIMEOUT(letter->diktat->datei_knopf->isEnabled(), 20000);
        QVERIFY(letter->editor->toPlainText().endsWith(demo::demoTranscript() + " "));
        dialogs::set_file_hook({});
        QCOMPARE(seen.size(), 1);
        letter->aktion("Diktieren")->trigger();
        letter->aktion("KI Brief")->trigger();
        warn_on_messages();
    }

    // "Briefpapier-Designer" from the letter editor: a template saved by a
    // user who may not change the practice letterhead lands on this computer
    // only; the letter starts anew with the letterhead and prints its footer.
    void letterheadDesignerRoad()
    {
        show_tab(keys::tab::kSpeech);
        SpeechTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<SpeechTabUI*>(window->tab_object(keys::tab::kSpeech))) != nullptr,
                                 5000);
        QList<msg::Request> shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        QString template_footer;
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            auto* designer = qobject_cast<BriefpapierDesignerDialog*>(d);
            if (!designer)
                return QDialog::Rejected;
            QListWidget* list = designer->vorlagen_liste;
            for (int i = 0; i < list->count(); ++i)
                if (list->item(i)->data(Qt::AccessibleTextRole).toString() == "Zweispaltig, Logo links")
                    list->setCurrentRow(i);
            designer->vorlage_uebernehmen();
            template_footer = designer->editor(1)->toPlainText().trimmed();
            designer->speichern();
            return designer->result();
        });
        tab->textfield->aktion("Briefpapier-Designer")->trigger();
        dialogs::set_modal_hook({});
        warn_on_messages();

        QVERIFY(!template_footer.isEmpty());
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.at(0).title, QString("Gespeichert"));
        QVERIFY2(shown.at(0).text.contains("nur auf diesem Rechner"), qPrintable(shown.at(0).text));
        QCOMPARE(shown.at(1).title, QString("Briefkopf aktualisieren"));
        // the template is kept on this computer
        QFile local(briefpapier::lokale_datei());
        QVERIFY(local.open(QIODevice::ReadOnly));
        const QJsonObject stored = QJsonDocument::fromJson(local.readAll()).object();
        QVERIFY(!stored.value("footer_html").toString().isEmpty());

        QTextEdit* editor = tab->textfield->editor;
        QVERIFY2(editor->toPlainText().trimmed().startsWith("Hausarztpraxis am Lindenhof"),
                 qPrintable(editor->toPlainText()));

        // "PDF": the uploaded letter carries the footer of the letterhead in use
        const QJsonObject in_use = briefpapier::laden();
        QTextDocument footer;
        footer.setHtml(in_use.value("footer_html").toString());
        QString footer_line;
        for (const QString& line : footer.toPlainText().split('\n'))
            if (footer_line.isEmpty() && !line.trimmed().isEmpty())
                footer_line = line.trimmed();
        QVERIFY(!footer_line.isEmpty());
        auto uploads = [this] {
            QList<test::RecordedRequest> out;
            for (const auto& r : demo.requests())
                if (r.part("files"))
                    out << r;
            return out;
        };
        const int before = uploads().size();
        tab->textfield->aktion("PDF")->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(uploads().size() > before, 20000);
        QTemporaryDir tmp;
        const QString pdf = tmp.filePath("brief.pdf");
        QFile out(pdf);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(uploads().last().part("files")->data);
        out.close();
        QProcess text;
        text.start("pdftotext", {pdf, "-"});
        QVERIFY(text.waitForFinished(30000));
        const QString all = QString::fromUtf8(text.readAllStandardOutput()).simplified();
        QVERIFY2(all.contains(footer_line.simplified()), qPrintable(all));
        QTRY_VERIFY_WITH_TIMEOUT(QDir(data.filePath("scan")).entryList(QDir::Files).isEmpty(), 5000);
    }

    // A demo patient's record card lists its entries and takes a new one;
    // the timeline lists documents and entries, and a double click opens a
    // document in the viewer.
    void recordCardAndTimeline()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        const auto press = [container](const QString& text) {
            for (QPushButton* b : container->page_buttons())
                if (b->text() == text) {
                    b->click();
                    return true;
                }
            return false;
        };
        QVERIFY(press("Akte"));
        QCOMPARE(container->current_page(), int(PatientContainerTabUI::Record));
        auto* record = qobject_cast<PatientRecordTabUI*>(container->page(PatientContainerTabUI::Record));
        QVERIFY(record);
        QTRY_COMPARE_WITH_TIMEOUT(record->cards().size(), 3, 5000);
        QCOMPARE(record->cards()[0]->findChild<QLabel*>("author")->text(), QString("Julia Schneider"));

        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<NewEntryDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->editor()->setPlainText("Blutdruck heute 128/82.");
            return int(QDialog::Accepted);
        });
        record->new_button()->click();
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QCOMPARE(shown, QStringList{"Eintrag wurde gespeichert."});
        QCOMPARE(record->cards().size(), 4);

        QVERIFY(press("Verlauf"));
        auto* timeline = qobject_cast<PatientTimelineTabUI*>(container->page(PatientContainerTabUI::Timeline));
        QVERIFY(timeline);
        // The documents (the inbox filing above may have added one), four
        // entries, two notes.
        QTRY_VERIFY_WITH_TIMEOUT(timeline->table()->rowCount() >= 9, 5000);
        int row = -1;
        QStringList kinds;
        for (int r = 0; r < timeline->table()->rowCount(); ++r) {
            kinds << timeline->table()->item(r, 1)->text();
            if (timeline->row_item(r).value("ref").toObject().value("file").toString()
                == QLatin1String("1001_20241212_arztbrief_kardiologie.pdf"))
                row = r;
        }
        QVERIFY(kinds.count("Dokument") >= 3);
        QCOMPARE(kinds.count("Karteieintrag"), 4);
        QCOMPARE(kinds.count("Notiz"), 2);
        QVERIFY(row >= 0);
        QTableWidgetItem* cell = timeline->table()->item(row, 2);
        timeline->table()->scrollToItem(cell);
        QSignalSpy doubled(timeline->table(), &QTableWidget::cellDoubleClicked);
        // A press first: the view opens only what the press of the double click hit.
        const QPoint at = timeline->table()->visualItemRect(cell).center();
        QTest::mouseClick(timeline->table()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(timeline->table()->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(doubled.size(), 1);
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->currentWidget());
        QVERIFY(tab);
        QCOMPARE(tab->file(), QString("1001_20241212_arztbrief_kardiologie.pdf"));
        viewer->close();
        patient->close();
    }

    // "Erinnerungen" on a demo patient: a new reminder is shown as planned.
    void reminderRoad()
    {
        window->open_patient("1002");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Erinnerungen"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<PatientReminderTabUI*>(container->page(PatientContainerTabUI::Reminders));
        QVERIFY(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->new_button()->isEnabled(), 5000);
        const int before = page->table()->rowCount();
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<ReminderDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->title_box()->setCurrentText("Laborkontrolle");
            dialog->accept();
            return dialog->result();
        });
        page->new_button()->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(page->table()->rowCount(), before + 1);
        QCOMPARE(page->table()->item(before, 1)->text(), QString("Laborkontrolle"));
        QCOMPARE(page->table()->item(before, 3)->text(), QString("geplant"));
        patient->close();
    }

    // "Impfpass" on a demo patient lists the demo's vaccinations; a PNG added
    // with "Fotos/Scans hinzufügen …" waits for its evaluation, then brings
    // its entries.
    void vaccinationRoad()
    {
        set_interval_override("vaccination.POLL", 100);
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Impfpass"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<PatientVaccinationTabUI*>(container->page(PatientContainerTabUI::Vaccinations));
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->vaccination_table()->rowCount(), 3, 5000);
        QCOMPARE(page->vaccination_table()->item(0, 1)->text(), QString("Boostrix"));
        QVERIFY(!page->suggestion_cards().isEmpty());

        QImage photo(120, 80, QImage::Format_RGB32);
        photo.fill(Qt::white);
        const QString png = data.filePath("impfpass-seite-2.png");
        QVERIFY(photo.save(png));
        dialogs::set_file_hook([png](QWidget*, const dialogs::FileRequest&) { return QStringList{png}; });
        QPushButton* add = nullptr;
        for (QPushButton* b : page->findChildren<QPushButton*>())
            if (b->text() == QString("Fotos/Scans hinzufügen …"))
                add = b;
        QVERIFY(add);
        add->click();
        dialogs::set_file_hook(nullptr);
        QTableWidget* scans = page->scan_table();
        QCOMPARE(scans->rowCount(), 2);
        QCOMPARE(scans->item(1, 2)->text(), QString("wartet auf Auswertung"));
        QVERIFY(page->status_label()->text().contains("1 Bild in Auswertung …"));
        QTRY_COMPARE_WITH_TIMEOUT(scans->item(1, 2)->text(), QString("ausgewertet"), 10000);
        QCOMPARE(page->vaccination_table()->rowCount(), 4);
        QCOMPARE(page->vaccination_table()->item(3, 1)->text(), QString("Comirnaty"));
        QVERIFY(!page->poll_running());
        // The photo was filed as a document "Impfpass"; it opens in the viewer.
        scans->selectRow(1);
        page->scan_image_button()->click();
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->currentWidget());
        QVERIFY(tab);
        QVERIFY2(tab->file().startsWith("1001_") && tab->file().contains("_impfpass_"), qPrintable(tab->file()));
        viewer->close();
        patient->close();
    }

    // A demo patient's card lists the diagnoses gathered from the documents;
    // a click on an entry and on its source opens that document in the viewer.
    void cardDiagnosesOpenTheirSource()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        ProblemListBox* problems = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((problems = patient->findChild<ProblemListBox*>()) != nullptr, 5000);
        QVERIFY(patient->findChild<MedicationBox*>());
        QTRY_VERIFY_WITH_TIMEOUT(!problems->overview().value("chronic").toArray().isEmpty(), 10000);
        QWidget* entry = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            for (QWidget* w : problems->body()->findChildren<QWidget*>("overviewEntry"))
                if (w->parent() && w->findChild<QLabel*>()->text().contains("Arterielle Hypertonie"))
                    entry = w;
            return entry != nullptr;
        }(), 5000);
        QVERIFY(entry->findChild<QLabel*>()->text().contains("I10.90"));
        QTest::mouseClick(entry, Qt::LeftButton);
        QMenu* menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((menu = problems->findChild<QMenu*>("sourcesMenu")) != nullptr, 5000);
        QAction* source = menu->actions().value(2);
        QVERIFY(source);
        QVERIFY(source->text().startsWith("12.12.2024  Arztbrief"));
        source->trigger();
        menu->close();
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->currentWidget());
        QVERIFY(tab);
        QCOMPARE(tab->file(), QString("1001_20241212_arztbrief_kardiologie.pdf"));
        viewer->close();
        patient->close();
    }

    // "&Dokumente durchsuchen": "Diabetes" through every page of the demo
    // archive, the status counts the hits, a double click opens the document
    // in the viewer. From the patient window's tools menu, "Fragen" answers
    // with sources, and a source opens through the document list.
    void recordSearchRoad()
    {
        const auto double_click = [](QListWidget* list, QListWidgetItem* item) {
            list->scrollToItem(item);
            const QPoint at = list->visualItemRect(item).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
        };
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
        QSignalSpy answered(search, &RecordSearchDialog::search_answered);
        search->search_button()->click();
        QVERIFY(answered.wait(10000));
        QVERIFY(search->more_button()->isVisible()); // the demo reads ten documents per call
        while (search->more_button()->isVisible()) {
            search->more_button()->click();
            QVERIFY(answered.wait(10000));
        }
        QListWidget* list = search->hit_list();
        QVERIFY(list->count() >= 2);
        const QString status = search->status_line()->text();
        QVERIFY2(status.startsWith(QString::number(list->count()) + " Treffer in ") && status.endsWith(" Dokumenten."),
                 qPrintable(status));
        QListWidgetItem* lab = nullptr;
        for (int i = 0; i < list->count(); ++i)
            if (RecordSearchDialog::item_record(list->item(i)).value("file") == QLatin1String("1001_20241105_laborbefund.pdf"))
                lab = list->item(i);
        QVERIFY(lab);
        QCOMPARE(lab->toolTip(), QString("Doppelklick öffnet das Dokument"));
        double_click(list, lab);
        QTRY_COMPARE_WITH_TIMEOUT(viewer_file(), QString("1001_20241105_laborbefund.pdf"), 10000);
        config::pdfdlg()->close();
        search->close();

        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QTRY_COMPARE_WITH_TIMEOUT(container->patnum(), QString("1001"), 5000);
        QAction* tool = nullptr;
        for (QAction* a : container->build_tools_menu()->actions())
            if (a->text() == QString("Akte durchsuchen …"))
                tool = a;
        QVERIFY(tool);
        tool->trigger();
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
        QVERIFY(record->ask_heading()->text().startsWith("Quellen (1 in der Antwort genannt"));
        QListWidget* sources = record->ask_sources();
        QVERIFY(sources->count() >= 2);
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

    // The card's medication box reads a scanned plan ("BMP"): the plan's
    // substances show at once, the plan is a source that can be removed again.
    void cardMedicationPlanScan()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        MedicationBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = patient->findChild<MedicationBox*>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(box->overview().contains("current"), 10000);
        const QString plan = "<MP v=\"026\" U=\"R1\" l=\"de-DE\"><P g=\"Anna\" f=\"Roadtest\"/><S><M><W w=\"Bisoprolol\" "
                             "s=\"2,5 mg\"/></M></S></MP>";
        dialogs::set_modal_hook([&plan](QDialog* d) {
            auto* scan = qobject_cast<BmpScanDialog*>(d);
            if (!scan)
                return int(QDialog::Rejected);
            scan->text_field()->setPlainText(plan);
            scan->submit();
            return scan->result();
        });
        QToolButton* bmp = box->findChild<QToolButton*>("bmpButton");
        QVERIFY(bmp);
        bmp->click();
        dialogs::set_modal_hook(nullptr);
        QJsonObject entry;
        for (const QJsonValue& v : box->overview().value("current").toArray())
            if (v.toObject().value("name").toString() == "Bisoprolol")
                entry = v.toObject();
        QVERIFY(!entry.isEmpty());
        QVERIFY(box->status_label()->text().startsWith("Stand: Medikationsplan (BMP) vom "));

        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        QMenu* menu = box->sources_menu(entry);
        menu->actions().last()->trigger();
        menu->close();
        warn_on_messages();
        for (const QJsonValue& v : box->overview().value("current").toArray())
            QVERIFY(v.toObject().value("name").toString() != "Bisoprolol");
        int removals = 0;
        for (const auto& r : demo.requests())
            removals += r.method == "DELETE" && r.path.startsWith("/patients/1001/medications/bmp/");
        QCOMPARE(removals, 1);
        patient->close();
    }

    // "Neuer Hausbesuch", "Freie Zeit …": the calendar's free-slot dialog
    // lists the demo's home-visit windows; the first slot goes into the visit.
    void freeSlotRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.hausbesuch");
        QVERIFY(button);
        button->click();
        HomeVisitWindow* list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = top_level<HomeVisitWindow>()) != nullptr, 5000);
        QVariantList taken;
        QDate date;
        QTime time;
        bool enabled = false;
        QStringList rows;
        dialogs::set_modal_hook([&](QDialog* d) {
            if (auto* slots_dialog = qobject_cast<calendar::FreeSlotDialog*>(d)) {
                for (int i = 0; i < slots_dialog->slot_list()->count(); ++i)
                    rows << slots_dialog->slot_list()->item(i)->text();
                slots_dialog->take_button()->click();
                taken = slots_dialog->property("result_slot").toList();
                return slots_dialog->result();
            }
            auto* dialog = qobject_cast<HomeVisitDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            enabled = dialog->free_slot_button()->isEnabled();
            dialog->free_slot_button()->click();
            date = dialog->date_field()->date();
            time = dialog->time_field()->time();
            return int(QDialog::Rejected);
        });
        list->findChild<QPushButton*>("newVisitButton")->click();
        dialogs::set_modal_hook(nullptr);
        QVERIFY(enabled);
        QVERIFY2(rows.size() >= 2, qPrintable(rows.join('|')));
        QVERIFY2(rows.at(1).startsWith("    12:"), qPrintable(rows.at(1)));
        QCOMPARE(taken.size(), 3);
        QCOMPARE(date, taken.at(0).toDateTime().date());
        QCOMPARE(time, taken.at(0).toDateTime().time());
        list->close();
    }

    // Toolbar "Hausbesuche", "Neuer Hausbesuch" for patient 1001 with the ToDo
    // "Rezept": the visit is in today's list, the reception's task at the
    // server, the visit in the archive's check list and on the patient's page.
    void homeVisitRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.hausbesuch");
        QVERIFY(button);
        button->click();
        HomeVisitWindow* list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = top_level<HomeVisitWindow>()) != nullptr, 5000);
        const int before = list->table()->rowCount();
        QString plan;
        dialogs::set_modal_hook([&plan](QDialog* d) {
            auto* dialog = qobject_cast<HomeVisitDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->search_field()->setText("1001");
            dialog->reason_field()->setPlainText("Blutdruck nach Medikamentenwechsel");
            dialog->todo_choice()->setCurrentIndex(dialog->todo_choice()->findData("Rezept"));
            dialog->details_field()->setText("Ramipril 5 mg N3");
            dialog->update_plan();
            plan = dialog->plan_line()->text();
            dialog->save_button()->click();
            return dialog->result();
        });
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        list->findChild<QPushButton*>("newVisitButton")->click();
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QCOMPARE(shown, QStringList{"Hausbesuch wurde erfolgreich erstellt."});
        QVERIFY2(plan.isEmpty() || plan.contains("12:00–14:00"), qPrintable(plan));
        QCOMPARE(list->table()->rowCount(), before + 1);
        bool listed = false;
        for (const QJsonObject& v : list->shown())
            listed = listed || (v.value("patient_number").toString() == "1001" && v.value("todo_status").toString() == "Rezept");
        QVERIFY(listed);
        int tasks = 0;
        for (const auto& r : demo.requests())
            if (r.method == "POST" && r.path.endsWith("/todo-task")) {
                ++tasks;
                QCOMPARE(r.json.object(), (QJsonObject{{"todo_status", "Rezept"}, {"details", "Ramipril 5 mg N3"}}));
            }
        QCOMPARE(tasks, 1);
        list->close();

        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Hausbesuche"))
                b->click();
        auto* page = qobject_cast<PatientHomeVisitTabUI*>(container->page(PatientContainerTabUI::HomeVisits));
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->row_count(), 1, 5000);
        QCOMPARE(page->row_at(0)->findChild<QLabel*>("todoBadge")->text(), QString("Rezept"));
        patient->close();
    }

    // The archive's "Hausbesuche" lists the demo visit awaiting a check until
    // "✓ Geprüft"; the patient's page "Hausbesuche" lists the patient's visits.
    void homeVisitCheckAndPatientPage()
    {
        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_homevisit_tab();
        HomeVisitCheckTabUI* check = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((check = window->findChild<HomeVisitCheckTabUI*>()) != nullptr, 5000);
        // The demo's visit awaiting a check, and the one the road above created.
        const auto row_of = [check](const QString& patient) -> QWidget* {
            for (int i = 0; i < check->row_count(); ++i)
                if (check->row_at(i)->findChild<QLabel*>("visitPatient")->text().startsWith(patient))
                    return check->row_at(i);
            return nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(row_of("Elisabeth Becker (1005)") != nullptr, 5000);
        // The visit the road above created may reach the list a read later.
        QTRY_COMPARE_WITH_TIMEOUT(check->row_count(), check->last_count(), 10000);
        const int before = check->row_count();
        QWidget* row = row_of("Elisabeth Becker (1005)");
        QCOMPARE(row->findChild<QLabel*>("todoBadge")->text(), QString("Rezept"));
        row->findChild<QPushButton*>("checkButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(check->row_count(), before - 1, 5000);
        QCOMPARE(check->last_count(), before - 1);
        QVERIFY(!row_of("Elisabeth Becker"));
        if (QWidget* created = row_of("Anna Müller (1001)")) {
            created->findChild<QPushButton*>("checkButton")->click();
            QTRY_COMPARE_WITH_TIMEOUT(check->row_count(), before - 2, 5000);
        }

        window->open_patient("1002");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Hausbesuche"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<PatientHomeVisitTabUI*>(container->page(PatientContainerTabUI::HomeVisits));
        QVERIFY(page);
        QTRY_COMPARE_WITH_TIMEOUT(page->row_count(), 2, 5000);
        QCOMPARE(page->info_label()->text(), QString("2 Hausbesuch(e) gefunden"));
        patient->close();
    }

    // The forms window from the toolbar: sections by category, a new form
    // from the menu with a palette field, saved to the server; edited again
    // from its card; closing hides the window.
    void formsWindowRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = top_level<forms::FormularTab>()) != nullptr, 5000);
        forms::FormBuilder* list = tab->builder();
        QTRY_COMPARE_WITH_TIMEOUT(list->cards().size(), 4, 5000);
        QStringList headers;
        for (QPushButton* h : list->findChildren<QPushButton*>("section_header"))
            headers << h->text();
        QCOMPARE(headers, (QStringList{"▼ Anamnese", "▼ Einwilligungen", "▼ Unkategorisiert"}));

        QAction* create = nullptr;
        for (QAction* a : window->findChildren<QAction*>())
            if (a->text() == "&Formular erstellen")
                create = a;
        QVERIFY(create);
        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        create->trigger();
        QCOMPARE(opened.size(), 1);
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        QVERIFY(editor->use_server());
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::FormFieldDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->findChild<QLineEdit*>("label_input")->setText("Wie heißen Sie?");
            dialog->findChild<QPushButton*>("accept_button")->click();
            return dialog->result();
        });
        editor->findChild<QPushButton*>("palette_text")->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(editor->current_form().value("fields").toArray().size(), 1);
        editor->title_input->setText("Aufnahmebogen Road");
        editor->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(editor));
        QApplication::setActiveWindow(editor); // offscreen hands activation back to the list window
        editor->title_input->setFocus();
        QTest::keySequence(editor->title_input, QKeySequence(QKeySequence::Save));
        QTRY_COMPARE_WITH_TIMEOUT(demo.requestsTo("POST", "/forms/").size(), 1, 5000);
        QVERIFY(!editor->is_modified());
        QTRY_COMPARE_WITH_TIMEOUT(list->cards().size(), 5, 5000);
        editor->close();

        QWidget* card = nullptr;
        for (QWidget* c : list->cards())
            if (c->property("form_title").toString() == "Aufnahmebogen Road")
                card = c;
        QVERIFY(card);
        card->findChild<QToolButton*>("edit_form")->click();
        QCOMPARE(opened.size(), 2);
        auto* again = qobject_cast<forms::FormEditorWindow*>(opened.at(1).at(0).value<QWidget*>());
        QCOMPARE(again->form_id(), QJsonValue(100)); // the demo numbers new forms from 100
        again->description_input->setPlainText("Für neue Patientinnen und Patienten");
        QVERIFY(again->save_form());
        QCOMPARE(demo.requestsTo("PATCH", "/forms/" + json_text(again->form_id())).size(), 1);
        again->close();

        // 🌐 on the card: a link for the form, straight to the clipboard.
        QGuiApplication::clipboard()->clear();
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::PublishFormDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->findChild<QPushButton*>("general_link")->click();
            dialog->findChild<QPushButton*>("generate_link")->click();
            return int(QDialog::Accepted);
        });
        card->findChild<QToolButton*>("publish_form")->click();
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QCOMPARE(shown, QStringList{"Erfolg"});
        QCOMPARE(demo.requestsTo("POST", "/forms/tokens").size(), 1);
        QVERIFY2(QGuiApplication::clipboard()->text().contains("/form/100?token="),
                 qPrintable(QGuiApplication::clipboard()->text()));

        tab->close();
        QVERIFY(!tab->isVisible());
        button->click();
        QTRY_VERIFY(tab->isVisible());
        QCOMPARE(top_level<forms::FormularTab>(), tab);
        tab->hide();
    }

    // As administrator: "⚙" in the form list, a main colour, "Speichern";
    // the demo server keeps the look and a new form's head is drawn in it.
    // Travel medicine: the hand-over patient reaches "Reise", the record fills
    // the health fields, a country is added and evaluated, the PDF opens in
    // the viewer, and the saved consultation is approved under "Protokolle".
    // Toolbar "Adressbuch": the demo's contacts, the search "Kardio", a
    // changed phone number saved and shown in the details.
    void addressBookRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.contacts");
        QVERIFY(button);
        button->click();
        Contacts* book = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((book = top_level<Contacts>()) != nullptr, 5000);
        QVERIFY2(book->list()->count() >= 2, qPrintable(QString::number(book->list()->count())));
        QVERIFY(!book->detail("name_line")->text().isEmpty());
        book->search_field()->setText("Kardio");
        QCOMPARE(book->list()->count(), 1);
        book->list()->setCurrentRow(0);
        Q_EMIT book->list()->itemClicked(book->list()->item(0));
        QCOMPARE(book->detail("name_line")->text(), QString("Dr. med. Claudia Albrecht"));
        bool saved = false;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* dialog = qobject_cast<ContactDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            qobject_cast<QLineEdit*>(dialog->field("phone"))->setText("0761 5559999");
            connect(dialog, &ContactDialog::saved, [&saved] { saved = true; });
            dialog->save_button()->click();
            // The save runs on a worker; the dialog closes itself after it.
            QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000);
            return dialog->result();
        });
        book->edit_button()->click();
        dialogs::set_modal_hook(nullptr);
        QVERIFY(saved);
        QCOMPARE(book->list()->count(), 1);
        book->list()->setCurrentRow(0);
        Q_EMIT book->list()->itemClicked(book->list()->item(0));
        QCOMPARE(book->detail("phone")->text(), QString("0761 5559999"));
        book->close();
        delete book;
    }

    void travelRoad()
    {
        msg::set_hook([](const msg::Request& r) {
            if (r.title == QStringLiteral("Reiseberatung"))
                return QMessageBox::Open;
            if (r.kind == msg::Kind::Question)
                return QMessageBox::Yes;
            qWarning() << "message" << r.title << r.text;
            return QMessageBox::Ok;
        });
        show_tab(keys::tab::kTropmed);
        TropmedTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<TropmedTabUI*>(window->tab_object(keys::tab::kTropmed))) != nullptr, 5000);
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        Q_EMIT panel->patient_ready("1001", QJsonObject{{"patnum", "1001"}, {"name", "Müller"}, {"prename", "Anna"}});
        QTRY_VERIFY_WITH_TIMEOUT(tab->patient_line->text().contains("Müller"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->health_chronic->text().isEmpty(), 10000);

        tab->country_edit->setText("Ken");
        QTRY_VERIFY_WITH_TIMEOUT(tab->country_results->count() >= 1 &&
                                     tab->country_results->item(0)->text() == QStringLiteral("Kenia (KE)"), 5000);
        Q_EMIT tab->country_results->itemClicked(tab->country_results->item(0));
        tab->add_destination->click();
        QCOMPARE(tab->destinations().size(), 1);

        tab->evaluate_button->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->eval_status->text(), QString("Auswertung abgeschlossen."), 10000);
        QVERIFY(!tab->findChildren<QGroupBox*>("travel_card").isEmpty());

        tab->pdf_button->click();
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tab->eval_status->text(), QString("PDF erstellt und geöffnet."), 5000);
        viewer->close();

        tab->save_button->click();
        tab->inner_tabs->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(tab->protocol_table->rowCount() >= 1, 5000);
        QCOMPARE(tab->protocol_table->item(0, 4)->text(), QString("KI-Entwurf"));
        QPushButton* approve = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first();
        QVERIFY(approve->isEnabled());
        approve->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->protocol_table->item(0, 4)->text(), QString("Freigegeben"), 5000);
        msg::set_hook([](const msg::Request& r) {
            qWarning() << "message" << r.title << r.text;
            return QMessageBox::Ok;
        });
    }

    void praxisLookRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = top_level<forms::FormularTab>()) != nullptr, 5000);
        forms::FormBuilder* list = tab->builder();
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::PraxisBrandingDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->primary_field()->input()->clear();
            QTest::keyClicks(dialog->primary_field()->input(), "aa3366");
            dialog->findChild<QPushButton*>("save_button")->click();
            return dialog->result();
        });
        list->findChild<QToolButton*>("praxis_look")->click();
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QCOMPARE(shown, QStringList{"Gespeichert"});
        const QJsonObject held = servcon::get_jsondata("forms/branding", QString()).toObject();
        QCOMPARE(held.value("primary_color").toString(), QString("#aa3366"));
        QCOMPARE(held.value("secondary_color").toString(), QString("#14532d"));

        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        list->create_new_form();
        QCOMPARE(opened.size(), 1);
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* head = editor->findChild<QFrame*>("sheet_head");
        QVERIFY(head);
        QVERIFY2(head->styleSheet().contains("stop:0 #aa3366, stop:1 #14532d"), qPrintable(head->styleSheet()));
        editor->close();
        tab->hide();
        config::set_access_token(demo.issueToken("arzt"));
    }

    // A new form: "✨  KI-Assistent  ▾", a description, "Formular generieren":
    // the demo's fields show in the preview; "HTML exportieren" writes the page.
    void formAiAndHtmlExportRoad()
    {
        auto* button = window->findChild<QToolButton*>("toolbar.formular");
        QVERIFY(button);
        button->click();
        forms::FormularTab* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = top_level<forms::FormularTab>()) != nullptr, 5000);
        forms::FormBuilder* list = tab->builder();
        QSignalSpy opened(list, &forms::FormBuilder::editor_opened);
        list->create_new_form();
        QCOMPARE(opened.size(), 1);
        auto* editor = qobject_cast<forms::FormEditorWindow*>(opened.at(0).at(0).value<QWidget*>());
        QVERIFY(editor);
        auto* ai = editor->findChild<QPushButton*>("ai_menu");
        QVERIFY(ai && ai->isEnabled() && ai->menu());
        QAction* generate = nullptr;
        for (QAction* a : ai->menu()->actions())
            if (a->text() == "Formular aus Beschreibung oder Vorlage erstellen …")
                generate = a;
        QVERIFY(generate);
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Discard : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<forms::AIFormGenerateDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->show();
            dialog->input()->setPlainText("Aufnahmebogen mit Raucheranamnese");
            dialog->action_button()->click();
            QTest::qWaitFor([dialog] { return dialog->result().has_value() || !dialog->isVisible(); }, 10000);
            return dialog->result() ? int(QDialog::Accepted) : int(QDialog::Rejected);
        });
        generate->trigger();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(shown, QStringList{"KI-Formular generiert"});
        QCOMPARE(editor->current_form().value("fields").toArray().size(), 5);
        QCOMPARE(editor->title_input->text(), QString("Anamnesebogen (KI)"));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QStringList labels;
        for (QLabel* l : editor->findChildren<QLabel*>("card_label"))
            labels << l->text();
        QVERIFY2(labels.contains("Rauchen Sie?"), qPrintable(labels.join(", ")));

        QTemporaryDir out;
        const QString page = out.path() + "/Anamnesebogen.html";
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{page}; });
        editor->findChild<QPushButton*>("export_html")->click();
        dialogs::set_file_hook(nullptr);
        QCOMPARE(shown.last(), QString("Erfolg"));
        QFile f(page);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray html = f.readAll();
        QVERIFY(html.contains("Rauchen Sie?"));
        QVERIFY(html.contains("Als JSON herunterladen"));
        editor->close();
        warn_on_messages();
        tab->hide();
    }

    // Closing the main window from the window manager ends the whole client:
    // the patient window and the viewer close, the viewer's copy for a mail
    // is gone.
    // A demo patient's "Formulare": its submissions, 👁 shows the answers,
    // 📄 opens the PDF copy in a viewer of its own; the archive's page lists
    // the unassigned ones.
    void formSubmissionsRoad()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Formulare"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<forms::PatientFormTabUI*>(container->page(PatientContainerTabUI::Forms));
        QVERIFY(page);
        QCOMPARE(page->header()->text(), QString("Formulare für: Anna Müller"));
        QTRY_COMPARE_WITH_TIMEOUT(page->cards().size(), 2, 5000);
        QCOMPARE(page->cards()[0]->findChild<QLabel*>("title")->text(), QString("Anamnesebogen Erwachsene"));
        // Without form_title the card reads the form's own title.
        QCOMPARE(page->cards()[1]->findChild<QLabel*>("title")->text(), QString("Einwilligung Datenschutz"));

        QStringList labels;
        int signatures = 0;
        QPointer<fileviewer::PdfViewer> photo;
        dialogs::set_modal_hook([&](QDialog* d) {
            if (auto* view = qobject_cast<forms::FormViewDialog*>(d)) {
                for (QWidget* box : view->answer_boxes())
                    labels << box->findChild<QLabel*>("answerLabel")->text();
                signatures += int(view->findChildren<QLabel*>("signature").size());
                // A photo opens its document in a viewer of its own, sidebar collapsed.
                if (QPushButton* b = view->findChild<QPushButton*>("photoButton")) {
                    b->click();
                    if (!view->viewers().isEmpty())
                        photo = qobject_cast<fileviewer::PdfViewer*>(view->viewers()[0]);
                }
            }
            return int(QDialog::Rejected);
        });
        forms::SubmissionListPage::card_button(page->cards()[0], "view")->click();
        QCOMPARE(labels.value(0), QString("Name, Vorname"));
        QCOMPARE(labels.value(5), QString("zigaretten_pro_tag"));
        QVERIFY(photo);
        QVERIFY(photo->right());
        QVERIFY(photo.data() != config::pdfdlg());
        QTRY_VERIFY_WITH_TIMEOUT(photo->tab_widget()->count() == 1, 10000);
        auto* photo_tab = qobject_cast<fileviewer::DocumentTab*>(photo->tab_widget()->widget(0));
        QVERIFY(photo_tab);
        QCOMPARE(photo_tab->file(), QString("1001_20241105_laborbefund.pdf"));
        photo->close();
        QTRY_VERIFY_WITH_TIMEOUT(!photo, 5000);
        forms::SubmissionListPage::card_button(page->cards()[1], "view")->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(signatures, 1);

        forms::SubmissionListPage::card_button(page->cards()[0], "pdf")->click();
        QCOMPARE(page->viewers().size(), 1);
        auto* own = qobject_cast<fileviewer::PdfViewer*>(page->viewers()[0]);
        QVERIFY(own);
        QVERIFY(own != config::pdfdlg());
        QTRY_VERIFY_WITH_TIMEOUT(own->isVisible() && own->tab_widget()->count() == 1, 5000);
        QCOMPARE(own->tab_widget()->tabText(0), QString("Blank"));
        own->close();
        QTRY_VERIFY_WITH_TIMEOUT(page->viewers().isEmpty(), 5000);
        patient->close();

        auto* archive = window->findChild<ArchivTabUI*>();
        QVERIFY(archive);
        archive->show_forms_tab();
        auto* unassigned = qobject_cast<forms::UnassignedFormsTabUI*>(archive->page(ArchivTabUI::Formulare));
        QVERIFY(unassigned);
        QCOMPARE(unassigned->cards().size(), 2);

        // Filing one to patient 1001 through the patient picker.
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.text;
            return QMessageBox::Ok;
        });
        QString picked;
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return QDialog::Rejected;
            picker->search_field()->setText("1001");
            if (!QTest::qWaitFor([&] { return picker->hit_list()->count() > 0; }, 5000))
                return QDialog::Rejected;
            picked = picker->hit_list()->item(0)->text();
            picker->hit_list()->setCurrentRow(0);
            picker->assign_button()->click();
            return picker->result();
        });
        forms::SubmissionListPage::card_button(unassigned->cards()[0], "assign")->click();
        dialogs::set_modal_hook({});
        warn_on_messages();
        QCOMPARE(picked, QString("1001 - Müller, Anna"));
        QCOMPARE(infos, QStringList{"Formular wurde Patient 1001 zugeordnet."});
        QTRY_COMPARE_WITH_TIMEOUT(unassigned->cards().size(), 1, 5000);
        archive->show_scan_tab();
    }

    // The viewer's mail button opens the compose dialog with the shown
    // document attached; "Abbrechen" sends nothing.
    void composeFromViewerRoad()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        QTableWidget* table = patient->container(0)->patwidget->table();
        QTRY_VERIFY_WITH_TIMEOUT(table->rowCount() >= 1, 5000);
        patient->container(0)->patwidget->cell_clicked(0, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->tab_widget()->count(), 1, 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        const int before = demo.requestCount();
        QString attachment;
        QStringList senders;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* compose = top_level<EmailComposeDialog>();
            if (!compose || !compose->isVisible())
                return;
            attachment = compose->attachment_label()->text();
            if (compose->sender_list())
                for (int i = 0; i < compose->sender_list()->count(); ++i)
                    senders << compose->sender_list()->itemText(i);
            compose->to_field()->setText("labor@example.org");
            compose->cancel_button()->click();
        });
        closer.start(50);
        tab->button("mail")->click();
        closer.stop();
        QCOMPARE(attachment, "1 Datei(en): " + QFileInfo(tab->file()).fileName());
        QCOMPARE(senders.value(0), QString("Intern"));
        QTest::qWait(100);
        for (const quendal::test::RecordedRequest& r : demo.requests().mid(before))
            QVERIFY2(!(r.method == "POST" && (r.path.contains("localmail") || r.path.startsWith("/patfiles")
                                              || r.path.startsWith("/email"))),
                     qPrintable(r.method + " " + r.path));
        viewer->close();
        patient->close();
    }

    // The patient menu's export copies a patient's documents byte for byte
    // into "<name>_<prename>" of the chosen folder.
    void patientExportRoad()
    {
        QAction* entry = nullptr;
        for (QAction* m : window->menuBar()->actions())
            if (m->menu() && m->text() == "&Patient")
                for (QAction* a : m->menu()->actions())
                    if (a->text() == "&Patient exportieren")
                        entry = a;
        QVERIFY(entry);
        entry->trigger();
        ExportPatient* dialog = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((dialog = top_level<ExportPatient>()) != nullptr, 5000);
        QPointer<ExportPatient> guard(dialog);
        dialog->number_edit()->clear(); // it may hold the hand-over's patient
        dialog->number_edit()->setText("1001");
        QVERIFY(dialog->hits()->rowCount() >= 1);
        int row = -1;
        for (int r = 0; r < dialog->hits()->rowCount(); ++r)
            if (dialog->hits()->item(r, 0)->text() == "1001")
                row = r;
        QVERIFY(row >= 0);
        dialog->choose_hit(row);
        QCOMPARE(dialog->name_edit()->text(), QString("Müller"));
        QTemporaryDir target;
        dialogs::set_file_hook([&target](QWidget*, const dialogs::FileRequest&) { return QStringList{target.path()}; });
        dialog->folder_button()->click();
        dialogs::set_file_hook(nullptr);
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        dialog->export_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 10000);
        warn_on_messages();
        const QJsonArray files = servcon::send_request("GET", "patfiles/1001").response->json()->toArray();
        QVERIFY(!files.isEmpty());
        QCOMPARE(shown, QStringList{QString("Export erfolgreich abgeschlossen.\n%1 Dateien exportiert.").arg(files.size())});
        const QDir sub(target.filePath("Müller_Anna"));
        QCOMPARE(int(sub.entryList(QDir::Files).size()), int(files.size()));
        for (const QJsonValue& v : files) {
            const QString file = v.toObject().value("file").toString();
            const auto served = servcon::send_request("GET", "file/" + encode_segment(file));
            QVERIFY(served.ok());
            QFile copy(sub.filePath(file));
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), served.response->content);
        }
    }

    // The start-up's update check against the demo's update server: signed
    // with the demo's key when the client trusts it, else the version file.
    // The calendar tab as mfa: today's seeded appointment and January's
    // "Neujahr" in the month view; a new appointment over the team meeting
    // meets "Überschneidung", is stored after Yes and shows after the reload;
    // an absence goes in as "Urlaub beantragt". As arzt the team button
    // counts it and the team planning approves it.
    // "E-Mail" as arzt: the internal inbox lists the demo's messages and
    // opening an unread one marks it read on the server.
    void emailRoad()
    {
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() >= 1, 5000);
        QTreeWidgetItem* inbox = tab->tree()->topLevelItem(0)->child(0);
        QCOMPARE(inbox->text(0), QString("Posteingang"));
        tab->on_folder_clicked(inbox);
        QTRY_COMPARE_WITH_TIMEOUT(tab->list()->count(), 2, 10000);
        QCOMPARE(tab->status_text(), QString("2 Nachrichten geladen"));
        QVERIFY(tab->list()->item(0)->text().contains("Rückruf Frau Müller"));
        QVERIFY(tab->list()->item(0)->text().contains("Julia Schneider"));
        const int before = int(demo.requestsTo("PATCH", "/localmail/1").size());
        tab->show_email_details(tab->list()->item(0));
        QTRY_COMPARE_WITH_TIMEOUT(int(demo.requestsTo("PATCH", "/localmail/1").size()), before + 1, 10000);
        QVERIFY(!demo.requestsTo("PATCH", "/localmail/1").last().json.object().value("read").toString().isEmpty());
        QVERIFY(tab->body()->toPlainText().contains("Laborwerte"));

        // The demo's IMAP account on a local Dovecot with German mails: its
        // inbox lists, the PDF attachment opens in the viewer, "Zuordnen"
        // files the mail to a patient.
        if (!test::Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        test::Dovecot dovecot(test::Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.error()));
        {
            test::Dovecot::Session s(dovecot.imap_port());
            QVERIFY(s.append("INBOX", test::mail::plain_message("Terminverschiebung Herr Weber",
                                                               "Herr Weber bittet um einen neuen Termin nächste Woche.")));
            QVERIFY(s.append("INBOX", test::mail::message_with_pdf(test::mail::pdf_bytes())));
        }
        qputenv("QUENDAL_DEMO_IMAP_PORT", QByteArray::number(dovecot.imaps_port()));
        qputenv("QUENDAL_DEMO_IMAP_USER", test::Dovecot::kUser);
        qputenv("QUENDAL_DEMO_IMAP_PASSWORD", test::Dovecot::kPassword);
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot.ca_file().toUtf8());
        servcon::invalidate_cache(); // as the account settings page does after a save
        // A list left by an earlier run of this test would show first.
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 2, 10000);
        QTreeWidgetItem* account = tab->tree()->topLevelItem(1);
        QCOMPARE(account->text(0), QString("Praxis-Postfach"));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 10000);
        tab->on_folder_clicked(account->child(0));
        QTRY_VERIFY_WITH_TIMEOUT(tab->list()->count() == 2 && !tab->fetch_running(), 20000);
        QCOMPARE(tab->status_text(), QString("2 E-Mails"));
        QListWidgetItem* befund = nullptr;
        for (int i = 0; i < tab->list()->count(); ++i)
            if (tab->list()->item(i)->text().contains("Laborbefund"))
                befund = tab->list()->item(i);
        QVERIFY(befund);
        tab->show_email_details(befund);
        QCOMPARE(tab->attachment_names(), QStringList{"befund.pdf"});
        tab->open_attachment(0);
        const auto shown_in_viewer = [] {
            auto* v = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg());
            if (!v || v->isHidden())
                return false;
            for (int i = 0; i < v->tab_widget()->count(); ++i)
                if (v->tab_widget()->tabText(i) == QLatin1String("befund.pdf"))
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(shown_in_viewer(), 10000);
        config::pdfdlg()->close();

        QList<msg::Request> boxes;
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            picker->search_field()->setText("1001");
            if (!QTest::qWaitFor([&] { return picker->hit_list()->count() > 0; }, 10000))
                return int(QDialog::Rejected);
            picker->hit_list()->setCurrentRow(0);
            picker->assign_button()->click();
            return picker->result();
        });
        tab->assign_to_patient();
        dialogs::set_modal_hook({});
        QTRY_VERIFY_WITH_TIMEOUT(!boxes.isEmpty(), 10000);
        warn_on_messages();
        QCOMPARE(boxes.last().title, QString("Erfolg"));
        const QJsonObject filed = demo.requestsTo("POST", "/patient/1001/emails").last().json.object();
        QCOMPARE(filed.value("subject").toString(), QString("Laborbefund"));
        QCOMPARE(filed.value("account_email").toString(), QString("praxis@demo-praxis.example"));
        QCOMPARE(filed.value("folder").toString(), QString("INBOX"));
        QTRY_VERIFY_WITH_TIMEOUT(tab->assignment_text().contains("(1001)"), 5000);
        tab->sauber_beenden();
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        qunsetenv("QUENDAL_DEMO_IMAP_PORT");
        qunsetenv("QUENDAL_MAIL_CA_FILE");
        servcon::invalidate_cache();
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 1, 10000);
    }

    // The mail filed in the E-Mail tab above, on the patient window's page
    // "E-Mails": listed beside the demo's earlier filing; a typed note
    // reaches the demo and is there when the list is read again.
    void patientEmailPageRoad()
    {
        set_interval_override("patient_email.notes_delay", 100);
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("E-Mails"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<PatientEmailTabUI*>(container->page(PatientContainerTabUI::Emails));
        QVERIFY(page);
        const auto row_of = [page](const QString& subject) {
            for (int r = 0; r < page->row_count(); ++r)
                if (page->email_at(r).value("subject").toString() == subject)
                    return r;
            return -1;
        };
        QTRY_VERIFY_WITH_TIMEOUT(row_of("Laborbefund") >= 0, 5000);
        QVERIFY(row_of("Befund Blutbild Anna Müller") >= 0);
        QVERIFY(page->status_text().endsWith("E-Mail(s) für Patient 1001"));
        page->list()->setCurrentRow(row_of("Laborbefund"));
        QCOMPARE(page->subject_label()->text(), QString("Laborbefund"));
        QVERIFY(!page->body()->toPlainText().trimmed().isEmpty());
        QCOMPARE(page->notes_field()->toPlainText(), QString());
        const int id = page->current_email().value("id").toInt();
        const QString path = QString("/patient/emails/%1").arg(id);
        QTest::keyClicks(page->notes_field(), "Befund mit Patientin besprochen");
        QTRY_COMPARE_WITH_TIMEOUT(demo.requestsTo("PATCH", path).size(), 1, 5000);
        QCOMPARE(demo.requestsTo("PATCH", path)[0].json.object().value("notes").toString(),
                 QString("Befund mit Patientin besprochen"));
        QSignalSpy reloaded(page, &PatientEmailTabUI::emails_loaded);
        page->refresh_button()->click();
        QVERIFY(reloaded.wait(5000));
        QCOMPARE(page->email_at(row_of("Laborbefund")).value("notes").toString(), QString("Befund mit Patientin besprochen"));
        patient->close();
    }

    // "E-Mail" with hostile mail: after an HTML mail whose last link is
    // never closed, a plain mail shows no link and a click on it opens
    // nothing. A mail sent through the demo mailbox's SMTP server, which is
    // down, fails and comes back in the compose dialog as it was typed.
    void emailHostileMailAndFailedSendRoad()
    {
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        if (!test::Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        test::Dovecot dovecot(test::Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.error()));
        {
            test::Dovecot::Session s(dovecot.imap_port());
            QVERIFY(s.append("INBOX", test::mail::html_with_open_link("Gewinnspiel", "https://gewinn.example.net/login")));
            QVERIFY(s.append("INBOX", test::mail::plain_message("Terminbestätigung", "Ihr Termin am Montag um 9 Uhr ist bestätigt.")));
        }
        qputenv("QUENDAL_DEMO_IMAP_PORT", QByteArray::number(dovecot.imaps_port()));
        qputenv("QUENDAL_DEMO_IMAP_USER", test::Dovecot::kUser);
        qputenv("QUENDAL_DEMO_IMAP_PASSWORD", test::Dovecot::kPassword);
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot.ca_file().toUtf8());
        servcon::invalidate_cache();
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 2, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->fetch_running(), 10000);
        tab->on_folder_clicked(tab->tree()->topLevelItem(1)->child(0));
        QTRY_VERIFY_WITH_TIMEOUT(tab->list()->count() == 2 && !tab->fetch_running(), 20000);
        const auto show = [tab](const QString& subject) {
            for (int i = 0; i < tab->list()->count(); ++i)
                if (tab->list()->item(i)->text().contains(subject))
                    tab->show_email_details(tab->list()->item(i));
        };
        const auto links = [tab] {
            int n = 0;
            for (QTextBlock b = tab->body()->document()->begin(); b.isValid(); b = b.next())
                for (auto it = b.begin(); !it.atEnd(); ++it)
                    n += it.fragment().charFormat().isAnchor() ? 1 : 0;
            return n;
        };
        const auto click = [tab](int position) {
            QTextCursor at(tab->body()->document());
            at.setPosition(position + 1);
            QTest::mouseClick(tab->body()->viewport(), Qt::LeftButton, {}, tab->body()->cursorRect(at).center() - QPoint(2, 0));
        };
        auto opener = std::make_shared<RecordingDesktopOpener>();
        set_desktop_opener(opener);
        show("Gewinnspiel");
        QVERIFY(links() > 0);
        click(tab->body()->toPlainText().indexOf("hier klicken"));
        QCOMPARE(opener->opened, QList<QUrl>{QUrl("https://gewinn.example.net/login")});
        show("Terminbestätigung");
        QCOMPARE(tab->body()->toPlainText().trimmed(), QString("Ihr Termin am Montag um 9 Uhr ist bestätigt."));
        QCOMPARE(links(), 0);
        click(3);
        set_desktop_opener(nullptr);
        QCOMPARE(opener->opened.size(), 1);

        QList<msg::Request> boxes;
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r;
            return QMessageBox::Ok;
        });
        bool typed = false;
        QTimer filler;
        QObject::connect(&filler, &QTimer::timeout, [&] {
            auto* compose = top_level<EmailComposeDialog>();
            if (typed || !compose)
                return;
            typed = true;
            compose->to_field()->setText("labor@example.org");
            compose->subject_field()->setText("Rückfrage Befund Weber");
            compose->text_field()->setPlainText("Bitte senden Sie den Befund noch einmal.");
            compose->send_button()->click();
        });
        filler.start(50);
        for (QPushButton* b : tab->findChildren<QPushButton*>())
            if (b->text() == QString("✎  Neue E-Mail"))
                b->click();
        filler.stop();
        QVERIFY(typed);
        EmailComposeDialog* again = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((again = top_level<EmailComposeDialog>()) != nullptr, 20000);
        warn_on_messages();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().text.startsWith("Fehler beim Senden:\n"), qPrintable(boxes.first().text));
        QCOMPARE(again->to_field()->text(), QString("labor@example.org"));
        QCOMPARE(again->subject_field()->text(), QString("Rückfrage Befund Weber"));
        QCOMPARE(again->text_field()->toPlainText(), QString("Bitte senden Sie den Befund noch einmal."));
        QCOMPARE(again->get_email_data().value("selected_account").toObject().value("email").toString(),
                 QString("praxis@demo-praxis.example"));
        again->cancel_button()->click();
        QTRY_VERIFY(!top_level<EmailComposeDialog>());

        tab->sauber_beenden();
        tab->cache().invalidate("praxis@demo-praxis.example", "INBOX");
        qunsetenv("QUENDAL_DEMO_IMAP_PORT");
        qunsetenv("QUENDAL_MAIL_CA_FILE");
        servcon::invalidate_cache();
        tab->load_accounts();
        QTRY_VERIFY_WITH_TIMEOUT(tab->tree()->topLevelItemCount() == 1, 10000);
    }

    void calendarRoad()
    {
        const auto login_as = [this](const char* user) {
            config::set_access_token(demo.issueToken(user));
            QVERIFY(config::create_userinfo());
        };
        login_as("mfa");
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        const auto reload = [tab] {
            QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
            tab->load_data();
            QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        };
        reload();
        const auto shown = [tab](const QString& text) {
            for (auto* l : tab->view_widget()->findChildren<calendar::ElidedLabel*>())
                if (l->full_text() == text)
                    return true;
            return false;
        };
        const QDate today = dates::today();
        tab->change_view("month");
        tab->set_current_date(today);
        QVERIFY(shown("👤 Müller, Anna – Kontrolle")); // the earliest of today's entries
        tab->set_current_date(QDate(today.year(), 1, 1));
        QVERIFY(shown("Neujahr"));
        tab->set_current_date(today);

        QStringList titles;
        msg::set_hook([&titles](const msg::Request& r) {
            titles << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([today](QDialog* d) {
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            if (!a)
                return int(QDialog::Rejected);
            a->title_field()->setText("Rückruf Labor");
            a->start_date()->setDate(today);
            a->start_time()->setTime(QTime(12, 45));
            a->end_date()->setDate(today);
            a->end_time()->setTime(QTime(13, 0));
            a->user_choice()->setCurrentIndex(a->user_choice()->findData("mfa"));
            a->_validate_and_accept();
            return a->result();
        });
        QPushButton* create = nullptr;
        for (auto* b : tab->findChildren<QPushButton*>())
            if (b->text() == "+ Neuer Termin")
                create = b;
        QVERIFY(create);
        create->click();
        QCOMPARE(titles, QStringList{"Überschneidung"});
        const auto on_today = [tab, today](const QString& title) {
            for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(today))
                if (e.title == title)
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && on_today("Rückruf Labor"), 10000);
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments").size(), 2);
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments").last().queryValue("force"), QString("true"));

        titles.clear();
        dialogs::set_modal_hook([today](QDialog* d) {
            auto* v = qobject_cast<absence::VacationDialog*>(d);
            if (!v)
                return int(QDialog::Rejected);
            v->from_field()->setDate(today.addDays(21));
            v->to_field()->setDate(today.addDays(25));
            v->_validate_and_accept();
            return v->result();
        });
        QPushButton* absent = nullptr;
        for (auto* b : tab->findChildren<QPushButton*>())
            if (b->text() == "Urlaub / Abwesenheit")
                absent = b;
        QVERIFY(absent);
        absent->click();
        QCOMPARE(titles, QStringList{"Urlaub beantragt"});
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && !tab->model()._open_requests().isEmpty(), 10000);
        QCOMPARE(tab->team_button()->text(), QString("Urlaubsplanung Team")); // mfa does not decide

        login_as("arzt");
        reload();
        QCOMPARE(tab->team_button()->text(), QString("Urlaubsplanung Team (1 offen)"));
        titles.clear();
        dialogs::set_modal_hook([](QDialog* d) {
            if (!qobject_cast<absence::TeamAbsenceDialog*>(d))
                return int(QDialog::Rejected);
            for (auto* b : d->findChildren<QPushButton*>())
                if (b->text() == "Genehmigen") {
                    b->click();
                    break;
                }
            return int(QDialog::Rejected);
        });
        tab->set_current_date(today.addDays(21)); // the team plan opens on the year shown
        tab->team_button()->click();
        dialogs::set_modal_hook(nullptr);

        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && tab->team_button()->text() == "Urlaubsplanung Team", 10000);
        QVERIFY(titles.isEmpty());
        QCOMPARE(demo.requestsTo("POST", "/calendar/appointments/" +
                                              QString::number(tab->model().appointments().last().toObject().value("id").toInt()) +
                                              "/decision").size(), 1);
        warn_on_messages();
    }

    // As arzt: the hand-over of the deactivated Monika Braun shows in his
    // calendar; a new title keeps it hers, and so does her absence edited
    // from the team plan.
    void calendarInactiveOwnerRoad()
    {
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        const QDate day = dates::today().addDays(2);
        std::optional<calendar::CalendarEntry> handover;
        for (const calendar::CalendarEntry& e : tab->model()._get_appointments_for_day(day))
            if (e.title == "Übergabe Abrechnung")
                handover = e;
        QVERIFY(handover);

        warn_on_messages();
        QStringList owners;
        dialogs::set_modal_hook([&owners, day](QDialog* d) -> int {
            if (auto* a = qobject_cast<booking::AppointmentDialog*>(d)) {
                owners << a->user_choice()->currentText();
                a->title_field()->setText("Übergabe Abrechnung Q3");
                a->_validate_and_accept();
                return a->result();
            }
            if (auto* v = qobject_cast<absence::VacationDialog*>(d)) {
                owners << v->user_choice()->currentText();
                v->title_field()->setText("Resturlaub Vorjahr");
                v->_validate_and_accept();
                return v->result();
            }
            if (auto* team = qobject_cast<absence::TeamAbsenceDialog*>(d)) {
                for (int r = 0; r < team->grid()->rowCount(); ++r)
                    if (team->grid()->verticalHeaderItem(r)->text() == "Monika Braun")
                        team->cell_double_clicked(r, day.addDays(1).dayOfYear() - 1);
            }
            return int(QDialog::Rejected);
        });
        tab->edit_appointment(*handover);
        const QString id = QString::number(handover->data.value("id").toInt());
        QCOMPARE(demo.requestsTo("PATCH", "/calendar/appointments/" + id).last().json.object().value("user").toString(),
                 QString("braun"));

        tab->set_current_date(day.addDays(1)); // the team plan opens on the year shown
        tab->team_button()->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(owners, (QStringList{"Monika Braun (mfa) (inaktiv)", "Monika Braun (inaktiv)"}));
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        QStringList stored;
        for (const QJsonValue& v : tab->model().appointments())
            if (v.toObject().value("user").toString() == "braun")
                stored << v.toObject().value("title").toString();
        QCOMPARE(stored, (QStringList{"Übergabe Abrechnung Q3", "Resturlaub Vorjahr"}));
        tab->set_current_date(dates::today());
    }

    // As administrator: "&Einstellungen" → "Kalender": the office hours
    // replaced by one on Monday 08:00–12:00 for the first demo doctor and
    // saved; the calendar tab reloads and next Monday's day view names him.
    // The week planning puts the second doctor on that week; after the next
    // load the day view names her.
    void settingsCalendarRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        show_tab(keys::tab::kKalender);
        calendar::CalendarTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<calendar::CalendarTabUI*>(window->tab_object(keys::tab::kKalender))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        const QDate today = dates::today();
        QDate monday = today.addDays(8 - today.dayOfWeek());
        while (tab->model()._is_holiday(monday))
            monday = monday.addDays(7);
        int week_year = 0;
        const int week = monday.weekNumber(&week_year);
        // The doctor the day view names at 09:00 of that Monday.
        const auto doctor_at_nine = [tab, &monday]() -> QString {
            tab->change_view("day");
            tab->set_current_date(monday);
            for (auto* l : tab->view_widget()->findChildren<QLabel*>("time"))
                if (l->text().startsWith("09:00\n"))
                    return l->text().mid(6);
            return {};
        };
        const QString first = "Dr. med. Thomas Berger";
        const QString second = "Dr. med. Sabine Krüger";

        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, boxes, failures;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        msg::set_hook([&boxes](const msg::Request& r) {
            boxes << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            if (auto* planning = qobject_cast<calendar_settings::WeeklyPlanningDialog*>(d)) {
                planning->week_field()->setValue(week);
                planning->year_field()->setValue(week_year);
                planning->load_week();
                if (!check(planning->row_choice(0) && !planning->row_choice(1), "one office hour planned"))
                    return QDialog::Rejected;
                planning->row_choice(0)->setCurrentIndex(planning->row_choice(0)->findText(second));
                planning->save_and_accept();
                return planning->result();
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("kalender")->click();
            auto* page = qobject_cast<calendar_settings::CalendarSettingsPage*>(dialog->built("kalender"));
            if (check(page, "calendar page")) {
                while (!page->office_hours_data().isEmpty())
                    page->remove_office_hours(0);
                page->office_from()->setTime(QTime(8, 0));
                page->office_to()->setTime(QTime(12, 0));
                for (int d = 0; d < 7; ++d)
                    page->office_days().at(d)->setChecked(d == 0);
                for (QCheckBox* b : page->office_doctors())
                    b->setChecked(b->text() == first);
                page->add_office_hours();
                page->save_calendar_settings();
                check(QTest::qWaitFor([&] { return !tab->load_running() && doctor_at_nine() == first; }, 10000),
                      "the day view names the first doctor");
                page->weekly_button()->click();
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Erfolg: Kalender-Einstellungen gespeichert!"});
        QCOMPARE(boxes, (QStringList{"Bestätigung: Möchten Sie diese Sprechzeit wirklich entfernen?",
                                     "Bestätigung: Möchten Sie diese Sprechzeit wirklich entfernen?",
                                     "Erfolg: Wochenplanung gespeichert!"}));
        QCOMPARE(demo.requestsTo("PATCH", "/settings/calendar/1").size(), 2);
        QVERIFY(demo.requestsTo("POST", "/settings/calendar").isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running(), 10000);
        tab->load_data();
        QTRY_VERIFY_WITH_TIMEOUT(!tab->load_running() && doctor_at_nine() == second, 10000);
        // The week after keeps the standard.
        monday = monday.addDays(7);
        QCOMPARE(doctor_at_nine(), tab->model()._is_holiday(monday) ? QString() : first);
        warn_on_messages();
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
    }

    void updateCheckRoad()
    {
        update::set_update_bases_override(QStringList{demo.url("quendal")});
        update::set_public_keys_override(QStringList{demo::demoUpdatePublicKey()});
        const StartupSteps steps = app::startup_steps(qApp);
        std::optional<QJsonObject> found = steps.fetch_release();
        QVERIFY(found);
        const update::Release signed_release = update::Release::from_json(*found);
        QVERIFY(signed_release.is_signed);
        QCOMPARE(signed_release.version, QStringLiteral("2.2.0"));
        QVERIFY(signed_release.zip);

        // The decision asks the demo's practice server, and the package
        // downloads and stages as a verified bundle.
        const update::Decision d = update::check(QStringLiteral("2.1.1"), demo.baseUrl(), signed_release);
        QVERIFY(d.offer);
        QCOMPARE(d.server.version.value_or(""), QStringLiteral("3.0.0"));
        QTemporaryDir cache;
        const QString zip = update::download(*signed_release.zip, cache.filePath("updates"));
        const QString current = cache.filePath("Programme/Quendal.app");
        QDir().mkpath(current + "/Contents");
        QFile plist(current + "/Contents/Info.plist");
        QVERIFY(plist.open(QIODevice::WriteOnly));
        plist.write("<plist><dict><key>CFBundleIdentifier</key><string>de.kalvoria.client</string></dict></plist>");
        plist.close();
        try {
            update::stage_app(zip, signed_release, current);
            QFAIL("the running bundle here is not signed");
        } catch (const update::UpdateError& e) {
            // Everything up to the signer check passed.
            QVERIFY2(e.message().startsWith(quendal::tr("Das Update ist von einem anderen Entwickler signiert (").left(20)),
                     qPrintable(e.message()));
        }

        update::set_public_keys_override(QStringList{});
        found = steps.fetch_release();
        QVERIFY(found);
        const update::Release older = update::Release::from_json(*found);
        QVERIFY(!older.is_signed);
        QCOMPARE(older.version, QStringLiteral("2.2.0"));
        QFile log(update::log_path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("Manifest vorhanden, aber keine Schlüssel im Client: nur DMG-Weg"));
        update::set_public_keys_override(std::nullopt);
        update::set_update_bases_override(std::nullopt);
    }

    // "&Update suchen": without the demo's key only the older road is seen,
    // which this system cannot install; with it and a signed bundle as the
    // running program the demo's package downloads, stages, and "Ja" starts
    // the helper and ends the program for the update.
    void updateDialogRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&Update suchen"));
        QVERIFY(entry);
        update::set_update_bases_override(QStringList{demo.url("quendal")});
        update::set_public_keys_override(QStringList{});
        QStringList failures, seen, asked;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        QString helper_args;
        int closes = 0, quits = 0;
        update::set_ending_override(update::Ending{[&failures](int) { failures << "exit at start-up"; },
                                                   [&closes](QWidget*) {
                                                       ++closes;
                                                       return true;
                                                   },
                                                   [&quits] { ++quits; }});
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        bool install = false;
        // The main window runs the dialog itself: it is handled from inside its loop.
        const auto handle = [&] {
            update::UpdateCheck* u = nullptr;
            QTest::qWaitFor([&u] { return (u = top_level<update::UpdateCheck>()) != nullptr; }, 5000);
            if (!check(u, "update dialog"))
                return;
            if (!check(QTest::qWaitFor([u] { return u->card_shown(); }, 20000), "card")) {
                u->reject();
                return;
            }
            seen << u->title_label()->text();
            if (u->message_label())
                seen << u->message_label()->text();
            if (install && check(u->main_button(), "install button")) {
                seen << u->main_button()->text();
                u->main_button()->click();
                check(QTest::qWaitFor([&quits] { return quits > 0; }, 30000), "ending");
            }
            if (u->isVisible())
                u->reject();
        };
        QTimer::singleShot(0, this, handle);
        entry->trigger();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(seen, (QStringList{"Update noch nicht möglich",
                                    "Version 2.2.0 ist verfügbar, kann hier aber nicht automatisch installiert werden "
                                    "(Kein signiertes Update-Paket)."}));

        // The running program inside a bundle signed by a trusted key.
        QTemporaryDir root;
        const QString app = root.filePath("Programme/Quendal.app");
        QVERIFY(road::write_bundle(app));
        const update::signing::KeyPair own = update::signing::generate_key();
        QCOMPARE(update::signing::sign_bundle(app, own.private_pem), QString());
        update::set_public_keys_override(QStringList{demo::demoUpdatePublicKey(), own.public_b64});
        update::Platform p = update::platform();
        p.tools = update::ToolSet::Linux;
        p.executable = app + "/Contents/MacOS/Quendal";
        p.writable = [](const QString&) { return true; };
        const QString recorded = root.filePath("helper-args");
        p.paths.bash = root.filePath("bash");
        QFile fake(p.paths.bash);
        QVERIFY(fake.open(QIODevice::WriteOnly));
        fake.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded.toUtf8() + "'\n");
        fake.close();
        fake.setPermissions(QFile::Permissions(0x7700));
        update::set_platform_override(p);
        qputenv("KALVORIA_UPDATE_CACHE", QFile::encodeName(root.filePath("cache")));
        seen.clear();
        install = true;
        QTimer::singleShot(0, this, handle);
        entry->trigger();
        warn_on_messages();
        update::set_ending_override(std::nullopt);
        update::set_platform_override(std::nullopt);
        update::set_public_keys_override(std::nullopt);
        update::set_update_bases_override(std::nullopt);
        qunsetenv("KALVORIA_UPDATE_CACHE");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(seen, (QStringList{"Update verfügbar!", "Installieren und neu starten"}));
        QCOMPARE(asked, QStringList{"Update installieren"});
        QTRY_VERIFY(QFile::exists(recorded));
        QFile args(recorded);
        QVERIFY(args.open(QIODevice::ReadOnly));
        const QStringList helper = QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts);
        QVERIFY2(helper.size() >= 5, qPrintable(helper.join('|')));
        QVERIFY(helper.at(2).startsWith(root.filePath("cache/neu-")));
        QCOMPARE(helper.at(3), app);
        QCOMPARE(closes, 1);
        QCOMPARE(quits, 1);
    }

    // As administrator: "Updates" → "Nur Neustart": the demo's run advances
    // per poll, the page ends with "Update erfolgreich!" and clears the run.
    void settingsServerUpdateRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        set_interval_override("update.server_poll", 20);
        QStringList failures, cards, log;
        QString status, version;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        msg::set_hook([](const msg::Request& r) {
            return r.title == QLatin1String("Server Update") ? QMessageBox::Yes : QMessageBox::No;
        });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            if (check(dialog->menu_button("updates"), "Updates entry")) {
                dialog->menu_button("updates")->click();
                auto* page = qobject_cast<UpdateManagerUI*>(dialog->built("updates"));
                if (check(page, "updates page")
                    && check(QTest::qWaitFor([page] { return page->version_label()->text() != "Lade Server-Version..."; }, 10000),
                             "server version")) {
                    version = page->version_label()->text();
                    page->type_box()->setCurrentIndex(2);
                    QSignalSpy finished(page, &UpdateManagerUI::update_finished);
                    page->start_button()->click();
                    check(finished.wait(20000), "update finished");
                    status = page->status_label()->text();
                    log = page->log_box()->toPlainText().split('\n');
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        warn_on_messages();
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(version, QStringLiteral("Server-Version: 3.0.0"));
        QCOMPARE(status, QStringLiteral("Update erfolgreich!"));
        QVERIFY2(log.contains("Dienste werden neu gestartet"), qPrintable(log.join('|')));
        QCOMPARE(log.last(), QStringLiteral("✓ Server erfolgreich aktualisiert! Version: 3.0.0"));
        QCOMPARE(cards, QStringList{"Erfolg: Server erfolgreich aktualisiert! Version: 3.0.0"});
        QCOMPARE(demo.requestsTo("POST", "/admin/server-update").first().json.object(),
                 (QJsonObject{{"update_type", "restart"}}));
        QTRY_COMPARE(demo.requestsTo("POST", "/admin/server-update/clear").size(), 1);
    }

    // Archiv → "Fax": the demo's received faxes with their suggestions; one
    // opens with its first page in the viewer; "Faxen" on an archived
    // document queues it and "Ausgang" shows it waiting.
    void faxRoad()
    {
        auto* archive = window->findChild<ArchivTabUI*>();
        QVERIFY(archive);
        archive->show_fax_tab();
        auto* faxes = qobject_cast<fax::FaxTabUI*>(archive->page(ArchivTabUI::Fax));
        QVERIFY(faxes);
        QTRY_COMPARE_WITH_TIMEOUT(faxes->list()->count(), 3, 5000);
        QCOMPARE(faxes->shown_faxes().first().value("id").toInt(), 302); // newest first
        const QJsonObject becker = faxes->shown_faxes().at(1);
        QCOMPARE(becker.value("id").toInt(), 301);
        QTRY_VERIFY_WITH_TIMEOUT(faxes->suggestion_label("301") && !faxes->suggestion_label("301")->full_text().isEmpty(), 5000);
        QCOMPARE(faxes->suggestion_label("301")->full_text(),
                 QString("Vorschlag: Befundbericht · vermutlich Pat. 1001 Müller, Anna · Dr. Becker (Kardiologie)"));
        QCOMPARE(faxes->suggestion_label("302")->full_text(),
                 QString("Vorschlag: Laborbefund · unsicher: Pat. 1002 Schmidt, Klaus … · Labor Breisgau"));
        QTRY_COMPARE_WITH_TIMEOUT(faxes->service_label()->text(), QString("● Faxdienst bereit"), 5000);
        QCOMPARE(faxes->row_widget(2)->findChild<QLabel*>("faxStatus")->text(), QString("unvollständig"));

        // Opening the first one shows its first page.
        faxes->open_fax(becker, "20.01.2025");
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        const int last = viewer->tab_widget()->count() - 1;
        QCOMPARE(viewer->tab_widget()->tabText(last), QString("Fax von 0761 5552021 (20.01.2025)"));
        auto* shown = qobject_cast<fileviewer::NativePdfViewer*>(viewer->tab_widget()->widget(last));
        QVERIFY(shown);
        QTRY_VERIFY_WITH_TIMEOUT(shown->page_is_rendered(0), 5000);
        viewer->close();

        QStringList told;
        msg::set_hook([&told](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        // Filing it to the suggested patient takes it off the list and into her documents.
        QString suggested;
        dialogs::set_modal_hook([&suggested](QDialog* d) {
            auto* picker = qobject_cast<PatientAssignDialog*>(d);
            if (!picker)
                return int(QDialog::Rejected);
            suggested = picker->suggestion_patient_line()->text();
            picker->confirm_button()->click();
            return picker->result();
        });
        QSignalSpy reloaded(faxes, &fax::FaxTabUI::listLoaded);
        faxes->archive_fax(becker);
        dialogs::set_modal_hook(nullptr);
        QVERIFY(reloaded.wait(5000));
        QCOMPARE(suggested, QString("1001 — Müller, Anna (geb. 1958-03-14)"));
        QCOMPARE(told, QStringList{"Fax: Das Fax liegt jetzt in den Dokumenten von Müller, Anna."});
        told.clear();
        QCOMPARE(faxes->list()->count(), 2);
        QCOMPARE(faxes->fax_count(), 2);
        bool filed = false;
        for (const QJsonValue& d : servcon::get_jsondata("patfiles", "1001").toArray())
            filed = filed || (d.toObject().value("source").toString() == "FAX" && d.toObject().value("file").toString().contains("_fax_"));
        QVERIFY(filed);

        // "Faxen" on an archived document of Anna Müller.
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget
                                     && patient->container(0)->patwidget->table()->rowCount() > 0,
                                 5000);
        const QString file = patient->container(0)->patwidget->row_file(0);
        patient->container(0)->patwidget->cell_clicked(0, 0);
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        fileviewer::DocumentTab* document = nullptr;
        for (int i = 0; i < viewer->tab_widget()->count(); ++i)
            if (auto* t = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(i)); t && t->file() == file)
                document = t;
        QVERIFY(document);
        bool filled = false;
        QTimer::singleShot(0, this, [&filled] {
            // The dialog runs modally: fill it from inside its loop.
            std::function<void()> fill;
            fill = [&filled, &fill] {
                auto* dialog = top_level<fax::FaxSendDialog>();
                if (!dialog) {
                    QTimer::singleShot(50, fill);
                    return;
                }
                filled = true;
                QTRY_VERIFY_WITH_TIMEOUT(dialog->status_line()->text().startsWith("Faxdienst bereit"), 5000);
                dialog->number_field()->setText("0761 5552011");
                dialog->name_field()->setText("Dr. med. Lorenz");
                dialog->send_button()->click();
            };
            fill();
        });
        document->button("fax")->click();
        warn_on_messages();
        QVERIFY(filled);
        QCOMPARE(told, QStringList{"Fax: Das Fax wurde in die Warteschlange gestellt."});
        const auto sends = demo.requestsTo("POST", "/faxes/send");
        QCOMPARE(sends.size(), 1);
        QCOMPARE(sends[0].jsonObject().value("filename").toString(), file);
        QCOMPARE(sends[0].jsonObject().value("patnum").toString(), QString("1001"));
        viewer->close();
        patient->close();

        QSignalSpy loaded(faxes, &fax::FaxTabUI::listLoaded);
        faxes->set_view("outbound");
        QVERIFY(loaded.wait(5000));
        QCOMPARE(faxes->list()->count(), 3);
        QCOMPARE(faxes->row_widget(0)->findChild<ElidingLabel*>("faxText")->full_text(), QString("An: Dr. med. Lorenz (0761 5552011)"));
        QCOMPARE(faxes->row_widget(0)->findChild<QLabel*>("faxStatus")->text(), QString("wartet"));
        faxes->set_view("inbound");
        archive->show_scan_tab();
    }

    // As administrator: "&Einstellungen" → "FAX" shows the demo's values and
    // status; a SIP password saved, a new dialog says it is stored;
    // "Anhören" plays the greeting into the test's ALSA file.
    void settingsFaxRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures;
        int round = 0;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        // The main window runs the dialog itself; its message cards come through the modal hook.
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        const auto drive = [&](CustomDialog* dialog) {
            if (!check(dialog->is_admin(), "admin"))
                return;
            dialog->menu_button("fax")->click();
            auto* page = qobject_cast<FaxSettingsPage*>(dialog->built("fax"));
            if (!check(page, "fax page") || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded"))
                return;
            ++round;
            if (round == 1) {
                check(page->provider()->currentData().toString() == "sip", "provider");
                check(page->field("sip_server")->text() == "fritz.box", "sip server");
                check(page->field("fax_number")->text() == "0761 555129", "fax number");
                check(QTest::qWaitFor([page] { return page->status_label()->text().startsWith("Bereit – am SIP-Server angemeldet."); }, 10000),
                      "status");
                check(page->field("sip_password")->placeholderText() == "Kennwort", "no password yet");
                page->field("sip_password")->setText("road-geheim");
                page->save_fax_settings();
                check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000), "saved");
            } else {
                check(page->field("sip_password")->placeholderText() == "gespeichert – leer lassen, um es zu behalten",
                      "stored placeholder");
                QSignalSpy ended(page->voicemail(), &VoicemailSettingsBox::playback_ended);
                page->voicemail()->listen_button()->click();
                check(QTest::qWaitFor([&ended] { return ended.size() == 1; }, 20000), "played");
                check(!ended.isEmpty() && ended[0][0].toString().isEmpty(), "no playback error");
            }
        };
        for (int pass = 0; pass < 2; ++pass) {
            QTimer::singleShot(0, this, [&] {
                CustomDialog* dialog = nullptr;
                QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
                if (!check(dialog, "settings dialog"))
                    return;
                drive(dialog);
                dialog->reject();
            });
            entry->trigger();
        }
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(round, 2);
        QCOMPARE(cards, QStringList{"Erfolg: FAX-Einstellungen gespeichert.\nDer Fax-Dienst übernimmt sie in etwa 20 Sekunden."});
        // The PUT held the password; the demo keeps only the flag.
        QCOMPARE(demo.requestsTo("PUT", "/fax/config").last().jsonObject().value("sip_password").toString(), QString("road-geheim"));
        QFile played(data.filePath("played.raw"));
        QVERIFY(played.open(QIODevice::ReadOnly));
        QVERIFY2(played.size() > 2 * 40000, qPrintable(QString::number(played.size()))); // 3 s greeting at the device's rate
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
    }

    // As administrator the practice page saves a new name and ends the
    // dialog, and the next dialog shows it; as doctor the user page's own
    // bubble colour reaches the demo's preferences.
    void settingsPracticeAndUserRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures, names;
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
        // Runs `drive` on the dialog the menu entry opens; rejects it unless it ended itself.
        const auto in_dialog = [&](const std::function<void(CustomDialog*)>& drive) {
            QTimer::singleShot(0, this, [&] {
                CustomDialog* found = nullptr;
                QTest::qWaitFor([&found] { return (found = top_level<CustomDialog>()) != nullptr; }, 5000);
                if (!check(found, "settings dialog"))
                    return;
                QPointer<CustomDialog> dialog(found);
                drive(dialog);
                if (dialog && dialog->isVisible())
                    dialog->reject();
            });
            entry->trigger();
        };
        const auto practice_page = [&](CustomDialog* dialog) -> PracticeSettingsPage* {
            dialog->menu_button("praxis")->click();
            auto* page = qobject_cast<PracticeSettingsPage*>(dialog->built("praxis"));
            if (!check(page, "practice page") || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded"))
                return nullptr;
            names << page->field("name")->text();
            return page;
        };

        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        in_dialog([&](CustomDialog* d) {
            QPointer<CustomDialog> dialog(d);
            if (auto* page = practice_page(d)) {
                page->field("name")->setText("Hausarztpraxis am Lindenhof – Road");
                page->praxisupdate();
                check(QTest::qWaitFor([&dialog] { return !dialog || !dialog->isVisible(); }, 10000), "dialog ended");
                check(dialog && dialog->result() == QDialog::Accepted, "accepted");
            }
        });
        in_dialog([&](CustomDialog* d) { practice_page(d); });
        QCOMPARE(names, (QStringList{"Hausarztpraxis am Lindenhof", "Hausarztpraxis am Lindenhof – Road"}));
        QCOMPARE(cards, QStringList{"Erfolg: Praxisdaten erfolgreich gespeichert!"});

        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        user_prefs::load();
        cards.clear();
        in_dialog([&](CustomDialog* dialog) {
            dialog->menu_button("user")->click();
            auto* page = qobject_cast<UserSettingsPage*>(dialog->built("user"));
            if (!check(page, "user page") || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded"))
                return;
            check(page->field("prename")->text() == "Thomas", "record");
            check(page->field("birthday")->text() == "03.09.1968", "birthday");
            dialogs::set_color_hook([](QWidget*, const QColor&, const QString&) { return QColor("#3366cc"); });
            page->choose_bubble_color();
            dialogs::set_color_hook({});
            page->usersubmit();
            check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000), "saved");
        });
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Userupdate: Änderungen erfolgreich gespeichert!"});
        QVERIFY(user_prefs::wait_synced(std::chrono::seconds(10)));
        const QJsonObject prefs = servcon::get_jsondata("settings/user-preferences", "").toObject();
        QCOMPARE(prefs.value("preferences").toObject().value("chat_bubble_color").toString(), QString("#3366cc"));
        QCOMPARE(servcon::get_jsondata("username", "arzt").toObject().value("birthday").toString(), QString("1968-09-03"));
        user_prefs::reset();
    }

    // The chat tab's column lists the demo's templates; a row added in the
    // editor is listed after a reload.
    void chatTemplatesRoad()
    {
        show_tab(keys::tab::kChat);
        chat::ChatTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<chat::ChatTabUI*>(window->tab_object(keys::tab::kChat))) != nullptr,
                                 5000);
        QTRY_COMPARE_WITH_TIMEOUT(tab->templates_list()->count(), 4, 10000);
        QCOMPARE(tab->templates_list()->item(0)->text(), QString("Bitte {::Blut::Urin::EKG} vorbereiten"));
        tab->templates_add_button()->setFocus();
        qobject_cast<QToolButton*>(tab->templates_add_button())->click();
        QPointer<chat::ChatChooser> editor = tab->chooser();
        QVERIFY(editor && editor->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(editor->loaded(), 10000);
        QCOMPARE(editor->table()->rowCount(), 4);
        editor->add_row();
        editor->table()->setItem(4, 0, new QTableWidgetItem("Labor hat angerufen"));
        editor->save();
        QTRY_VERIFY_WITH_TIMEOUT(!editor || !editor->isVisible(), 10000);
        QCOMPARE(tab->templates_list()->count(), 4);
        qobject_cast<QToolButton*>(tab->templates_reload_button())->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->templates_list()->count(), 5, 10000);
        QVERIFY(!tab->templates_list()->findItems("Labor hat angerufen", Qt::MatchExactly).isEmpty());
    }

    // As administrator: "&Einstellungen" → "KBV-Austausch" shows the demo's
    // versions; an export of patient 1001 runs to its end and its ZIP is
    // saved byte for byte.
    void settingsExchangeRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        const QString target = data.filePath("kbv_export.zip");
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest&) { return QStringList{target}; });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("datenaustausch")->click();
            auto* page = qobject_cast<aw::AwSchnittstelleUI*>(dialog->built("datenaustausch"));
            if (check(page, "exchange page")) {
                QPushButton* start = nullptr;
                for (auto* b : page->findChildren<QPushButton*>())
                    if (b->text() == "Export starten")
                        start = b;
                auto* versions = page->export_tab()->findChildren<QComboBox*>().value(1);
                if (check(start && QTest::qWaitFor([start] { return start->isEnabled(); }, 10000), "info")) {
                    check(versions && versions->itemText(0) == "1.1.0", "versions");
                    for (auto* r : page->findChildren<QRadioButton*>())
                        if (r->text() == "Bestimmte Patienten:")
                            r->setChecked(true);
                    for (auto* e : page->findChildren<QLineEdit*>())
                        if (e->placeholderText() == "Patientennummern, durch Komma getrennt")
                            e->setText("1001");
                    start->click();
                    check(QTest::qWaitFor([page, &target] {
                              for (auto* l : page->findChildren<QLabel*>())
                                  if (l->text() == "Gespeichert: " + target)
                                      return true;
                              return false;
                          }, 20000), "saved");
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        dialogs::set_file_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, (QStringList{"Export", "Datenschutz"}));
        QFile zip(target);
        QVERIFY(zip.open(QIODevice::ReadOnly));
        QCOMPARE(QCryptographicHash::hash(zip.readAll(), QCryptographicHash::Sha256).toHex(),
                 test::generatedSha256(3 * 1024 * 1024 + 512));
        QCOMPARE(demo.requestsTo("POST", "/admin/aw/export").last().jsonObject().value("patnums").toArray(), QJsonArray{1001});
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
    }

    // As administrator, the tab "Import": the demo's export on the server is
    // checked, imported into the existing records (after the question), its
    // two reports saved, and the import undone.
    void settingsExchangeImportRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, asked, failures;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        QTemporaryDir folder;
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
        msg::set_hook([&asked](const msg::Request& r) {
            asked << r.title;
            return QMessageBox::Yes;
        });
        const auto label_shown = [](QWidget* root, const QString& text) {
            return QTest::qWaitFor([root, text] {
                for (auto* l : root->findChildren<QLabel*>())
                    if (l->text() == text)
                        return true;
                return false;
            }, 20000);
        };
        const auto button = [](QWidget* root, const QString& text) -> QPushButton* {
            for (auto* b : root->findChildren<QPushButton*>())
                if (b->text() == text)
                    return b;
            return nullptr;
        };
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("datenaustausch")->click();
            auto* page = qobject_cast<aw::AwSchnittstelleUI*>(dialog->built("datenaustausch"));
            if (check(page, "exchange page")) {
                aw::_ImportTab* tab = page->import_tab();
                page->findChild<QTabWidget*>()->setCurrentWidget(tab);
                auto* sources = tab->findChildren<QComboBox*>().value(0);
                if (check(sources && QTest::qWaitFor([sources] { return sources->currentData().toString() == "Praxis_Alt_AWS.zip"; }, 10000),
                          "sources")) {
                    button(tab, "Ausfuhr vom Server verwenden")->click();
                    check(label_shown(tab, "Quelle: Praxis_Alt_AWS.zip"), "source");
                    button(tab, "2. Prüfen")->click();
                    check(QTest::qWaitFor([tab] { return tab->plan_table()->rowCount() == 2; }, 20000), "plan");
                    QPushButton* run = button(tab, "3. Importieren");
                    if (check(run->isEnabled(), "import allowed")) {
                        run->click();
                        check(label_shown(tab, "Report gespeichert in " + folder.path()), "report saved");
                    }
                    check(QTest::qWaitFor([tab] { return tab->history_table()->rowCount() == 1; }, 10000), "history");
                    tab->history_table()->selectRow(0);
                    tab->undo_selected();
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
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), (QStringList{"Report_imp-1.pdf", "Report_imp-1.xml"}));
        const QJsonObject run = demo.requestsTo("POST", "/admin/aw/import/imp-1/run").last().jsonObject();
        QCOMPARE(run.value("confirm_existing_data"), QJsonValue(true));
        QCOMPARE(run.value("decisions").toObject().value("Patient-1").toObject().value("patnum"), QJsonValue(1001));
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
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
            BatchAiDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<BatchAiDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "batch dialog"))
                return;
            if (check(QTest::qWaitFor([dialog] { return dialog->start_button()->isEnabled(); }, 10000), "statistics")) {
                check(dialog->stats_label()->text().contains("Dokumente"), "statistics text");
                dialog->start_button()->click();
                check(QTest::qWaitFor([dialog] { return dialog->progress_label()->text().startsWith("Abgeschlossen: "); },
                                      10000),
                      "finished");
                end_line = dialog->progress_label()->text();
            }
            dialog->reject();
        });
        entry->trigger();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY2(end_line.endsWith(" Dateien, 0 Fehler"), qPrintable(end_line));
        const auto starts = demo.requestsTo("POST", "/ai/batch/start");
        QCOMPARE(starts.size(), 1);
        QCOMPARE(starts.first().formValue("mode"), QString("missing"));
        QVERIFY(!starts.first().hasForm("patnum"));
    }

    // As administrator: "&Einstellungen" → "KI" shows the demo's choice and
    // saves another one.
    void settingsAiRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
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
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            if (check(dialog->menu_button("ki"), "menu entry")) {
                dialog->menu_button("ki")->click();
                auto* page = qobject_cast<AiSettingsWidget*>(dialog->built("ki"));
                if (check(page, "ki page")
                    && check(QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000), "loaded")) {
                    check(page->choice()->currentData().toInt() == 2, "demo's two years");
                    status = page->status_label()->text();
                    page->choice()->setCurrentIndex(page->choice()->findData(5));
                    page->save_button()->click();
                    check(QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000), "reloaded");
                    check(page->choice()->currentData().toInt() == 5, "five years after reload");
                    // Back to the demo's choice for the roads after this one.
                    page->choice()->setCurrentIndex(page->choice()->findData(2));
                    page->save_button()->click();
                    QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000);
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY2(status.contains("KI-Guthaben: 18,50 € übrig."), qPrintable(status));
        QCOMPARE(cards.value(0), QString("KI-Verschlagwortung: Gespeichert. Gilt für die ganze Praxis."));
        const auto puts = demo.requestsTo("PUT", "/ai/settings");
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
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->index_of_file(file) >= 0,
                                 10000);
        fileviewer::DocumentTab* tab = viewer->document_tab(viewer->index_of_file(file));
        QStringList shown, failures, first_row;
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
        QTimer::singleShot(0, this, [&] {
            DocumentShareDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<DocumentShareDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "share dialog"))
                return;
            if (check(QTest::qWaitFor([dialog] { return !dialog->busy(); }, 10000), "loaded")) {
                target = dialog->target_label()->text();
                rows_before = dialog->table()->rowCount();
                check(dialog->send_button()->isEnabled(), "can send");
                QSignalSpy listed(dialog, &DocumentShareDialog::listed);
                dialog->send_button()->click();
                check(listed.wait(10000), "listed again");
                rows_after = dialog->table()->rowCount();
                for (int c = 0; c < 4 && rows_after > 0; ++c)
                    first_row << (dialog->table()->item(0, c) ? dialog->table()->item(0, c)->text() : QString());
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
        QCOMPARE(first_row.mid(0, 2), (QStringList{"Dokument", "HbA1c leicht erhöht"}));
        QCOMPARE(first_row.value(3), QString("aktiv"));
        const QJsonObject sent = demo.requestsTo("POST", "/document-shares").last().jsonObject();
        QCOMPARE(sent.value("file").toString(), file);
        QCOMPARE(sent.value("patnum").toInteger(), 1001);
        QCOMPARE(sent.value("days").toInt(), 7);
        viewer->close();
    }

    // As administrator: "&Einstellungen" → "Online-Rezeption" shows the
    // demo's settings; a knob label of blanks is saved as
    // "Online-Rezeption". "SMS" shows the demo's route; a test SMS to
    // "0170 1234567" reaches the demo as "+491701234567".
    void settingsOnlineReceptionAndSmsRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures, questions;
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
        msg::set_hook([&](const msg::Request& r) {
            questions << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("rezeption")->click();
            auto* page = qobject_cast<OnlineReceptionSettingsWidget*>(dialog->built("rezeption"));
            if (check(page, "reception page") && check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded")) {
                check(page->field("praxis_phone")->text() == "0761 555120", "phone");
                check(page->field("praxis_name")->placeholderText() == "Hausarztpraxis am Lindenhof", "effective name");
                check(page->combo("termin_mode")->currentData().toString() == "buchung", "mode");
                check(page->knob_list()->count() == 7 && page->knob_list()->item(0)->text() == "Termin", "knob topics");
                check(page->status_label()->text() == "Online-Rezeption ist eingeschaltet.", "status");
                check(page->save_button()->isEnabled(), "editable");
                page->field("widget_label")->setText("   ");
                page->save();
                check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 10000), "saved");
            }
            dialog->menu_button("sms")->click();
            auto* sms = qobject_cast<SmsSettingsWidget*>(dialog->built("sms"));
            if (check(sms, "sms page")
                && check(QTest::qWaitFor([sms] { return sms->row_value("route")->text().startsWith("Über Kalvoria"); }, 10000),
                         "route")) {
                check(sms->row_value("sender")->text() == "„PraxisLinde“ – Patienten können auf einen Namen nicht antworten",
                      "sender");
                check(sms->row_value("countries")->text() == "Deutschland, Österreich, Schweiz", "countries");
                sms->number_field()->setText("0170 1234567");
                sms->send_test();
                check(QTest::qWaitFor([sms] { return sms->test_result()->text() == "Test-SMS an +491701234567 gesendet."; },
                                      10000),
                      "test sms");
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards, QStringList{"Online-Rezeption: Gespeichert."});
        QCOMPARE(questions, QStringList{"Test-SMS: Test-SMS an +491701234567 senden?"});
        QCOMPARE(demo.requestsTo("PUT", "/settings/online-reception").last().jsonObject().value("widget_label").toString(),
                 QString("Online-Rezeption"));
        QCOMPARE(demo.requestsTo("POST", "/proxy/sms").last().jsonObject().value("to").toString(), QString("+491701234567"));
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
    }

    // The reply dialog behind the demo's online request (task 503), as the
    // task list and the timeline open it: an SMS reply goes out and the
    // dialog ends accepted.
    void onlineReplyRoad()
    {
        QStringList infos;
        msg::set_hook([&](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        std::unique_ptr<QWidget> w(Registry::instance().create(Host::Window, keys::window::kOnlineReply, window,
                                                               {{keys::arg::kTaskId, QVariant::fromValue<qint64>(503)}}));
        auto* dialog = qobject_cast<OnlineReplyDialog*>(w.get());
        QVERIFY(dialog);
        dialog->show();
        QTRY_VERIFY_WITH_TIMEOUT(dialog->loaded(), 10000);
        QVERIFY(dialog->heading());
        QVERIFY(dialog->heading()->text().contains("Anna Müller (geb. 12.03.1958) · Vorgang R-7K2Q"));
        QCOMPARE(dialog->templates()->count(), 3);
        dialog->templates()->setCurrentIndex(1);
        Q_EMIT dialog->templates()->activated(1);
        QSignalSpy finished(dialog, &QDialog::finished);
        dialog->send_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(infos, QStringList{"Antwort an Patient: Gesendet (SMS an +491605551001). In der Aufgabe vermerkt."});
        QCOMPARE(demo.requestsTo("POST", "/online-requests/71/reply").last().jsonObject().value("text").toString(),
                 QString("Ihr Rezept liegt ab morgen 10 Uhr an der Anmeldung bereit."));
        warn_on_messages();
    }

    // "&Hilfe" → "&Fehler melden...": a subject, send; the demo files the
    // report with the log and the system lines and answers its number.
    // "&Wunsch äußern..." opens the same dialog on the wish.
    void bugReportRoad()
    {
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        QAction* entry = menu_action(window, QStringLiteral("&Fehler melden..."));
        QVERIFY(entry);
        QString title;
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<BugReportDialog*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->send_button()->isEnabled() || !title.isEmpty())
                return;
            title = dialog->windowTitle();
            dialog->summary()->setText("Straßentest: Liste bleibt leer");
            dialog->description()->setPlainText("Archiv geöffnet, die Liste blieb leer.");
            dialog->send_button()->click();
        });
        driver.start(50);
        entry->trigger();
        driver.stop();
        QCOMPARE(title, QString("Fehler melden — Kalvoria"));
        QCOMPARE(infos, QStringList{"Gesendet: Vielen Dank! Der Fehlerbericht ist bei Havrel eingegangen (Nr. 1)."});
        const QJsonObject sent = demo.requestsTo("POST", "/support/report").last().jsonObject();
        QCOMPARE(sent.value("kind").toString(), QString("bug"));
        QCOMPARE(sent.value("summary").toString(), QString("Straßentest: Liste bleibt leer"));
        QVERIFY(!sent.value("log").toString().isEmpty());
        const QString system = sent.value("system_info").toString();
        QVERIFY2(system.contains("\nBenutzer: arzt (") && system.endsWith("\nServer-Version: 3.0.0"), qPrintable(system));

        bool wish = false;
        QObject::connect(&driver, &QTimer::timeout, [&] {
            if (auto* dialog = qobject_cast<BugReportDialog*>(QApplication::activeModalWidget())) {
                wish = dialog->is_wish() && dialog->send_button()->text() == QLatin1String("Wunsch senden");
                dialog->reject();
            }
        });
        title = "done";
        driver.start(50);
        menu_action(window, QStringLiteral("&Wunsch äußern..."))->trigger();
        driver.stop();
        QVERIFY(wish);
        warn_on_messages();
    }

    // An exception thrown in a slot reaches the crash dialog of the
    // assembled client; "Fehlerbericht senden" files it with its traceback.
    void crashReportRoad()
    {
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        QString line;
        dialogs::set_modal_hook([&line](QDialog* d) -> int {
            auto* crash = qobject_cast<CrashDialog*>(d);
            if (!crash)
                return QDialog::Rejected;
            line = crash->error_line()->text();
            crash->description()->setPlainText("Im Straßentest");
            QTimer::singleShot(0, crash->send_button(), &QPushButton::click);
            return crash->exec(); // sending accepts it
        });
        QTimer::singleShot(0, window, [] { throw std::runtime_error("Absichtlicher Fehler im Straßentest"); });
        QTRY_COMPARE_WITH_TIMEOUT(infos.size(), 1, 10000);
        dialogs::set_modal_hook({});
        warn_on_messages();
        QCOMPARE(line, QString("std::runtime_error: Absichtlicher Fehler im Straßentest"));
        QCOMPARE(infos.first(), QString("Gesendet: Vielen Dank! Der Fehlerbericht ist bei Havrel eingegangen (Nr. 2)."));
        const QJsonObject sent = demo.requestsTo("POST", "/support/report").last().jsonObject();
        QCOMPARE(sent.value("category").toString(), QString("Absturz / Crash"));
        QCOMPARE(sent.value("description").toString(), QString("Im Straßentest"));
        const QString traceback = sent.value("traceback").toString();
        QVERIFY(traceback.startsWith("Stack (most recent call first):\n"));
        QVERIFY(traceback.endsWith("std::runtime_error: Absichtlicher Fehler im Straßentest\n"));
    }

    // As administrator: "&Einstellungen" → "Zugriffe" shows the demo's
    // newest accesses and pages to older ones; "System-Status" shows the
    // demo's report worst first; "Farbtags" creates a tag that the patient
    // window's tag menu then offers.
    void settingsAccessLogStatusAndTagsRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList failures, infos, boxes, cards;
        QString first_time, badge;
        int tags_before = -1, tags_after = -1;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* tag = qobject_cast<ColorTagDialog*>(d)) {
                tag->name_field()->setText("Befund besprochen");
                tag->select_emoji(color_tags::emoji_table().value(14));
                return QDialog::Accepted;
            }
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->title_text() + ": " + card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            if (check(dialog->menu_button("zugriffe"), "Zugriffe entry")) {
                dialog->menu_button("zugriffe")->click();
                auto* log = qobject_cast<ZugriffsprotokollUI*>(dialog->built("zugriffe"));
                if (check(log, "access log page")
                    && check(QTest::qWaitFor([log] { return !log->loading() && log->table()->rowCount() > 0; }, 10000),
                             "first page")) {
                    infos << log->info_label()->text();
                    first_time = log->table()->item(0, 0)->text();
                    log->older_button()->click();
                    check(QTest::qWaitFor([log] { return !log->loading() && log->offset() == 200; }, 10000), "older");
                    infos << log->info_label()->text();
                }
            }
            if (check(dialog->menu_button("healthcheck"), "System-Status entry")) {
                dialog->menu_button("healthcheck")->click();
                auto* status = qobject_cast<HealthCheckTabUI*>(dialog->built("healthcheck"));
                if (check(status, "status page")
                    && check(QTest::qWaitFor([status] { return status->check_button()->isEnabled()
                                                           && !status->category_boxes().isEmpty(); }, 10000),
                             "report")) {
                    badge = status->badge()->text();
                    for (QGroupBox* b : status->category_boxes())
                        boxes << b->title();
                }
            }
            if (check(dialog->menu_button("colortags"), "Farbtags entry")) {
                dialog->menu_button("colortags")->click();
                auto* tags = qobject_cast<ColorTagsSettingsUI*>(dialog->built("colortags"));
                if (check(tags, "tags page")
                    && check(QTest::qWaitFor([tags] { return tags->card_count() > 0; }, 10000), "tags")) {
                    tags_before = tags->card_count();
                    tags->new_button()->click();
                    check(QTest::qWaitFor([tags, tags_before] { return tags->card_count() == tags_before + 1; },
                                          10000),
                          "new tag shown");
                    tags_after = tags->card_count();
                }
            }
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(infos.size(), 2);
        QVERIFY2(infos[0].startsWith("1–200 von ") && infos[0].endsWith(" Einträgen"), qPrintable(infos[0]));
        QVERIFY2(infos[1].startsWith("201–"), qPrintable(infos[1]));
        QCOMPARE(demo.requestsTo("GET", "/admin/access-log").first().queryValue("offset"), QString("0"));
        const QDateTime newest = QDateTime::fromString(first_time, "dd.MM.yyyy HH:mm:ss");
        QVERIFY2(newest.isValid() && newest <= QDateTime::currentDateTime(), qPrintable(first_time));
        QCOMPARE(badge, QString("❌ Probleme erkannt"));
        QCOMPARE(boxes.value(0), QString("❌  Sicherung"));
        QCOMPARE(boxes.value(1), QString("⚠️  Speicher"));
        QCOMPARE(boxes.size(), 5);
        QVERIFY2(cards.isEmpty(), qPrintable(cards.join(", ")));
        QCOMPARE(tags_after, tags_before + 1);

        // The patient window's tag menu offers the new tag.
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget, 5000);
        PatientTabUI* files = patient->container(0)->patwidget;
        QTRY_VERIFY_WITH_TIMEOUT(files->table()->rowCount() > 0, 5000);
        QMenu* menu = files->tag_menu(0);
        QVERIFY(menu);
        QStringList entries;
        for (QAction* a : menu->actions())
            entries << a->text();
        QVERIFY2(entries.contains(QString("   ✅ Befund besprochen")), qPrintable(entries.join(" | ")));
        patient->close();
    }

    // As administrator: "&Einstellungen" → "Import", a folder with two PDFs
    // of demo patients, "Als Documents (Binary in Datenbank)", no dump: the
    // log counts two imported and both show in those patients' lists.
    void settingsImportRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        const QString folder = data.filePath("altsystem");
        QVERIFY(QDir().mkpath(folder));
        for (const QString& name : {QStringLiteral("1001_Befund.pdf"), QStringLiteral("1002_Labor.pdf")}) {
            QFile pdf(folder + "/" + name);
            QVERIFY(pdf.open(QIODevice::WriteOnly));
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
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("import")->click();
            auto* page = qobject_cast<QuendalImportTool*>(dialog->built("import"));
            if (check(page, "import page")) {
                for (auto* b : page->findChildren<QPushButton*>())
                    if (b->text() == "Durchsuchen" && b->parentWidget()->findChild<QLineEdit*>() == page->folder_field())
                        b->click();
                check(page->folder_field()->text() == folder, "folder chosen");
                page->documents_mode()->setChecked(true);
                page->start_button()->click();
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
        QVERIFY2(log.contains("PDF-Dateien - Importiert: 2") && log.contains("PDF-Dateien - Fehler: 0"), qPrintable(log.join('\n')));
        QCOMPARE(demo.requestsTo("POST", "/documents/import/").size(), 2);
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());

        // Each patient's document list shows the imported document.
        for (const QString& patnum : {QStringLiteral("1001"), QStringLiteral("1002")}) {
            window->open_patient(patnum);
            PatShow* patient = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
            const auto imported_row = [patient, patnum] {
                for (int i = 0; i < patient->tabs()->count(); ++i) {
                    PatientCard* card = patient->card(i);
                    PatientContainerTabUI* c = patient->container(i);
                    if (!card || card->patnum() != patnum || !c || !c->patwidget)
                        continue;
                    QTableWidget* t = c->patwidget->table();
                    for (int r = 0; r < t->rowCount(); ++r)
                        if (t->item(r, 4) && t->item(r, 4)->text() == QLatin1String("Import aus altem System"))
                            return true;
                }
                return false;
            };
            QTRY_VERIFY_WITH_TIMEOUT(imported_row(), 10000);
        }
    }

    // As admin: a personal IMAP account for the road's Dovecot added on the
    // settings page "usermail", tested and saved; the E-Mail tab lists it
    // without a restart, and drops it again after "Löschen".
    void settingsMailAccountRoad()
    {
        if (!test::Dovecot::available())
            QFAIL("dovecot-imapd fehlt (scripts/install-deps.sh) oder der Test läuft nicht als root");
        test::Dovecot dovecot(test::Dovecot::Options{false, true, {}});
        QVERIFY2(dovecot.start(), qPrintable(dovecot.error()));
        qputenv("QUENDAL_MAIL_CA_FILE", dovecot.ca_file().toUtf8());
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        show_tab(keys::tab::kEmail);
        mailtab::EmailClientTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<mailtab::EmailClientTabUI*>(window->tab_object(keys::tab::kEmail))) != nullptr,
                                 5000);
        tab->load_accounts();
        QTRY_COMPARE_WITH_TIMEOUT(tab->tree()->topLevelItemCount(), 1, 10000);

        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures;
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
            auto* account = qobject_cast<mailsettings::MailAccountDialog*>(d);
            if (!check(account, "account dialog"))
                return QDialog::Rejected;
            account->field("name")->setText("Road-Postfach");
            account->field("email")->setText("anna@praxis.example");
            account->field("smtp_server")->setText("");
            account->field("imap_server")->setText("127.0.0.1");
            account->field("imap_port")->setText(QString::number(dovecot.imaps_port()));
            account->field("imap_user")->setText(test::Dovecot::kUser);
            account->field("imap_password")->setText(test::Dovecot::kPassword);
            account->encryption("imap")->setCurrentText("tls");
            account->test_button()->click();
            check(QTest::qWaitFor([account] { return account->test_button()->isEnabled(); }, 15000), "test ended");
            account->save_button()->click();
            return account->result();
        });
        bool ran = false;
        QTimer::singleShot(0, this, [&] {
            CustomDialog* found = nullptr;
            QTest::qWaitFor([&found] { return (found = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(found, "settings dialog"))
                return;
            QPointer<CustomDialog> dialog(found);
            dialog->menu_button("usermail")->click();
            QWidget* page = dialog->built("usermail");
            auto* ui = page ? page->findChild<mailsettings::MailSettingsUI*>() : nullptr;
            if (check(ui, "usermail page")) {
                check(ui->list()->count() == 0, "no account yet");
                page->findChild<QPushButton*>("add_imap")->click();
                check(ui->list()->count() == 1, "card after save");
                ran = true;
            }
            if (dialog && dialog->isVisible())
                dialog->reject();
        });
        entry->trigger();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY(ran);
        QCOMPARE(cards, (QStringList{"Test erfolgreich: Verbindung erfolgreich getestet!", "Erfolg: Gespeichert!"}));
        QTRY_COMPARE_WITH_TIMEOUT(tab->tree()->topLevelItemCount(), 2, 10000);
        QCOMPARE(tab->tree()->topLevelItem(1)->text(0), QString("Road-Postfach"));
        const QJsonArray stored = servcon::get_jsondata("settings/usermail/user", "1").toArray();
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().toObject().value("imap_port").toInt(), int(dovecot.imaps_port()));

        // Deleting it from the page takes it off the tab as well.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* found = nullptr;
            QTest::qWaitFor([&found] { return (found = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(found, "settings dialog"))
                return;
            QPointer<CustomDialog> dialog(found);
            dialog->menu_button("usermail")->click();
            auto* ui = dialog->built("usermail")->findChild<mailsettings::MailSettingsUI*>();
            if (check(ui && ui->list()->count() == 1, "card listed"))
                ui->list()->itemWidget(ui->list()->item(0))->findChild<QPushButton*>("cardDelete")->click();
            if (dialog && dialog->isVisible())
                dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(cards.last(), QString("Erfolg: Gelöscht!"));
        QTRY_COMPARE_WITH_TIMEOUT(tab->tree()->topLevelItemCount(), 1, 10000);
        tab->sauber_beenden();
        qunsetenv("QUENDAL_MAIL_CA_FILE");
    }

    // As MFA, the tab "Aufgaben": the demo's voicemail task 502 offers
    // "Anhören" (the voicemail dialog with the transcript) and "Termin
    // vergeben": the free-slot search proposes a time, another workstation
    // books it meanwhile, the 409 is confirmed and the booking repeated with
    // force; the task gets the note and "Erledigt", and the list shows it done.
    void taskVoicemailToAppointmentRoad()
    {
        config::set_access_token(demo.issueToken("mfa"));
        QVERIFY(config::create_userinfo());
        show_tab(keys::tab::kAufgaben);
        tasks::TaskTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tab = qobject_cast<tasks::TaskTabUI*>(window->tab_object(keys::tab::kAufgaben))) != nullptr,
                                 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading() && tab->tasks().size() >= 6, 10000);
        const auto card_of = [tab](int id) -> QWidget* {
            for (int i = 0; i < tab->list()->count(); ++i)
                if (tasks::TaskTabUI::task_of(tab->list()->item(i)).value("id").toInt() == id)
                    return tab->list()->itemWidget(tab->list()->item(i));
            return nullptr;
        };
        const auto button = [](QWidget* card, const QString& text) -> QPushButton* {
            for (auto* b : card->findChildren<QPushButton*>())
                if (b->text() == text)
                    return b;
            return nullptr;
        };
        QWidget* card = card_of(502);
        QVERIFY(card);
        QVERIFY(button(card, "Anhören"));
        QVERIFY(button(card, "Termin vergeben"));

        QString transcript;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* v = qobject_cast<VoicemailDialog*>(d);
            if (!v)
                return int(QDialog::Rejected);
            (void)QTest::qWaitFor([v] { return v->loaded(); }, 10000);
            transcript = v->transcript()->toPlainText();
            return int(QDialog::Rejected);
        });
        button(card, "Anhören")->click();
        QVERIFY2(transcript.contains("Blutabnahme"), qPrintable(transcript));

        QStringList asked;
        msg::set_hook([&](const msg::Request& r) {
            asked << r.title;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
        QVariantList slot;
        dialogs::set_modal_hook([&](QDialog* d) {
            if (auto* free = qobject_cast<calendar::FreeSlotDialog*>(d)) {
                free->take_button()->click();
                slot = free->property("result_slot").toList();
                return free->result();
            }
            auto* a = qobject_cast<booking::AppointmentDialog*>(d);
            if (!a)
                return int(QDialog::Rejected);
            a->user_choice()->setCurrentIndex(a->user_choice()->findData("mfa"));
            a->find_free_slot();
            // Another workstation takes the proposed time for the same calendar.
            const QJsonObject other = a->get_data();
            QJsonObject taken{{"title", "Telefonat"}, {"start_date", other.value("start_date")},
                              {"end_date", other.value("end_date")}, {"user", other.value("user")}};
            servcon::_api("POST", "calendar/appointments", {}, taken);
            a->_validate_and_accept();
            return a->result();
        });
        button(card, "Termin vergeben")->click();
        dialogs::set_modal_hook(nullptr);
        QCOMPARE(slot.size(), 3);
        QCOMPARE(asked, (QStringList{"Überschneidung", "Termin vergeben"}));
        const QList<test::RecordedRequest> posts = demo.requestsTo("POST", "/calendar/appointments");
        QCOMPARE(posts.last().queryValue("force"), QString("true"));
        QCOMPARE(posts.last().jsonObject().value("patient_number").toVariant().toString(), QString("1003"));
        const QJsonObject patch = demo.requestsTo("PATCH", "/tasks/502").last().jsonObject();
        QCOMPARE(patch.value("status").toString(), QString("Erledigt"));
        QVERIFY(patch.value("description").toString().contains("Termin vergeben: "));

        QTRY_VERIFY_WITH_TIMEOUT(!tab->loading() && card_of(502) && button(card_of(502), "Offen"), 10000);
        const QJsonObject done = tasks::TaskTabUI::task_of(tab->list()->item(tab->list()->count() - 1));
        QVERIFY(done.value("status").toString() == "Erledigt");
        QVERIFY(!button(card_of(502), "Termin vergeben"));
        warn_on_messages();
    }

    // As the administrator: "Admin" lists the demo's users, a new user is
    // saved, listed and can log in; the sole "admin" cannot be deleted. The
    // permission and group pages read the demo's groups.
    void settingsUserAdministrationRoad()
    {
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        QStringList cards, failures, rows;
        int permission_groups = -1, group_rows = -1;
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
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog"))
                return;
            dialog->menu_button("admin")->click();
            auto* page = qobject_cast<AdminTabUI*>(dialog->built("admin"));
            if (check(page, "admin page") && check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded")) {
                for (int i = 0; i < page->user_list()->count(); ++i)
                    rows << page->user_list()->item(i)->text();
                page->add_User();
                page->field("username")->setText("neumann");
                page->field("prename")->setText("Nina");
                page->field("name")->setText("Neumann");
                page->field("birthday")->setText("01.02.1990");
                page->field("password")->setText("Sommer2026");
                page->field("password2")->setText("Sommer2026");
                page->role_box()->setCurrentText("mfa");
                QSignalSpy listed(page, &AdminTabUI::list_loaded);
                page->patch_user(true);
                check(listed.wait(10000), "list reloaded");
                bool found = false;
                for (int i = 0; i < page->user_list()->count(); ++i)
                    found = found || page->user_list()->item(i)->text() == "Neumann, Nina(neumann)";
                check(found, "new user listed");
                page->user_list()->clearSelection();
                QSignalSpy deleted(page, &AdminTabUI::delete_finished);
                page->delete_user();
                check(deleted.wait(10000), "delete answered");
            }
            dialog->menu_button("permissions")->click();
            if (auto* p = qobject_cast<PermissionsSettingsUI*>(dialog->built("permissions"));
                check(p, "permissions page") && QTest::qWaitFor([p] { return p->loaded(); }, 10000))
                permission_groups = p->group_box()->count();
            dialog->menu_button("usergroups")->click();
            if (auto* g = qobject_cast<UserGroupsSettingsUI*>(dialog->built("usergroups"));
                check(g, "groups page") && QTest::qWaitFor([g] { return g->loaded(); }, 10000))
                group_rows = g->model()->rowCount();
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(rows, (QStringList{"Hoffmann, Petra(admin)", "Berger, Thomas(arzt)", "Krüger, Sabine(krueger)",
                                   "Schneider, Julia(mfa)", "Wagner, Lukas(helfer)", "Braun, Monika(braun)"}));
        QCOMPARE(cards, (QStringList{"Nutzer: Änderungen erfolgreich gespeichert!",
                                     "Löschen: Löschen nicht möglich. Der Nutzer ist der letzte Administrator"}));
        QVERIFY(demo.requestsTo("DELETE", "/userid/1").isEmpty());
        QCOMPARE(permission_groups, 4); // three role groups and the demo's "Labor-Team"
        QCOMPARE(group_rows, 5);

        const login::LoginAnswer answer = login::post_login("neumann", "Sommer2026");
        QCOMPARE(int(answer.kind), int(login::LoginAnswer::Kind::Token));
        config::set_access_token(answer.access_token);
        QVERIFY(config::create_userinfo());
        QCOMPARE(config::user().value("birthday").toString(), QString("1990-02-01"));
        QCOMPARE(config::user().value("role").toString(), QString("mfa"));
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
    }

    // The side panel's e-mail icon opens "E-Mail senden" for the handed-over
    // patient; the relay request reaches the demo and the window closes.
    void sendEmailFromSidePanelRoad()
    {
        // The practice software hands over Anna Müller with her address.
        const QString file = data.filePath("bdt/patient.bdt");
        const auto line = [](const char* field, const QByteArray& content) {
            return QByteArray::number(3 + 4 + content.size() + 2).rightJustified(3, '0') + field + content + "\r\n";
        };
        QFile::remove(file);
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(line("8000", "6310") + line("3000", "1001") + line("3101", QString("Müller").toLatin1())
                    + line("3102", "Anna") + line("3619", "anna.mueller@mail.example"));
        }
        auto* panel = window->findChild<SidePanel*>();
        QVERIFY(panel);
        auto* address = panel->findChild<QLabel*>("emailLine");
        QVERIFY(address);
        QTRY_COMPARE_WITH_TIMEOUT(address->text(), QString("anna.mueller@mail.example"), 10000);
        auto* icon = panel->findChild<QToolButton*>("mailButton");
        QVERIFY(icon);
        icon->click();
        QPointer<send::EmailSend> mail;
        QTRY_VERIFY_WITH_TIMEOUT((mail = top_level<send::EmailSend>()) != nullptr, 5000);
        QCOMPARE(mail->windowTitle(), QString("Kalvoria - E-Mail senden"));
        QCOMPARE(mail->to_field()->text(), address->text());
        mail->subject_field()->setText("Ihr Termin");
        mail->message_field()->setPlainText("Guten Tag, Ihr Termin ist bestätigt.");
        mail->send_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!mail || !mail->isVisible(), 5000);
        const QJsonObject sent = demo.requestsTo("POST", "/email/email").last().jsonObject();
        QCOMPARE(sent.value("to").toString(), address->text());
        QCOMPARE(sent.value("subject").toString(), QString("Ihr Termin"));
    }

    // The toolbar's SMS window sends one SMS over the demo's hosted route.
    void sendSmsFromToolbarRoad()
    {
        QStringList infos;
        msg::set_hook([&infos](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        auto* icon = window->findChild<QToolButton*>("toolbar.sms");
        QVERIFY(icon);
        const int before = demo.requestsTo("POST", "/proxy/sms").size();
        icon->click();
        QPointer<send::SMSSend> sms;
        QTRY_VERIFY_WITH_TIMEOUT((sms = top_level<send::SMSSend>()) != nullptr, 5000);
        QVERIFY(sms->route_label()->text().startsWith("Versand über Kalvoria"));
        sms->to_field()->setText("0170 7654321");
        sms->message_field()->setPlainText("Ihr Rezept liegt zur Abholung bereit.");
        sms->send_button()->click();
        warn_on_messages();
        QCOMPARE(infos, QStringList{"Nachricht: Nachricht gesendet."});
        QTRY_VERIFY_WITH_TIMEOUT(!sms || !sms->isVisible(), 5000);
        const QList<test::RecordedRequest> posts = demo.requestsTo("POST", "/proxy/sms");
        QCOMPARE(posts.size(), before + 1);
        QCOMPARE(posts.last().jsonObject().value("to").toString(), QString("+491707654321"));
    }

    // The backup page in the settings dialog: a backup made, downloaded
    // into the chosen file and verified; statistics and history shown.
    void settingsBackupRoad()
    {
        config::set_access_token(demo.issueToken("admin"));
        QVERIFY(config::create_userinfo());
        QAction* entry = menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        const QString target = data.filePath("praxis-backup.enc");
        QStringList failures, titles, texts, history;
        QString total;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        msg::set_hook([&](const msg::Request& r) {
            titles << r.title;
            texts << r.text;
            return (r.buttons & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        });
        dialogs::set_file_hook([&](QWidget*, const dialogs::FileRequest& request) {
            return request.mode == dialogs::FileRequest::Mode::Save || request.mode == dialogs::FileRequest::Mode::Open
                       ? QStringList{target}
                       : QStringList();
        });
        QTimer::singleShot(0, this, [&] {
            CustomDialog* dialog = nullptr;
            QTest::qWaitFor([&dialog] { return (dialog = top_level<CustomDialog>()) != nullptr; }, 5000);
            if (!check(dialog, "settings dialog") || !check(dialog->menu_button("backup"), "Backup entry"))
                return;
            dialog->menu_button("backup")->click();
            auto* page = qobject_cast<BackupTabUI*>(dialog->built("backup"));
            if (!check(page, "backup page")) {
                dialog->reject();
                return;
            }
            BackupCreateTab* create = page->create_tab();
            create->password_field()->setText("Praxis-Sicherung-2026");
            create->confirm_field()->setText("Praxis-Sicherung-2026");
            QSignalSpy made(create, &BackupCreateTab::finished);
            create->create_button()->click();
            check(made.wait(20000), "backup made");
            BackupRestoreTab* restore = page->restore_tab();
            restore->browse();
            restore->password_field()->setText("Praxis-Sicherung-2026");
            QSignalSpy verified(restore, &BackupRestoreTab::finished);
            restore->verify_button()->click();
            check(verified.wait(20000), "backup verified");
            BackupScheduleTab* schedule = page->schedule_tab();
            QSignalSpy stats(schedule, &BackupScheduleTab::statistics_loaded);
            QSignalSpy hist(schedule, &BackupScheduleTab::history_loaded);
            schedule->load_statistics();
            schedule->load_history();
            check(QTest::qWaitFor([&] { return stats.size() && hist.size(); }, 10000), "statistics and history");
            total = schedule->total_label()->text();
            for (int r = 0; r < schedule->history_table()->rowCount(); ++r)
                history << schedule->history_table()->item(r, 3)->text();
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_file_hook({});
        warn_on_messages();
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(titles, (QStringList{"Backup erstellen", "Erfolg", "Verifikation erfolgreich"}));
        QVERIFY2(texts.value(1).startsWith("Backup erfolgreich erstellt!\n\nDatei: " + target), qPrintable(texts.value(1)));
        QVERIFY2(texts.value(2).startsWith("Backup ist gültig!"), qPrintable(texts.value(2)));
        QVERIFY2(texts.value(2).contains("• praxis: Hausarztpraxis am Lindenhof"), qPrintable(texts.value(2)));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(demo::demoBackupContent(file.readAll(), "Praxis-Sicherung-2026"));
        QVERIFY(!QFile::exists(target + ".teil"));
        QCOMPARE(total, QString("3 Backups"));
        QCOMPARE(history, (QStringList{"✓ Erfolg", "✗ Fehler", "✓ Erfolg"}));
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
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
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(demo::renderDocumentPdf(QJsonObject{{"doc_type", "Befund"}}, {}, {}));
        }
        QStringList shown;
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
        QSignalSpy done(upload, &UploadTabUI::uploadFinished);
        // The metadata dialog runs its own loop: answered "Ohne Metadaten" from there.
        QTimer answer;
        connect(&answer, &QTimer::timeout, [] {
            if (auto* d = qobject_cast<UploadMetadataDialog*>(QApplication::activeModalWidget()))
                d->without_button()->click();
        });
        answer.start(20);
        upload->upload_paths({path});
        QVERIFY(done.wait(20000));
        answer.stop();
        warn_on_messages();
        QCOMPARE(done.first().at(1).toBool(), true);
        QCOMPARE(shown, QStringList{"\"Befund Upload.pdf\" wurde erfolgreich hochgeladen."});
        QStringList texts;
        bool named = false;
        for (const auto& m : messages) {
            texts << m.first().toString();
            named = named || texts.last().endsWith(" - Dokument an Server gesendet: Befund Upload.pdf");
        }
        QVERIFY2(named, qPrintable(texts.join(" | ")));
        for (const QString& t : texts)
            QVERIFY2(!t.contains('{'), qPrintable(t));
    }

    void closingTheMainWindowClosesTheRest()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) && patient->container(0)->patwidget
                                     && patient->container(0)->patwidget->table()->rowCount() > 0,
                                 5000);
        patient->container(0)->patwidget->cell_clicked(0, 0);
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() == 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->widget(0));
        QVERIFY(tab);
        // The compose dialog is left with "Abbrechen": the copy stays behind it.
        QTimer closer;
        bool copy_while_open = false;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            if (auto* compose = top_level<EmailComposeDialog>(); compose && compose->isVisible()) {
                copy_while_open = viewer->temp_files().size() == 1 && QFile::exists(viewer->temp_files().first());
                compose->cancel_button()->click();
            }
        });
        closer.start(50);
        tab->button("mail")->click();
        closer.stop();
        QVERIFY(copy_while_open);
        QCOMPARE(viewer->temp_files().size(), 1);
        const QString copy = viewer->temp_files().first();
        QVERIFY(QFile::exists(copy));
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String(kPlaceholderName))
                w->close();

        window->close();
        QVERIFY(!patient->isVisible());
        QVERIFY(!viewer->isVisible());
        QVERIFY(!QFile::exists(copy));
    }

    // A start through the assembled start-up against the demo: this
    // workstation's record lacks its scan folder, so the settings dialog
    // opens at "Lokal"; the paths saved end it accepted, the records are
    // read again and the main window opens. There "Server" → "Verbindung
    // testen" finds the demo as the practice server.
    void workstationStartupRoad()
    {
        QTest::qWait(50); // the closed main window's quit has passed
        const QString uuid = wsuuid::p();
        QVERIFY(!uuid.isEmpty());
        QJsonObject station = servcon::get_jsondata("settings/system", encode_segment(uuid)).toObject();
        station.remove("scanpath");
        station.insert("autoscan_enabled", false);
        demo::addWorkstationRoutes(demo, station);
        servcon::invalidate_cache("settings/system");
        const QString scan = data.filePath("scan-road");
        QVERIFY(QDir().mkpath(scan));
        const QByteArray port_before = qgetenv("QUENDAL_SERVER_PORT");
        qputenv("QUENDAL_SERVER_PORT", QByteArray::number(demo.port()));

        StartupSteps steps = app::startup_steps(qApp);
        steps.fetch_release = {};
        steps.offer_update = {};
        const QString base = demo.baseUrl();
        steps.discover = [base] { return QStringList{base}; };
        steps.login = [] { return true; };
        steps.load_preferences = {};
        steps.apply_language = {};
        steps.cleanup_after_update = {};
        steps.renew_certificate = {};
        QStringList failures, cards;
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&cards](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d))
                cards << card->title_text() + ": " + card->message_text();
            return QDialog::Accepted;
        });
        QString first_page;
        int dialogs_shown = 0;
        QTimer driver;
        driver.setInterval(50);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            CustomDialog* dialog = top_level<CustomDialog>();
            if (!dialog || dialog->property("road_driven").toBool())
                return;
            dialog->setProperty("road_driven", true);
            if (++dialogs_shown > 1) {
                dialog->reject(); // asked again: the save did not complete the record
                return;
            }
            auto* page = qobject_cast<WorkstationPage*>(dialog->current_page());
            first_page = page ? "lokal" : "other";
            if (!check(page, "workstation page first")
                || !check(QTest::qWaitFor([page] { return page->loaded(); }, 10000), "loaded")) {
                dialog->reject();
                return;
            }
            check(page->field("bdtpath")->text() == data.filePath("bdt"), "stored BDT folder shown");
            page->field("scanpath")->setText(scan);
            page->lokalupdate();
        });
        driver.start();

        bool main_window_shown = false;
        QString connection_test;
        steps.run_event_loop = [&] {
            driver.stop();
            auto* shown = top_level<MainWindow>();
            main_window_shown = shown && shown != window;
            const QJsonObject stored = servcon::get_jsondata("settings/system", encode_segment(uuid)).toObject();
            check(stored.value("scanpath").toString() == scan, "scan folder kept by the demo");

            CustomDialog settings;
            settings.menu_button("server")->click();
            auto* server = qobject_cast<ServerPage*>(settings.built("server"));
            if (!check(server, "server page"))
                return 0;
            server->address("local")->setText("127.0.0.1");
            QSignalSpy done(server, &ServerPage::test_finished);
            server->test_button("local")->click();
            check(done.wait(10000), "connection tested");
            connection_test = server->status("local")->text();
            RemoteAccessWidget* remote = server->remote_access();
            if (check(remote, "remote access") && check(QTest::qWaitFor([remote] { return !remote->busy(); }, 10000), "refreshed")) {
                check(remote->status_label()->text().endsWith("Dieses Gerät ist nicht registriert."), "remote status");
                check(remote->table()->rowCount() >= 2, "demo devices");
            }
            return 0;
        };
        {
            Startup startup(qApp, steps);
            QCOMPARE(startup.run(), 0);
        }
        dialogs::set_modal_hook({});
        if (port_before.isNull())
            qunsetenv("QUENDAL_SERVER_PORT");
        else
            qputenv("QUENDAL_SERVER_PORT", port_before);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QCOMPARE(dialogs_shown, 1);
        QCOMPARE(first_page, QString("lokal"));
        QVERIFY(cards.isEmpty());
        QVERIFY(main_window_shown);
        QCOMPARE(connection_test, QString("Verbindung erfolgreich! Kalvoria-Server gefunden."));
    }

    // A practice without users: the login dialog opens the setup wizard,
    // the first administrator is created and logs in. After the main
    // window's end, so its polls never meet the practice without users.
    void firstRunSetupRoad()
    {
        FakeServer fresh;
        QTemporaryDir fresh_data;
        QString error;
        QVERIFY2(demo::seedDemoServer(fresh, {fresh_data.path(), "pw", true}, &error), qPrintable(error));
        QVERIFY(fresh.start());
        config::update_config({{"base_url", fresh.baseUrl()}});
        // The tabs built without parent still poll the server they find in
        // the configuration; a token of the new server keeps them answered.
        // (The wizard's requests without a token are the unit tests'.)
        config::set_access_token(fresh.issueToken("vorher"));
        QStringList infos, messages, failures;
        bool driven = false;
        msg::set_hook([&](const msg::Request& r) {
            infos << r.title + ": " + r.text;
            return QMessageBox::Ok;
        });
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* m = qobject_cast<LoginMessage*>(d)) {
                messages << m->heading()->text() + ": " + m->text_label()->text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        // The wizard runs its own loop: this timer fills it from inside.
        QTimer driver;
        connect(&driver, &QTimer::timeout, this, [&] {
            auto* wizard = top_level<SetupWizard>();
            if (!wizard || driven)
                return;
            driven = true;
            wizard->choice_button(0)->click();
            wizard->field("username")->setText("praxischefin");
            wizard->field("email")->setText("chefin@praxis-stadtpark.de");
            wizard->field("password")->setText("Erster-Start-2026");
            wizard->field("confirm")->setText("Erster-Start-2026");
            wizard->field("title")->setText("Dr. med.");
            wizard->field("name")->setText("Lindner");
            wizard->field("prename")->setText("Eva");
            wizard->action_button()->click();
        });
        driver.start(50);
        auto* login = new Login;
        login->show();
        QTRY_VERIFY_WITH_TIMEOUT(driven, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!messages.isEmpty(), 10000);
        driver.stop();
        QVERIFY(!top_level<SetupWizard>());
        login->username_edit()->setText("praxischefin");
        login->password_edit()->setText("Erster-Start-2026");
        login->remember_box()->setChecked(false);
        login->login_button()->click();
        QTRY_COMPARE_WITH_TIMEOUT(login->result(), int(QDialog::Accepted), 10000);
        delete login;
        dialogs::set_modal_hook({});
        warn_on_messages();
        QCOMPARE(infos, QStringList{"Erfolg: Administrator-Account 'praxischefin' wurde erfolgreich erstellt!\n\n"
                                    "Sie können sich jetzt anmelden."});
        QCOMPARE(messages,
                 QStringList{"Erfolg: Administrator-Account erstellt!\nBitte melden Sie sich jetzt an."});
        QCOMPARE(config::user().value("username").toString(), QString("praxischefin"));
        QCOMPARE(config::user().value("role").toString(), QString("admin"));
        const QJsonValue setup = servcon::get_jsondata_long("system/setup-required").value_or(QJsonValue());
        QCOMPARE(setup.toObject().value("setup_required").toBool(true), false);
        const test::RecordedRequest reg = fresh.requestsTo("POST", "/register/").value(0);
        QVERIFY(reg.jsonObject().value("title") == QJsonValue("Dr. med."));
        config::update_config({{"base_url", demo.baseUrl()}});
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
    }

    // After the whole road the client's log holds no error.
    // As arzt, the Dashboard with the demo's open tasks, today's
    // appointments, the inbox counts and the next birthdays; "Alle Aufgaben"
    // leads to the task tab.
    void dashboardRoad()
    {
        config::set_access_token(demo.issueToken("arzt"));
        QVERIFY(config::create_userinfo());
        QTabWidget* tabs = window->tab_widget();
        for (int i = 0; i < tabs->count(); ++i)
            if (window->kind_at(i) == keys::tab::kDashboard)
                tabs->setCurrentIndex(i);
        dashboard::DashboardTabUI* tab = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (tab = qobject_cast<dashboard::DashboardTabUI*>(window->tab_object(keys::tab::kDashboard))) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        tab->refresh_all_widgets(true);
        QTRY_VERIFY_WITH_TIMEOUT(!tab->worker_running(), 15000);
        const auto rows = [tab](const char* key) {
            QStringList out;
            for (int i = 0; tab->list(key) && i < tab->list(key)->count(); ++i)
                out << tab->list(key)->item(i)->text();
            return out.join('\n');
        };
        QVERIFY2(rows("tasks").contains("Laborwerte besprechen"), qPrintable(rows("tasks")));
        QVERIFY2(rows("tasks").contains("Überweisung Kardiologie schreiben"), qPrintable(rows("tasks")));
        QVERIFY(tab->title_label("tasks")->text().startsWith("Meine Aufgaben ("));
        QVERIFY2(!rows("appointments").contains("nicht abrufbar"), qPrintable(rows("appointments")));
        QVERIFY(tab->title_label("appointments")->text().startsWith("Heutige Termine ("));
        const QList<QPushButton*> counts = tab->count_rows("inbox");
        QCOMPARE(counts.size(), 4); // a doctor's inbox
        for (QPushButton* b : counts)
            QVERIFY2(!b->text().trimmed().startsWith(QStringLiteral("–")), qPrintable(b->text()));
        QVERIFY2(rows("birthdays").contains(QStringLiteral("🎂")), qPrintable(rows("birthdays")));
        QPushButton* all = nullptr;
        for (QPushButton* b : tab->frame("tasks")->findChildren<QPushButton*>())
            if (b->text() == "Alle Aufgaben")
                all = b;
        QVERIFY(all);
        all->click();
        QCOMPARE(window->kind_at(tabs->currentIndex()), QString(keys::tab::kAufgaben));
    }

    void logHoldsNoError()
    {
        QFile log(logging::log_file_path());
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        QVERIFY(log.seek(log_start));
        QStringList errors;
        for (const QByteArray& line : log.readAll().split('\n'))
            if (line.contains("[ERROR]") || line.contains("[CRITICAL]"))
                errors << QString::fromUtf8(line);
        // letterheadDesignerRoad saves as a non-admin: the refusal is the road
        errors.removeIf([](const QString& line) { return line.endsWith("send_request: letterhead - HTTP 403"); });
        // calendarRoad books over the team meeting: the 409 is the conflict road
        errors.removeIf([](const QString& line) { return line.endsWith("_api: calendar/appointments - HTTP 409"); });
        // crashReportRoad throws on purpose
        errors.removeIf([](const QString& line) {
            return line.endsWith("Unbehandelte Exception: std::runtime_error: Absichtlicher Fehler im Straßentest");
        });
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestAppRoad test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_app_road.moc"
