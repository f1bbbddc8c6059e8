// Roads of the patient window over the assembled client against the demo:
// master data, record card, timeline, reminders, vaccinations, the card's
// boxes, home visits, travel medicine and the export.

#include "tests/app/road/road_fixture.h"

#include "core/ui/load_slot.h"

#include "administration/accesslog/access_log_page.h"
#include "archive/inbox/archiv_tab.h"
#include "archive/viewer/fileviewer.h"
#include "core/clock.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/net/urlcodec.h"
#include "core/process/crash.h"
#include "core/registry.h"
#include "core/registry_keys.h"
#include "core/session/config.h"
#include "core/shell/side_panel.h"
#include "core/ui/dialogs.h"
#include "organisation/calendar/free_slot_dialog.h"
#include "patient/colortag/colortag.h"
#include "patient/export/exportpat.h"
#include "patient/homevisit/homevisit_check_tab.h"
#include "patient/homevisit/homevisit_dialog.h"
#include "patient/homevisit/homevisit_window.h"
#include "patient/homevisit/patient_homevisit_tab.h"
#include "patient/overview/bmp_scan_dialog.h"
#include "patient/overview/overview_box.h"
#include "patient/record/record_card.h"
#include "patient/reminder/reminder_tab.h"
#include "patient/timeline/timeline_tab.h"
#include "patient/travel/tropmed_tab.h"
#include "patient/vaccination/vaccination_tab.h"
#include "patient/window/edit_patient.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"

#include <QAction>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>

#include <memory>

using namespace quendal;

namespace {
using road::top_level;
using road::warn_on_messages;
}  // namespace

// Drives the assembled client through the patient window's features, one test slot per road, with
// one client and one demo server shared by the whole run. Qt Test runs the private slots in the
// order they are declared, and what a road stores stays for the later ones: the visit that
// homeVisitRoad creates turns up in homeVisitCheckAndPatientPage. Modal dialogs, file choosers and
// message boxes are answered by hooks, which a road must set before the click that needs them and
// put back afterwards. Results are checked in the widgets and, in several roads, also by a fresh
// request or in the demo's list of received requests.
class TestRoadRecord : public road::RoadFixture {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first road, not before each one, so window, server and
    // data are not reset between roads. Expected counts therefore depend on what the roads above
    // have added.
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // The master-data editor stores a change on the demo server, and a
    // document gets a colour tag.
    void editorSavesAndColourTagSticks()
    {
        // The registry returns a plain QWidget for the key, so the cast that follows also checks
        // that the key still leads to an EditPatient.
        QWidget* w = Registry::instance().create(Host::Window, keys::window::kEditPatient, window,
                                                 {{keys::arg::kPatnum, "1002"}});
        auto* editor = qobject_cast<EditPatient*>(w);
        QVERIFY(editor);
        QTRY_VERIFY_WITH_TIMEOUT(editor->found(), 10000); // read on a worker
        // The spy must exist before the click, or a signal sent during the click would be missed.
        QSignalSpy saved(editor, &EditPatient::saved);
        auto* phone = qobject_cast<QLineEdit*>(editor->field("phone"));
        QVERIFY(phone);
        phone->setText("07661 999888");
        editor->save_button()->click();
        QTRY_COMPARE(saved.size(), 1);
        // Without dropping the cache, the read below could be answered from an earlier reply and
        // would not prove that the change reached the server.
        servcon::invalidate_cache();
        QCOMPARE(servcon::get_jsondata("patientnum", "1002").toObject().value("phone").toString(),
                 QString("07661 999888"));
        delete editor;

        ColorTagAssignButton tag("document", 4711);
        QSignalSpy changed(&tag, &ColorTagAssignButton::tags_changed);
        QMenu* menu = tag.build_menu();
        QVERIFY(menu);
        // Takes the first action that can be chosen, whatever its name, so the road does not
        // depend on which tags the demo offers. The loop runs on after a hit, but the test on
        // first keeps the earliest one.
        QAction* first = nullptr;
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->isEnabled() && !first)
                first = a;
        QVERIFY(first);
        first->trigger();
        QTRY_COMPARE(changed.size(), 1);
        // The tags are read back by item id instead of from the button. Exactly one is expected,
        // so the item must have had no tag before this road.
        const auto tags = colortag::load_color_tags_for_items("document", {4711});
        QCOMPARE(tags.value(4711).size(), 1);
    }

    // A demo patient's record card lists its entries and takes a new one;
    // the timeline lists documents and entries, and a double click opens a
    // document in the viewer.
    void recordCardAndTimeline()
    {
        window->open_patient("1001");
        // The macro evaluates its expression again on each try, so the assignment inside it
        // repeats the lookup until the window is there. The lookup goes by type alone, so a
        // patient window left open by an earlier road could be taken for this one; that is why the
        // roads close theirs at the end.
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(patient->container(0) != nullptr, 5000);
        PatientContainerTabUI* container = patient->container(0);
        // Finds a page button by its visible label and returns false if there is none, so a
        // renamed or missing page fails at the QVERIFY around the call and not later on a null
        // page.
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
        // Three entries are the demo's own stock for this patient. The new entry makes four, and
        // the timeline below must show the same four as "Karteieintrag", so a road placed above
        // this one must not add entries for patient 1001.
        QTRY_COMPARE_WITH_TIMEOUT(record->cards().size(), 3, 5000);
        QCOMPARE(record->cards()[0]->findChild<QLabel*>("author")->text(), QString("Julia Schneider"));

        QStringList shown;
        // The hook writes into a local list by reference, so it has to be replaced before this
        // function ends; warn_on_messages() does that once the expected text has arrived.
        msg::set_hook([&shown](const msg::Request& r) {
            shown << r.text;
            return QMessageBox::Ok;
        });
        // The hook stands in for the user at a modal dialog: it fills the dialog and returns the
        // result code. A dialog of another type is answered as cancelled, so an unexpected one
        // cannot leave the road waiting for input.
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<NewEntryDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->editor()->setPlainText("Blutdruck heute 128/82.");
            return int(QDialog::Accepted);
        });
        record->new_button()->click();
        // The entry is made on a worker: the card is back at once.
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringList{"Eintrag wurde gespeichert."}, 10000);
        // The modal hook is no longer needed once the entry is reported as saved. The message hook
        // is also put back here and not right after the click, because the message comes only when
        // the worker is done.
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        QTRY_COMPARE_WITH_TIMEOUT(record->cards().size(), 4, 10000);

        QVERIFY(press("Verlauf"));
        auto* timeline = qobject_cast<PatientTimelineTabUI*>(container->page(PatientContainerTabUI::Timeline));
        QVERIFY(timeline);
        // The documents (the inbox filing above may have added one), four
        // entries, two notes.
        QTRY_VERIFY_WITH_TIMEOUT(timeline->table()->rowCount() >= 9, 5000);
        // Stays -1 if no row refers to the expected file, which the check on row below turns into
        // a failure before any cell is fetched. The minimum of nine rows above is 3 documents + 4
        // entries + 2 notes.
        int row = -1;
        QStringList kinds;
        for (int r = 0; r < timeline->table()->rowCount(); ++r) {
            kinds << timeline->table()->item(r, 1)->text();
            if (timeline->row_item(r).value("ref").toObject().value("file").toString()
                == QLatin1String("1001_20241212_arztbrief_kardiologie.pdf"))
                row = r;
        }
        // Only the documents have a lower bound, since their number can grow through filing;
        // entries and notes are compared exactly.
        QVERIFY(kinds.count("Dokument") >= 3);
        QCOMPARE(kinds.count("Karteieintrag"), 4);
        QCOMPARE(kinds.count("Notiz"), 2);
        QVERIFY(row >= 0);
        QTableWidgetItem* cell = timeline->table()->item(row, 2);
        // visualItemRect() gives viewport coordinates, so the row must be scrolled into view
        // before the click point is computed. For a row outside the view the point would lie
        // outside the viewport and the clicks would miss it.
        timeline->table()->scrollToItem(cell);
        QSignalSpy doubled(timeline->table(), &QTableWidget::cellDoubleClicked);
        // A press first: the view opens only what the press of the double click hit.
        const QPoint at = timeline->table()->visualItemRect(cell).center();
        QTest::mouseClick(timeline->table()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(timeline->table()->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(doubled.size(), 1);
        // The viewer is shared through config::pdfdlg() and may be absent, hidden or still without
        // a tab. The condition assigns the pointer first and tests it before the other two parts
        // use it, and it is evaluated anew on each try.
        fileviewer::PdfViewer* viewer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((viewer = qobject_cast<fileviewer::PdfViewer*>(config::pdfdlg())) != nullptr
                                     && viewer->isVisible() && viewer->tab_widget()->count() >= 1,
                                 10000);
        auto* tab = qobject_cast<fileviewer::DocumentTab*>(viewer->tab_widget()->currentWidget());
        QVERIFY(tab);
        // Comparing the file name of the current tab, and not only the number of tabs, shows that
        // the double click opened the document of that row.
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
        // Stays null if no button has the label. The loop does not stop at a hit, so with two
        // equal labels the last one would be used.
        QPushButton* button = nullptr;
        for (QPushButton* b : container->page_buttons())
            if (b->text() == QLatin1String("Erinnerungen"))
                button = b;
        QVERIFY(button);
        button->click();
        auto* page = qobject_cast<PatientReminderTabUI*>(container->page(PatientContainerTabUI::Reminders));
        QVERIFY(page);
        QTRY_VERIFY_WITH_TIMEOUT(page->new_button()->isEnabled(), 5000);
        // The row count below is meaningful only after the list has been read. Taken too early it
        // could be 0, and the later comparison with before + 1 would then fail although the
        // reminder was stored.
        QTRY_VERIFY_WITH_TIMEOUT(page->load_slot()->state() == LoadSlot::State::Done, 10000); // read on a worker
        const int before = page->table()->rowCount();
        // accept() only starts the saving here, so the hook keeps the event loop running until
        // busy() ends and reads result() after that. The casts to int give all returns of the
        // lambda the same type, as result() is an int.
        dialogs::set_modal_hook([](QDialog* d) {
            auto* dialog = qobject_cast<ReminderDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->title_box()->setCurrentText("Laborkontrolle");
            dialog->accept();
            QTest::qWaitFor([dialog] { return !dialog->busy(); }, 30000);
            return dialog->result();
        });
        page->new_button()->click();
        // The hook can be removed at once, because click() returns only after the hook has waited
        // for the dialog to finish.
        dialogs::set_modal_hook(nullptr);
        QTRY_COMPARE_WITH_TIMEOUT(page->table()->rowCount(), before + 1, 10000); // read again on a worker
        // The new reminder is expected at the end of the table: with 2 rows before, it is the row
        // with index 2.
        QCOMPARE(page->table()->item(before, 1)->text(), QString("Laborkontrolle"));
        QCOMPARE(page->table()->item(before, 3)->text(), QString("geplant"));
        patient->close();
    }

    // "Impfpass" on a demo patient lists the demo's vaccinations; a PNG added
    // with "Fotos/Scans hinzufügen …" waits for its evaluation, then brings
    // its entries.
    void vaccinationRoad()
    {
        // Set before the page is opened, so that the page finds the overridden interval whenever
        // it reads it. The evaluation awaited below has to arrive within the 10 seconds allowed
        // there.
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

        // A plain white picture is enough: the entry expected from the evaluation further down
        // does not depend on what the picture shows.
        QImage photo(120, 80, QImage::Format_RGB32);
        photo.fill(Qt::white);
        const QString png = data.filePath("impfpass-seite-2.png");
        QVERIFY(photo.save(png));
        dialogs::set_file_hook([png](QWidget*, const dialogs::FileRequest&) { return QStringList{png}; });
        // The label contains "…", a character Latin-1 does not have, so it is compared as a
        // QString and not as a QLatin1String like the plain labels in the other roads.
        QPushButton* add = nullptr;
        for (QPushButton* b : page->findChildren<QPushButton*>())
            if (b->text() == QString("Fotos/Scans hinzufügen …"))
                add = b;
        QVERIFY(add);
        add->click();
        dialogs::set_file_hook(nullptr);
        QTableWidget* scans = page->scan_table();
        QTRY_COMPARE_WITH_TIMEOUT(scans->rowCount(), 2, 10000); // uploaded from a worker
        // This is a passing state, seen only between the upload and the evaluation, so it is read
        // as soon as the second row appears. The comparison with "ausgewertet" below fetches the
        // cell again on each try, so a refilled table does no harm.
        QCOMPARE(scans->item(1, 2)->text(), QString("wartet auf Auswertung"));
        QVERIFY(page->status_label()->text().contains("1 Bild in Auswertung …"));
        QTRY_COMPARE_WITH_TIMEOUT(scans->item(1, 2)->text(), QString("ausgewertet"), 10000);
        // Compared without waiting: when the scan's row says "ausgewertet", the vaccination it
        // brought must already be listed, 3 + 1 = 4.
        QCOMPARE(page->vaccination_table()->rowCount(), 4);
        QCOMPARE(page->vaccination_table()->item(3, 1)->text(), QString("Comirnaty"));
        // With no picture left to evaluate, the page must have stopped asking the server.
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
        // Only the patient number at the start and the document kind are compared, because the
        // test does not know the rest of the name in advance.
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
        // The box exists before its data does. A missing "chronic" value reads as an empty array,
        // so this waits for the overview to arrive as well as for a first diagnosis in it.
        QTRY_VERIFY_WITH_TIMEOUT(!problems->overview().value("chronic").toArray().isEmpty(), 10000);
        // The search is a lambda called inside the macro, so each try goes through the entries
        // afresh and also finds those that are built only after the first look.
        QWidget* entry = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            for (QWidget* w : problems->body()->findChildren<QWidget*>("overviewEntry"))
                if (w->parent() && w->findChild<QLabel*>()->text().contains("Arterielle Hypertonie"))
                    entry = w;
            return entry != nullptr;
        }(), 5000);
        QVERIFY(entry->findChild<QLabel*>()->text().contains("I10.90"));
        QTest::mouseClick(entry, Qt::LeftButton);
        // The click must open the menu without blocking, otherwise mouseClick() would not return
        // and the menu could not be looked up by its object name here.
        QMenu* menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((menu = problems->findChild<QMenu*>("sourcesMenu")) != nullptr, 5000);
        // value(2) yields null when the menu has fewer than three actions, where at(2) would be
        // out of range. The text check then pins the action to the document opened below:
        // 12.12.2024 is the 20241212 in its file name.
        QAction* source = menu->actions().value(2);
        QVERIFY(source);
        QVERIFY(source->text().startsWith("12.12.2024  Arztbrief"));
        source->trigger();
        // trigger() runs the action without closing the menu as a mouse click on it would, so the
        // menu is closed by hand.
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

    // The card's medication box reads a scanned plan ("BMP"): the plan's
    // substances show at once, the plan is a source that can be removed again.
    void cardMedicationPlanScan()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        MedicationBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = patient->findChild<MedicationBox*>()) != nullptr, 5000);
        // Waits for the key and not for a filled list, since a patient without any current
        // medication is also a finished read.
        QTRY_VERIFY_WITH_TIMEOUT(box->overview().contains("current"), 10000);
        const QString plan = "<MP v=\"026\" U=\"R1\" l=\"de-DE\"><P g=\"Anna\" f=\"Roadtest\"/><S><M><W w=\"Bisoprolol\" "
                             "s=\"2,5 mg\"/></M></S></MP>";
        // submit() starts the send and returns, so the hook waits until sending() ends before it
        // passes on the result. If that takes longer than 30 seconds the dialog counts as
        // cancelled, and the check on entry below fails.
        dialogs::set_modal_hook([&plan](QDialog* d) {
            auto* scan = qobject_cast<BmpScanDialog*>(d);
            if (!scan)
                return int(QDialog::Rejected);
            scan->text_field()->setPlainText(plan);
            scan->submit();
            if (!QTest::qWaitFor([scan] { return !scan->sending(); }, 30000)) // the send runs on a worker
                return int(QDialog::Rejected);
            return scan->result();
        });
        QToolButton* bmp = box->findChild<QToolButton*>("bmpButton");
        QVERIFY(bmp);
        bmp->click();
        dialogs::set_modal_hook(nullptr);
        // There is no wait here on purpose of the check: the box must hold the plan's substance in
        // its overview by the time the click on the button has returned.
        QJsonObject entry;
        for (const QJsonValue& v : box->overview().value("current").toArray())
            if (v.toObject().value("name").toString() == "Bisoprolol")
                entry = v.toObject();
        QVERIFY(!entry.isEmpty());
        QVERIFY(box->status_label()->text().startsWith("Stand: Medikationsplan (BMP) vom "));

        // Removing the plan asks for confirmation, and this hook says yes. It is replaced right
        // after the trigger, so the question has to come while the action runs.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        QMenu* menu = box->sources_menu(entry);
        // The last action of the entry's source menu is the one that removes the plan, as the
        // DELETE request counted below confirms. An action added after it would be triggered
        // instead.
        menu->actions().last()->trigger();
        menu->close();
        warn_on_messages();
        const auto listed = [box] {
            for (const QJsonValue& v : box->overview().value("current").toArray())
                if (v.toObject().value("name").toString() == "Bisoprolol")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!listed(), 10000); // the removal's answer brings the overview
        int removals = 0;
        // Each match adds 1, since a bool counts as 0 or 1 in the sum. The path is compared only
        // by its beginning, because it ends in an id the test does not know.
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
        // One hook serves two nested dialogs. The click on the free-slot button inside the visit
        // dialog opens the second dialog, which calls this hook again; that inner call takes a
        // slot and returns before the outer one reads date and time. The values are carried out by
        // reference because the check macros return without a value and so do not fit in a lambda
        // that returns int.
        dialogs::set_modal_hook([&](QDialog* d) {
            if (auto* slots_dialog = qobject_cast<calendar::FreeSlotDialog*>(d)) {
                if (!QTest::qWaitFor([slots_dialog] { return !slots_dialog->searching(); }, 10000))
                    return int(QDialog::Rejected);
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
            // The visit dialog is cancelled, so no visit is stored. A stored one would upset the
            // counts of the home-visit roads below.
            return int(QDialog::Rejected);
        });
        list->findChild<QPushButton*>("newVisitButton")->click();
        dialogs::set_modal_hook(nullptr);
        QVERIFY(enabled);
        QVERIFY2(rows.size() >= 2, qPrintable(rows.join('|')));
        // The row with index 1 is expected to be a slot, indented by four spaces and starting in
        // the hour from 12, which fits the window 12:00–14:00 that homeVisitRoad expects in its
        // plan line.
        QVERIFY2(rows.at(1).startsWith("    12:"), qPrintable(rows.at(1)));
        // The size is checked first because at() must not be called with an index outside the
        // list. The first of the three values is the start of the slot, whose date and time must
        // both have reached the visit dialog.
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
        // The count taken next is the base for before + 1 below, so the first read of the list has
        // to be finished.
        QTRY_VERIFY_WITH_TIMEOUT(!list->loading(), 10000); // read on a worker
        const int before = list->table()->rowCount();
        QString plan;
        dialogs::set_modal_hook([&plan](QDialog* d) {
            auto* dialog = qobject_cast<HomeVisitDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            dialog->search_field()->setText("1001");
            QTest::qWaitFor([dialog] { return !dialog->patient().isEmpty(); }, 10000); // searched on a worker
            dialog->reason_field()->setPlainText("Blutdruck nach Medikamentenwechsel");
            // The choice is found by its stored data and not by its label; the same value is
            // expected in the task request and in the list.
            dialog->todo_choice()->setCurrentIndex(dialog->todo_choice()->findData("Rezept"));
            dialog->details_field()->setText("Ramipril 5 mg N3");
            // Called directly so that the plan line is up to date when it is read on the next
            // line.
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
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringList{"Hausbesuch wurde erfolgreich erstellt."}, 10000); // on a worker
        dialogs::set_modal_hook(nullptr);
        warn_on_messages();
        // An empty plan line is accepted, but a filled one must name the window.
        QVERIFY2(plan.isEmpty() || plan.contains("12:00–14:00"), qPrintable(plan));
        QTRY_COMPARE_WITH_TIMEOUT(list->table()->rowCount(), before + 1, 10000);
        bool listed = false;
        for (const QJsonObject& v : list->shown())
            listed = listed || (v.value("patient_number").toString() == "1001" && v.value("todo_status").toString() == "Rezept");
        QVERIFY(listed);
        // Counts the task requests to make sure saving sends exactly one. The body is compared as
        // a whole, so an additional key would fail as well, while the order of the keys does not
        // matter.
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
        // The single row is the visit just created, so this holds only while the demo and the
        // roads above leave patient 1001 without any other visit.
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
            // Rows are searched anew on each call and matched by the beginning of the patient
            // label, so no row pointer is kept across a read that may rebuild the list.
            for (int i = 0; i < check->row_count(); ++i)
                if (check->row_at(i)->findChild<QLabel*>("visitPatient")->text().startsWith(patient))
                    return check->row_at(i);
            return nullptr;
        };
        QTRY_VERIFY_WITH_TIMEOUT(row_of("Elisabeth Becker (1005)") != nullptr, 5000);
        // The visit the road above created may reach the list a read later.
        QTRY_COMPARE_WITH_TIMEOUT(check->row_count(), check->last_count(), 10000);
        // Taken only after the number of rows agrees with the last count read. With 2 rows here,
        // the first check must leave 1 and the check of the created visit 0.
        const int before = check->row_count();
        QWidget* row = row_of("Elisabeth Becker (1005)");
        QCOMPARE(row->findChild<QLabel*>("todoBadge")->text(), QString("Rezept"));
        row->findChild<QPushButton*>("checkButton")->click();
        QTRY_COMPARE_WITH_TIMEOUT(check->row_count(), before - 1, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(check->last_count(), before - 1, 5000); // the count comes with the next read
        QVERIFY(!row_of("Elisabeth Becker"));
        // The created visit is optional, so this road also passes when it is run alone and
        // homeVisitRoad has not stored one.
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

    // Travel medicine: the hand-over patient reaches "Reise", the record fills
    // the health fields, a country is added and evaluated, the PDF opens in
    // the viewer, and the saved consultation is approved under "Protokolle".
    void travelRoad()
    {
        // The title is tested before the kind, so the travel box is answered with Open even if it
        // is a question; Open is what leads to the PDF in the viewer. Other questions get Yes, and
        // anything else is written out as a warning.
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
        // Emits the panel's signal directly instead of writing a hand-over file, so the road
        // covers what the tab does with a patient, not how the panel reads one.
        Q_EMIT panel->patient_ready("1001", QJsonObject{{"patnum", "1001"}, {"name", "Müller"}, {"prename", "Anna"}});
        QTRY_VERIFY_WITH_TIMEOUT(tab->patient_line->text().contains("Müller"), 5000);
        // The patient line is filled from the signal's data, while the health fields need the
        // record from the server and are therefore awaited separately.
        QTRY_VERIFY_WITH_TIMEOUT(!tab->health_chronic->text().isEmpty(), 10000);

        // setText() emits textChanged but not textEdited, so the search must be tied to the former
        // for this to bring results.
        tab->country_edit->setText("Ken");
        QTRY_VERIFY_WITH_TIMEOUT(tab->country_results->count() >= 1 &&
                                     tab->country_results->item(0)->text() == QStringLiteral("Kenia (KE)"), 5000);
        // Emits the list's signal in place of a mouse click. The country has to be chosen this way
        // before the add button is pressed, and the destination must be there as soon as that
        // click returns.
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
        // The save button becoming usable again is taken as the end of the save, so the protocol
        // list is opened only after the consultation has been stored.
        QTRY_VERIFY_WITH_TIMEOUT(tab->save_button->isEnabled(), 10000); // saved on a worker
        tab->inner_tabs->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(tab->protocol_table->rowCount() >= 1, 5000);
        QCOMPARE(tab->protocol_table->item(0, 4)->text(), QString("KI-Entwurf"));
        // The approve button is found by position, as the first button in column 6 of the top row.
        // A button placed before it in that cell would be clicked instead.
        QPushButton* approve = tab->protocol_table->cellWidget(0, 6)->findChildren<QPushButton*>().first();
        QVERIFY(approve->isEnabled());
        approve->click();
        QTRY_COMPARE_WITH_TIMEOUT(tab->protocol_table->item(0, 4)->text(), QString("Freigegeben"), 5000);
        // Takes back the automatic Yes and Open, so a box in a later road is answered with Ok and
        // shows up as a warning. The lambda captures nothing and can outlive this function.
        msg::set_hook([](const msg::Request& r) {
            qWarning() << "message" << r.title << r.text;
            return QMessageBox::Ok;
        });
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
        // The dialog is expected to delete itself after a finished export. The QPointer then turns
        // null and serves as the end signal below, after which the raw pointer must not be used
        // any more.
        QPointer<ExportPatient> guard(dialog);
        dialog->number_edit()->clear(); // it may hold the hand-over's patient
        dialog->number_edit()->setText("1001");
        QVERIFY(dialog->hits()->rowCount() >= 1);
        // The hit list is searched for the exact number instead of taking its first row, since the
        // search may list other patients as well.
        int row = -1;
        for (int r = 0; r < dialog->hits()->rowCount(); ++r)
            if (dialog->hits()->item(r, 0)->text() == "1001")
                row = r;
        QVERIFY(row >= 0);
        dialog->choose_hit(row);
        QCOMPARE(dialog->name_edit()->text(), QString("Müller"));
        QTemporaryDir target;
        // Answers the folder chooser with the temporary directory. The hook refers to a local
        // object and is removed right after the click; the directory and the copies in it vanish
        // when the road ends.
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
        // The server's own file list is the measure for the export: its length must appear in the
        // message and equal the number of files in the folder. With 5 documents the message ends
        // in "5 Dateien exportiert."
        const servcon::ApiReply listed = servcon::send_request("GET", "patfiles/1001").expect(servcon::Expect::Array);
        QVERIFY2(listed.ok, qPrintable(listed.error()));
        const QJsonArray files = listed.value.toArray();
        QVERIFY(!files.isEmpty());
        QCOMPARE(shown, QStringList{QString("Export erfolgreich abgeschlossen.\n%1 Dateien exportiert.").arg(files.size())});
        const QDir sub(target.filePath("Müller_Anna"));
        // The casts bring both sizes to the same type, which QCOMPARE requires.
        QCOMPARE(int(sub.entryList(QDir::Files).size()), int(files.size()));
        for (const QJsonValue& v : files) {
            // The name is encoded for the request path but used as it is for the file on disk. As
            // the number of files already matches, finding each listed name also shows that
            // nothing else was exported.
            const QString file = v.toObject().value("file").toString();
            const servcon::FileReply served = servcon::get_bytes("file/" + encode_segment(file));
            QVERIFY2(served.ok, qPrintable(served.error));
            QFile copy(sub.filePath(file));
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), served.bytes);
        }
    }

    // After the whole road the client's log holds no error.
    void logHoldsNoError()
    {
        // Has to stay the last slot, because errors logged by a road declared after it would not
        // be seen.
        QStringList errors = logged_errors();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    }
};

// The client's own application object, so an exception in a slot reaches
// the crash dialog as in the client.
int main(int argc, char** argv)
{
    // Widgets need an application object, so it is built before the test object and lives until
    // qExec() has returned.
    QuendalApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRoadRecord test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_road_record.moc"
