// Roads of writes that once ran on the GUI thread, over the assembled client
// against the demo, with the demo storing the write and then answering only
// after the client's time-out or dropping the connection: the window took
// input while it waited, its button was off, the demo got the write once,
// and the window said that it is unclear whether it arrived.

#include "tests/app/road/road_fixture.h"
#include "tests/support/loop_probe.h"

#include "administration/settings/settings_dialog.h"
#include "archive/batchai/ai_settings_widget.h"
#include "archive/inbox/archiv_tab.h"
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/ui/dialogs.h"
#include "patient/colortag/colortag.h"
#include "patient/homevisit/homevisit_check_tab.h"
#include "patient/overview/bmp_scan_dialog.h"
#include "patient/overview/overview_api.h"
#include "patient/overview/overview_box.h"
#include "patient/record/record_card.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using namespace quendal;

namespace {

using demo::LateMode;

// The client's limit must stay well below the demo's delay. With 1500 ms against 4 s the client
// gives up about 2.5 s before the answer is due, so a Late row ends in a time-out and not in a
// late success.
constexpr int kClientTimeoutMs = 1500;
constexpr int kLateSeconds = 4;

using test::LoopProbe;

} // namespace

// QtTest keeps data columns as QVariant values, so addColumn and QFETCH need the enum known as a
// metatype. The macro has to stand at global scope, outside the anonymous namespace, and before
// the first use.
Q_DECLARE_METATYPE(quendal::demo::LateMode)

class TestRoadGuiWrites : public road::RoadFixture {
    Q_OBJECT

    QStringList told;

    // Shared by the _data slots below, so each test runs once per row. It stands above the slots
    // section because QtTest would run a private slot as a test of its own.
    void modes()
    {
        QTest::addColumn<LateMode>("mode");
        QTest::newRow("answered after the time-out") << LateMode::Late;
        QTest::newRow("connection dropped") << LateMode::Drop;
    }

    // Opens the patient and waits up to 10 s for a window whose first container exists. It gives
    // back null on a time-out, since QVERIFY can't be used in a function that returns a value;
    // callers check the pointer. It takes a PatShow found among the top-level windows, so it
    // counts on cleanup() having closed those of the row before.
    PatShow* patient_window(const QString& patnum)
    {
        window->open_patient(patnum);
        PatShow* shown = nullptr;
        if (!QTest::qWaitFor([&] { return (shown = road::top_level<PatShow>()) != nullptr && shown->container(0); }, 10000))
            return nullptr;
        return shown;
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        set_interval_override("servcon.REQUEST_TIMEOUT", kClientTimeoutMs);
        set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs); // the record routes' own 60 s too
    }
    void cleanupTestCase() { stop(); }
    void init()
    {
        told.clear();
        // Messages are noted as "title: text" in place of being shown, and a question is answered
        // with Yes, so a write that asks first goes ahead without a user.
        msg::set_hook([this](const msg::Request& r) {
            told << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }
    // QtTest runs this after a failed row too, so a delay rule or a patient window left by an
    // early return does not reach the next row.
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        road::warn_on_messages();
        road::close_top_levels([](QWidget* w) { return qobject_cast<PatShow*>(w) != nullptr; });
    }

    // Archive "Hausbesuche", "✓ Geprüft".
    void homeVisitChecked_data() { modes(); }
    void homeVisitChecked()
    {
        QFETCH(LateMode, mode);
        // The list is read before the late rule is set, and its first id is taken to be the visit
        // in row 0 of the tab.
        const QJsonArray waiting = servcon::send_request("GET", "homevisits/needs_check/0/50").value.toArray();
        QVERIFY(!waiting.isEmpty());
        const int id = waiting.first().toObject().value("id").toInt();
        show_tab(keys::tab::kArchiv);
        ArchivTabUI* archive = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((archive = window->findChild<ArchivTabUI*>()) != nullptr, 5000);
        archive->show_homevisit_tab();
        HomeVisitCheckTabUI* check = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((check = window->findChild<HomeVisitCheckTabUI*>()) != nullptr, 5000);
        // Row 0 may be touched only once the tab shows as many rows as the server listed; before
        // that the id and the button could belong to different visits.
        QTRY_VERIFY_WITH_TIMEOUT(check->row_count() == waiting.size(), 10000);
        const int before = check->row_count();
        QPushButton* button = check->row_at(0)->findChild<QPushButton*>("checkButton");
        QVERIFY(button);

        // The rule names only PATCH, so the GET that reads the list again afterwards is answered
        // without delay.
        QVERIFY(demo::setLateAnswers(demo, "PATCH homevisit/[0-9]+", mode, kLateSeconds));
        // The demo's request log runs on across rows and tests, so the count is taken before the
        // click and compared as a difference.
        const int sent = demo.requestsTo("PATCH", QStringLiteral("/homevisit/%1").arg(id)).size();
        LoopProbe probe;
        button->click();
        QVERIFY(!button->isEnabled()); // one check per visit at a time
        QTRY_VERIFY_WITH_TIMEOUT(!told.isEmpty(), 30000);
        // A dropped connection can fail almost at once, leaving the loop little time to turn, so
        // the tick count is asked for only where the client waits out its 1500 ms.
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5); // the wait let the loop run
        QCOMPARE(told, QStringList{"Fehler: Fehler beim Markieren: " + servcon::unknown_outcome_text()});
        // Exactly one more request also shows that the client did not send the write again by
        // itself after the failure.
        QCOMPARE(demo.requestsTo("PATCH", QStringLiteral("/homevisit/%1").arg(id)).size(), sent + 1);
        // The list read anew shows that the server took it.
        QTRY_COMPARE_WITH_TIMEOUT(check->row_count(), before - 1, 10000);

        // The rule has to go first, as the PATCH that follows uses the same route and would be
        // held back too. Setting needs_check again gives the next row a visit to work on, because
        // the demo did store the first write.
        demo::clearLateAnswers(demo);
        QVERIFY(servcon::send_request("PATCH", QStringLiteral("homevisit/%1").arg(id), QJsonObject{{"needs_check", true}}).ok);
    }

    // A colour tag chosen from a record entry's tag menu.
    void colourTagChosen_data() { modes(); }
    void colourTagChosen()
    {
        QFETCH(LateMode, mode);
        PatShow* patient = patient_window("1001");
        QVERIFY(patient);
        PatientContainerTabUI* container = patient->container(0);
        for (QPushButton* b : container->page_buttons())
            if (b->text() == "Akte")
                b->click();
        auto* record = qobject_cast<PatientRecordTabUI*>(container->page(PatientContainerTabUI::Record));
        QVERIFY(record);
        ColorTagAssignButton* tag = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((tag = record->findChild<ColorTagAssignButton*>()) != nullptr, 10000);
        QMenu* menu = tag->build_menu();
        QVERIFY(menu);
        QAction* choice = nullptr;
        // Takes the first entry that carries data; separators and entries without data are passed
        // over.
        for (QAction* a : menu->actions())
            if (!a->isSeparator() && a->data().isValid() && !choice)
                choice = a;
        QVERIFY(choice);

        // The chosen tag may already be set on the entry, for instance by the row before, and then
        // the choice removes it. Both routes are therefore delayed and counted together.
        QVERIFY(demo::setLateAnswers(demo, "POST color-tags/(assign|remove)", mode, kLateSeconds));
        const auto sent = [this] {
            return demo.requestsTo("POST", "/color-tags/assign").size() + demo.requestsTo("POST", "/color-tags/remove").size();
        };
        const int before = sent();
        QSignalSpy failed(tag, &ColorTagAssignButton::tag_failed);
        LoopProbe probe;
        choice->trigger();
        QVERIFY(!tag->isEnabled()); // no second choice while the first is out
        // wait() sees only signals emitted after it starts, so this relies on the failure arriving
        // through the event loop and not inside trigger().
        QVERIFY(failed.wait(30000));
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5);
        QCOMPARE(failed.first().at(0).toString(), servcon::unknown_outcome_text());
        QVERIFY(tag->isEnabled());
        QCOMPARE(sent(), before + 1);
    }

    // The overview's "Diesen Medikationsplan entfernen".
    void medicationPlanRemoved_data() { modes(); }
    void medicationPlanRemoved()
    {
        // Each row imports its own plan before the rule is set, because the demo carries out the
        // removal of the row before even though the client gets no answer.
        QFETCH(LateMode, mode);
        const QJsonObject imported = servcon::import_bmp(
            1001, "<MP v=\"026\" U=\"R9\" l=\"de-DE\"><P g=\"Anna\" f=\"Roadtest\"/><S><M><W w=\"Ramipril\" s=\"5 mg\"/></M></S></MP>",
            true);
        QVERIFY2(!imported.contains("error"), qPrintable(imported.value("error").toString()));
        PatShow* patient = patient_window("1001");
        QVERIFY(patient);
        MedicationBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = patient->findChild<MedicationBox*>()) != nullptr, 5000);
        box->load(false);
        // Looks the plan up afresh in the box's current overview on each call; an empty object
        // means that it is not listed yet.
        const auto entry = [box] {
            for (const QJsonValue& v : box->overview().value("current").toArray())
                if (v.toObject().value("name").toString() == "Ramipril")
                    return v.toObject();
            return QJsonObject();
        };
        QTRY_VERIFY_WITH_TIMEOUT(!entry().isEmpty(), 10000);
        QMenu* menu = box->sources_menu(entry());
        QVERIFY(menu);
        QAction* remove = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == "Diesen Medikationsplan entfernen")
                remove = a;
        QVERIFY(remove);

        QVERIFY(demo::setLateAnswers(demo, "DELETE patients/1001/medications/bmp/[0-9]+", mode, kLateSeconds));
        // The plan's number is not known here, so removals are counted by the start of the path
        // and not by one full path.
        const auto removals = [this] {
            int n = 0;
            for (const auto& r : demo.requests())
                n += r.method == "DELETE" && r.path.startsWith("/patients/1001/medications/bmp/");
            return n;
        };
        const int before = removals();
        LoopProbe probe;
        remove->trigger();
        // The message hook says Yes to this question as well, so only the box itself can hold back
        // a second DELETE.
        remove->trigger(); // asked again, sends nothing while the first is out
        menu->close();
        QTRY_COMPARE_WITH_TIMEOUT(box->status_label()->text(), servcon::unknown_outcome_text(), 30000);
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5);
        QCOMPARE(removals(), before + 1);
    }
    // The box's "BMP": a scanned plan whose answer does not come. The dialog
    // waits open, says it is unclear whether the plan arrived, and the box
    // reads the overview again, which shows the plan the demo stored.
    void medicationPlanScanned_data() { modes(); }
    void medicationPlanScanned()
    {
        QFETCH(LateMode, mode);
        // The demo keeps the plan of the first row, so each row needs a name of its own; with a
        // shared one the check that it is not listed yet would fail in the second row.
        const QString marker = mode == LateMode::Late ? "Spätsartan" : "Abbruchsartan";
        PatShow* patient = patient_window("1001");
        QVERIFY(patient);
        MedicationBox* box = nullptr;
        // Waiting for "current" makes sure the overview has loaded. Without it the check that the
        // marker is missing would pass on an empty overview and prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT((box = patient->findChild<MedicationBox*>()) != nullptr
                                     && box->overview().contains("current"),
                                 10000);
        const auto listed = [box, marker] {
            for (const QJsonValue& v : box->overview().value("current").toArray())
                if (v.toObject().value("name").toString() == marker)
                    return true;
            return false;
        };
        QVERIFY(!listed());
        QVERIFY(demo::setLateAnswers(demo, "POST patients/1001/medications/bmp", mode, kLateSeconds));
        set_interval_override("overview.BMP_TIMEOUT", kClientTimeoutMs);
        // QVERIFY returns from the function when it fails, so the guard is what puts the interval
        // back to 60000 ms on every way out.
        const auto restore = qScopeGuard([] { set_interval_override("overview.BMP_TIMEOUT", 60000); });
        QString said;
        bool buttons_off = false;
        LoopProbe probe;
        // The hook runs in place of the modal dialog and returns its result as a number. QVERIFY
        // can't be used inside it, so what it sees goes into said and buttons_off and is checked
        // after the click.
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* scan = qobject_cast<BmpScanDialog*>(d);
            if (!scan)
                return int(QDialog::Rejected);
            // The single arg() fills both places marked %1, so the marker stands in the plan's U
            // attribute as well as in the medication's name.
            scan->text_field()->setPlainText(
                QStringLiteral("<MP v=\"026\" U=\"%1\" l=\"de-DE\"><P g=\"Anna\" f=\"Müller\"/><S><M><W w=\"%1\" "
                               "s=\"5 mg\"/></M></S></MP>")
                    .arg(marker));
            scan->submit();
            buttons_off = !scan->findChild<QDialogButtonBox*>()->isEnabled();
            // If sending does not end within 30 s, said stays empty and the check of the text
            // below fails.
            if (!QTest::qWaitFor([scan] { return !scan->sending(); }, 30000))
                return int(QDialog::Rejected);
            said = scan->message_label()->text();
            return scan->result(); // still open: the user closes it
        });
        box->findChild<QToolButton*>("bmpButton")->click();
        // The hook holds references to local variables, so it must be cleared before this function
        // ends.
        dialogs::set_modal_hook(nullptr);
        QVERIFY(buttons_off);
        QVERIFY(mode == LateMode::Drop || probe.ticks > 5);
        QVERIFY2(said.startsWith("Der Server hat nicht geantwortet. Ob der Medikationsplan angekommen ist, ist unklar."),
                 qPrintable(said));
        QTRY_VERIFY_WITH_TIMEOUT(listed(), 10000); // the overview read again shows it
        // Other imports go to the same path, so the request is recognised by the marker in its
        // body.
        int sent = 0;
        for (const auto& r : demo.requests())
            sent += r.method == "POST" && r.path == "/patients/1001/medications/bmp"
                    && r.jsonObject().value("raw").toString().contains(marker);
        QCOMPARE(sent, 1);
        patient->close();
    }

    // Settings "KI": the years the server keywords on its own, saved.
    void aiSettingsSaved_data() { modes(); }
    void aiSettingsSaved()
    {
        QFETCH(LateMode, mode);
        login_as("admin");
        QAction* entry = road::menu_action(window, QStringLiteral("&Einstellungen"));
        QVERIFY(entry);
        // The steps inside the timer callback can't end the test themselves, so they gather their
        // failures here. ticks stays at -1 if the save is not reached, which fails the later check
        // in the Late row.
        QStringList cards, failures;
        int ticks = -1;
        // Hands the condition back, so that checks can be chained and the steps that depend on a
        // failed one are skipped.
        const auto check = [&failures](bool ok, const char* what) {
            if (!ok)
                failures << QString::fromUtf8(what);
            return ok;
        };
        dialogs::set_modal_hook([&](QDialog* d) -> int {
            if (auto* card = qobject_cast<SettingsMessageCard*>(d)) {
                cards << card->message_text();
                return QDialog::Accepted;
            }
            return QDialog::Rejected;
        });
        QVERIFY(demo::setLateAnswers(demo, "PUT ai/settings", mode, kLateSeconds));
        const int before = demo.requestsTo("PUT", "/ai/settings").size();
        // Queued before the menu entry is triggered, because trigger() comes back only when the
        // settings dialog has closed. The callback runs inside that dialog's event loop and drives
        // it from there.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = road::wait_top_level<CustomDialog>();
            if (!check(dialog, "settings dialog") || !check(dialog->menu_button("ki"), "menu entry"))
                return;
            dialog->menu_button("ki")->click();
            auto* page = qobject_cast<AiSettingsWidget*>(dialog->built("ki"));
            if (check(page, "ki page")
                && check(QTest::qWaitFor([page] { return page->save_button()->isEnabled(); }, 10000), "loaded")) {
                const int shown = page->choice()->currentData().toInt();
                // Picks a value that differs from the one shown: 5 becomes 2, anything else
                // becomes 5. The demo stores the first row's choice, so a fixed value could leave
                // the second row with nothing changed.
                page->choice()->setCurrentIndex(page->choice()->findData(shown == 5 ? 2 : 5));
                LoopProbe probe;
                page->save_button()->click();
                check(!page->save_button()->isEnabled(), "button off while out");
                page->save_button()->click(); // sends nothing
                check(QTest::qWaitFor([&cards] { return !cards.isEmpty(); }, 30000), "told");
                // Copied out because the probe lives only in this block, while the check comes
                // after the dialog has closed.
                ticks = probe.ticks;
                check(page->save_button()->isEnabled(), "button on again");
            }
            // Closing the dialog is what lets entry->trigger() return.
            dialog->reject();
        });
        entry->trigger();
        dialogs::set_modal_hook({});
        // The login goes back before the gathered results are checked, since a failed check
        // returns at once and would leave the next test logged in as admin.
        login_as("arzt");
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(", ")));
        QVERIFY(mode == LateMode::Drop || ticks > 5);
        QCOMPARE(cards, QStringList{servcon::unknown_outcome_text()});
        QCOMPARE(demo.requestsTo("PUT", "/ai/settings").size(), before + 1);
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestRoadGuiWrites)
#include "test_road_gui_writes.moc"
