/*
 * Runs the weekly planning dialog against a clock fixed to 30 December 2025 and checks what it
 * shows and what get_assignments() returns. The tests build their dialogs from the same office
 * hours, users and stored plan, drive them through fields and methods, and compare the outcome
 * with a copy of that plan. Message boxes are answered by a hook that can note their text. Clock,
 * hook and signed-in user are global, so they are set before a dialog is built.
 */
#include "core/clock.h"
#include "core/messages.h"
#include "core/session/config.h"
#include "organisation/calendar_settings/weekly_planning_dialog.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

using namespace quendal;
using namespace quendal::calendar_settings;

namespace {

// Only the ids 2 and 3 exist here; the office hours below also name 99, which finds no user.
QJsonArray users()
{
    return QJsonArray{
        QJsonObject{{"id", 2}, {"username", "arzt"}, {"title", "Dr."}, {"prename", "Thomas"}, {"name", "Berger"}},
        QJsonObject{{"id", 3}, {"username", "krueger"}, {"title", "Dr."}, {"prename", "Sabine"}, {"name", "Krüger"}},
    };
}

// The position in this array gives the key in a stored week: the Thursday entry has index 1 and is
// planned as "oh_1".
QJsonArray office_hours()
{
    return QJsonArray{
        QJsonObject{{"start", "08:00"}, {"end", "12:00"}, {"days", "Mo,Di"}, {"default_doctor_ids", QJsonArray{2}}},
        QJsonObject{{"start", "14:00"}, {"end", "18:00"}, {"days", "Do"}, {"default_doctor_ids", QJsonArray{99}},
                    {"default_doctor_name", "Dr. Alt"}},
        QJsonObject{{"start", "09:00"}, {"end", "11:00"}, {"days", "Fr"}, {"default_doctor_ids", QJsonArray()}},
    };
}

// Doctor ids come as number and as text on purpose, and "oh_1" is missing in week 1 so that its
// row falls back to the standard.
QJsonObject stored()
{
    return QJsonObject{{"2026-W01", QJsonObject{{"oh_0", 3}, {"oh_2", "2"}}},
                       {"2026-W02", QJsonObject{{"oh_1", 3}}},
                       {"2025-W40", QJsonObject{{"oh_0", 2}}}};
}

} // namespace

class TestWeeklyPlanning : public QObject {
    Q_OBJECT

    FixedClock clock_{QDateTime(QDate(2025, 12, 30), QTime(9, 0))};
    // Collects "title: text" of the message boxes, in the order in which they were asked.
    QStringList boxes;

private Q_SLOTS:
    void initTestCase() { set_clock(&clock_); }
    void cleanupTestCase() { set_clock(nullptr); }

    // Runs before each test, so a test that changes the user or the hook does not affect the next
    // one.
    void init()
    {
        config::set_user(QJsonObject{{"username", "arzt"}, {"role", "Arzt"}});
        boxes.clear();
        msg::set_hook([this](const msg::Request& r) {
            boxes << r.title + ": " + r.text;
            return r.kind == msg::Kind::Question ? QMessageBox::Yes : QMessageBox::Ok;
        });
    }

    // 30 December 2025 lies in ISO week 1 of 2026; the stored week shows.
    void presetsAndRows()
    {
        WeeklyPlanningDialog d(nullptr, office_hours(), users(), stored());
        QCOMPARE(d.week_field()->value(), 1);
        QCOMPARE(d.year_field()->value(), 2026);
        QCOMPARE(d.year_field()->maximum(), 2030);
        QCOMPARE(d.windowTitle(), QString("Wochenplanung - Arzt-Zuordnung"));
        QVERIFY(d.save_button()->isEnabled());
        QCOMPARE(d.row_choice(0)->currentText(), QString("Dr. Sabine Krüger"));
        QCOMPARE(d.row_choice(1)->currentText(), QString("-- Standard verwenden --"));
        QCOMPARE(d.row_choice(2)->currentText(), QString("Dr. Thomas Berger")); // "2" and 2 are one id
        QStringList standards;
        for (QLabel* l : d.findChildren<QLabel*>())
            if (l->text().startsWith("(Standard: "))
                standards << l->text();
        // The three ways to a standard: id 2 is found among the users, the unknown 99 takes
        // default_doctor_name, and an empty id list means every doctor.
        QCOMPARE(standards, (QStringList{"(Standard: Dr. Thomas Berger)", "(Standard: Dr. Alt)", "(Standard: Alle Ärzte)"}));
    }

    void everyRowStandardRemovesTheWeek()
    {
        WeeklyPlanningDialog d(nullptr, office_hours(), users(), stored());
        // Index 0 is the entry "-- Standard verwenden --", so no row has a choice of its own left
        // to store.
        for (int i = 0; i < 3; ++i)
            d.row_choice(i)->setCurrentIndex(0);
        d.save_and_accept();
        QCOMPARE(d.result(), int(QDialog::Accepted));
        QJsonObject expected = stored();
        expected.remove("2026-W01");
        QCOMPARE(d.get_assignments(), expected);
    }

    // The rows on screen go to the week the spin boxes show when saving.
    void changedSpinBoxesStoreUnderTheNewWeek()
    {
        WeeklyPlanningDialog d(nullptr, office_hours(), users(), stored());
        d.row_choice(1)->setCurrentIndex(d.row_choice(1)->findText("Dr. Thomas Berger"));
        d.week_field()->setValue(5);
        d.save_and_accept();
        QJsonObject expected = stored();
        // Week 1 keeps its "2" as text, while week 5 gets the rows from the screen with the ids
        // written as numbers.
        expected.insert("2026-W05", QJsonObject{{"oh_0", 3}, {"oh_1", 2}, {"oh_2", 2}});
        QCOMPARE(d.get_assignments(), expected);
    }

    void loadingAnotherWeekDropsChoices()
    {
        WeeklyPlanningDialog d(nullptr, office_hours(), users(), stored());
        // Picked but never saved, so loading week 2 and then week 1 again must bring back the
        // standard.
        d.row_choice(1)->setCurrentIndex(2);
        d.week_field()->setValue(2);
        d.load_week();
        QCOMPARE(d.row_choice(1)->currentText(), QString("Dr. Sabine Krüger"));
        d.week_field()->setValue(1);
        d.load_week();
        QCOMPARE(d.row_choice(1)->currentIndex(), 0);
    }

    // Deleting stays in the dialog until "Speichern"; an unplanned week asks nothing.
    void deleteIsLocal()
    {
        WeeklyPlanningDialog d(nullptr, office_hours(), users(), stored());
        d.delete_week();
        QCOMPARE(boxes, (QStringList{"Löschen bestätigen: Möchtest du die Planung für KW 1/2026 wirklich löschen?",
                                     "Gelöscht: Wochenplanung wurde gelöscht."}));
        QCOMPARE(d.row_choice(0)->currentIndex(), 0);
        QVERIFY(!d.get_assignments().contains("2026-W01"));
        // Still Rejected, since delete_week() neither accepts nor closes the dialog with a result.
        QCOMPARE(d.result(), int(QDialog::Rejected));
        boxes.clear();
        d.week_field()->setValue(9);
        d.delete_week();
        QVERIFY(boxes.isEmpty());

        // From here the question is answered with No, and week 2 must survive the call.
        msg::set_hook([](const msg::Request&) { return QMessageBox::No; });
        d.week_field()->setValue(2);
        d.delete_week();
        QVERIFY(d.get_assignments().contains("2026-W02"));
    }

    void onlyAdminsAndDoctorsSave()
    {
        // The role is set before the dialog is built; a second dialog is made for the admin
        // instead of expecting the first one to change.
        config::set_user(QJsonObject{{"username", "mfa"}, {"role", "mfa"}});
        WeeklyPlanningDialog d(nullptr, office_hours(), users(), stored());
        QVERIFY(!d.save_button()->isEnabled());
        config::set_user(QJsonObject{{"username", "admin"}, {"role", "admin"}});
        WeeklyPlanningDialog admin(nullptr, office_hours(), users(), stored());
        QVERIFY(admin.save_button()->isEnabled());
    }
};

// A dialog needs a QApplication, which this macro sets up in a build with Qt Widgets. The moc
// include has to follow because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestWeeklyPlanning)
#include "test_weekly_planning.moc"
