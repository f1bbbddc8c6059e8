// Roads of the patient record over the assembled client against the demo.

#include "tests/app/road/road_fixture.h"

#include "core/ui/dialogs.h"
#include "patient/overview/bmp_scan_dialog.h"
#include "patient/overview/overview_api.h"
#include "patient/overview/overview_box.h"
#include "patient/window/patshow.h"

#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

using namespace quendal;

namespace {
using road::top_level;
using road::warn_on_messages;

// Counts over all requests the demo has recorded so far, not since the last call, so the expected
// values add up: 1 after the unreadable plan, 2 after the removal from the menu.
int plan_removals(const test::FakeServer& demo, const QString& patnum)
{
    int n = 0;
    for (const auto& r : demo.requests())
        n += r.method == "DELETE" && r.path.startsWith("/patients/" + patnum + "/medications/bmp/");
    return n;
}
} // namespace

// A single road in which the steps build on each other: the state before any plan is the yardstick
// for both the plan that failed and the one that was removed again.
class TestRoadPatient : public road::RoadFixture {
    Q_OBJECT

    // Runs the plan dialog of the box's "BMP" with this text; the dialog's
    // message line and result.
    QPair<QString, int> scan_plan(MedicationBox* box, const QString& plan)
    {
        QString message;
        // Neither Rejected (0) nor Accepted (1), so a dialog that never opened or never finished
        // sending can't be mistaken for a cancelled one.
        int result = -1;
        dialogs::set_modal_hook([&](QDialog* d) {
            auto* scan = qobject_cast<BmpScanDialog*>(d);
            if (!scan)
                return int(QDialog::Rejected);
            scan->text_field()->setPlainText(plan);
            scan->submit();
            if (!QTest::qWaitFor([scan] { return !scan->sending(); }, 30000)) // the send runs on a worker
                return int(QDialog::Rejected);
            // isHidden() asks for the label's own state, whereas isVisible() would also be false
            // if the dialog around it weren't on screen. A hidden label counts as no message,
            // whatever text it still holds.
            message = scan->message_label()->isHidden() ? QString() : scan->message_label()->text();
            // Stays Rejected, a dialog's initial result, unless the sending led it to accept().
            result = scan->result();
            return result; // a failure leaves the dialog open: the user cancels it
        });
        box->findChild<QToolButton*>("bmpButton")->click();
        dialogs::set_modal_hook(nullptr);
        return {message, result};
    }

private Q_SLOTS:
    void initTestCase() { start(); }
    void cleanupTestCase() { stop(); }

    // A plan the server reads nothing from ("<MP" without a medication) is
    // said so in the dialog and leaves no plan behind; a plan that was read
    // shows its medication and can be removed from the entry's menu.
    void medicationPlanNothingRead()
    {
        window->open_patient("1001");
        PatShow* patient = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((patient = top_level<PatShow>()) != nullptr, 5000);
        MedicationBox* box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = patient->findChild<MedicationBox*>()) != nullptr, 5000);
        // The box exists before its data does; "current" appears once the overview has been
        // loaded.
        QTRY_VERIFY_WITH_TIMEOUT(box->overview().contains("current"), 10000);
        // Read from the server rather than the box, to be compared with the server's state after
        // each plan.
        const QJsonObject before = servcon::patient_medications(1001, false).object();
        QVERIFY(before.contains("current"));

        // Has a patient (P) but no section with a medication.
        const auto empty = scan_plan(box, "<MP v=\"028\" U=\"R2\" l=\"de-DE\"><P g=\"Anna\" f=\"Roadtest\"/></MP>");
        QCOMPARE(empty.second, int(QDialog::Rejected));
        QCOMPARE(empty.first,
                 QString("Im Medikationsplan wurden keine Medikamente erkannt. Bitte den Barcode erneut scannen."));
        // The client sent the plan and then had it deleted again: one DELETE, with "basis" and
        // "current" as before.
        QCOMPARE(plan_removals(demo, "1001"), 1);
        const QJsonObject after = servcon::patient_medications(1001, false).object();
        QCOMPARE(after.value("basis"), before.value("basis"));
        QCOMPARE(after.value("current"), before.value("current"));
        QVERIFY(!box->status_label()->text().startsWith("Stand: Medikationsplan (BMP)"));

        const auto read = scan_plan(box, "<MP v=\"028\" U=\"R3\" l=\"de-DE\"><P g=\"Anna\" f=\"Roadtest\"/><S><M><W "
                                         "w=\"Metformin\" s=\"500 mg\"/></M></S></MP>");
        QCOMPARE(read.second, int(QDialog::Accepted));
        // Read without waiting, so the box must already hold the new overview when scan_plan()
        // returns.
        QJsonObject entry;
        for (const QJsonValue& v : box->overview().value("current").toArray())
            if (v.toObject().value("name").toString() == "Metformin")
                entry = v.toObject();
        QVERIFY(!entry.isEmpty());

        // Confirms the question the removal asks. It has to come up within trigger(), because the
        // hook is replaced right after it.
        msg::set_hook([](const msg::Request&) { return QMessageBox::Yes; });
        // The menu is never popped up; its action is found by text and triggered directly.
        QMenu* menu = box->sources_menu(entry);
        QAction* remove = nullptr;
        for (QAction* a : menu->actions())
            if (a->text() == "Diesen Medikationsplan entfernen")
                remove = a;
        QVERIFY(remove);
        remove->trigger();
        menu->close();
        warn_on_messages();
        QTRY_COMPARE_WITH_TIMEOUT(plan_removals(demo, "1001"), 2, 10000);
        // Reads the box's overview anew on each poll, since the entry disappears only when the box
        // has reloaded after the deletion.
        const auto listed = [box] {
            for (const QJsonValue& v : box->overview().value("current").toArray())
                if (v.toObject().value("name").toString() == "Metformin")
                    return true;
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(!listed(), 10000);
        // With the plan gone the server is back to the basis it had before the first scan.
        QCOMPARE(servcon::patient_medications(1001, false).object().value("basis"), before.value("basis"));
        patient->close();
    }
};

QTEST_MAIN(TestRoadPatient)
#include "test_road_patient.moc"
