/*
 * Drives the medication picker beside a line edit against a fake server and checks the menu it
 * offers, the text it writes and the requests it sends. The picker gets its patient through a
 * callback that reads a member of the test class, so a test switches patients by assigning that
 * member, even during a load. Message boxes are caught by a hook and recorded instead of shown.
 * init() resets the configuration, routes, request log, recorded messages and patient before each
 * test, so the counts start at zero.
 */
#include "core/messages.h"
#include "core/net/servcon.h"
#include "core/session/config.h"
#include "core/session/secret_store.h"
#include "core/worker_keeper.h"
#include "patient/overview/overview_box.h"
#include "patient/overview/rezept_picker.h"
#include "tests/support/fakeserver.h"

#include <QAction>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QSignalSpy>

using namespace quendal;
using quendal::test::FakeServer;
using quendal::test::Reply;

namespace {

// The two usable current entries cover both label forms: name with strength, and product with the
// name in brackets and the dosage. The entry with a blank name and the stopped one must not appear
// in the menu.
const QJsonObject kOverview{
    {"current", QJsonArray{QJsonObject{{"name", "Ramipril"}, {"strength", "5 mg"}},
                           QJsonObject{{"product", "Glucophage"}, {"name", "Metformin"}, {"dosage", "1-0-1"}},
                           QJsonObject{{"name", "  "}}}},
    {"stopped", QJsonArray{QJsonObject{{"name", "Simvastatin"}}}}};

} // namespace

class TestRezeptPicker : public QObject {
    Q_OBJECT

    FakeServer server;
    // Filled by the hook set in initTestCase(), in the order in which the messages were raised.
    QList<msg::Request> asked;
    QString patient;

    int reads(const QString& patnum) const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path == "/patients/" + patnum + "/medications";
        return n;
    }

    // Returns a menu only if it is on screen, so null also covers one that exists but is hidden.
    static QMenu* shown_menu(RezeptPicker& picker)
    {
        for (QMenu* m : picker.findChildren<QMenu*>("rezeptMenu"))
            if (m->isVisible())
                return m;
        return nullptr;
    }

    QMenu* open_menu(RezeptPicker& picker)
    {
        picker.click();
        QMenu* menu = nullptr;
        // QTRY_VERIFY leaves the enclosing function with a plain return on failure, which would
        // not compile in a function returning a pointer. The lambda gives it a void function to
        // leave.
        [&] { QTRY_VERIFY_WITH_TIMEOUT((menu = picker.findChild<QMenu*>("rezeptMenu")) != nullptr, 5000); }();
        return menu;
    }

    // Turns the menu into comparable text: " [x]" marks a checked entry and " (aus)" a disabled
    // one. Separators are left out, so positions here differ from those in actions().
    QStringList entries(QMenu* menu) const
    {
        QStringList out;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                out << a->text() + (a->isChecked() ? " [x]" : "") + (a->isEnabled() ? "" : " (aus)");
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(server.start(), qPrintable(server.errorString()));
        set_secret_store(std::make_shared<MemorySecretStore>());
        // Answers each message with Ok at once, so no dialog waits for a user.
        msg::set_hook([this](const msg::Request& r) {
            asked << r;
            return QMessageBox::Ok;
        });
    }

    void init()
    {
        config::reset_for_tests();
        servcon::invalidate_cache();
        config::update_config({{"base_url", server.baseUrl()}});
        config::set_access_token("tok");
        server.resetRoutes();
        server.clearLog();
        server.on("GET", "patients/7/medications", Reply::json(kOverview));
        asked.clear();
        patient = "7";
    }

    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(std::chrono::seconds(10))); }

    void choosing_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<int>("pick"); // index among the medications
        QTest::addColumn<QStringList>("menu");
        QTest::addColumn<QString>("after");
        const QString hint = MedicationBox::hint() + " (aus)";
        QTest::newRow("empty field") << "" << 0 << QStringList{hint, "Ramipril 5 mg", "Glucophage (Metformin) 1-0-1"}
                                     << "Ramipril 5 mg";
        QTest::newRow("appended after a semicolon")
            << "ASS 100" << 1 << QStringList{hint, "Ramipril 5 mg", "Glucophage (Metformin) 1-0-1"}
            << "ASS 100; Glucophage (Metformin) 1-0-1";
        // Choosing a medication that the field already holds neither adds it twice nor removes it.
        QTest::newRow("already in the field: checked, unchanged")
            << "Ramipril 5 mg; ASS" << 0 << QStringList{hint, "Ramipril 5 mg [x]", "Glucophage (Metformin) 1-0-1"}
            << "Ramipril 5 mg; ASS";
    }
    void choosing()
    {
        QFETCH(QString, before);
        QFETCH(int, pick);
        QFETCH(QStringList, menu);
        QFETCH(QString, after);
        QLineEdit edit(before);
        // The lambda captures this, not the text, so each call sees the current value of patient.
        RezeptPicker picker(&edit, [this] { return patient; });
        QCOMPARE(picker.text(), QString("Medikation ▾"));
        QVERIFY(picker.toolTip().startsWith("Aktuelle Medikamente aus den Unterlagen übernehmen (Mehrfachauswahl).\n"));
        QMenu* m = open_menu(picker);
        QCOMPARE(picker.text(), QString("Medikation ▾"));
        QCOMPARE(entries(m), menu);
        // The hint is action 0 and a separator is action 1, so the medications start at 2. With
        // pick 1 this triggers action 3, the Glucophage entry.
        m->actions().at(2 + pick)->trigger();
        QCOMPARE(edit.text(), after);
        QCOMPARE(reads("7"), 1);
    }

    void prefetchAndPatients()
    {
        QLineEdit edit;
        RezeptPicker picker(&edit, [this] { return patient; });
        // Replaces the immediate answer from init(). The 300 ms delay keeps the load running long
        // enough to check the loading state and the second prefetch().
        server.on("GET", "patients/7/medications", Reply::json(kOverview).withDelay(300));
        picker.prefetch();
        QVERIFY(picker.loading());
        QCOMPARE(picker.text(), QString("lädt …"));
        picker.prefetch(); // one load at a time
        QSignalSpy loaded(&picker, &RezeptPicker::loaded);
        QVERIFY(loaded.wait(5000));
        QCOMPARE(picker.loaded_patnum(), std::optional<qint64>(7));
        QCOMPARE(picker.medications(), (QStringList{"Ramipril 5 mg", "Glucophage (Metformin) 1-0-1"}));
        QVERIFY(shown_menu(picker) == nullptr); // silent
        picker.prefetch();
        // The list for patient 7 is already held, so prefetch() starts nothing and the count stays
        // at one.
        QVERIFY(!picker.loading());
        QCOMPARE(reads("7"), 1);

        // A click for the loaded patient shows the menu at once.
        delete open_menu(picker);
        QCOMPARE(reads("7"), 1);

        // Another patient without medications; a patient number "0042" reads as 42.
        server.on("GET", "patients/42/medications", Reply::json(QJsonObject{{"current", QJsonArray{}}}));
        patient = "0042";
        // open_menu() takes the first menu it finds by name, so the one for patient 7 had to be
        // deleted above or it could be returned here.
        QMenu* empty = open_menu(picker);
        QCOMPARE(entries(empty).last(), QString("Keine aktuelle Medikation in den Unterlagen (aus)"));
        // The request went out under the number 42, without the leading zeros.
        QCOMPARE(reads("42"), 1);
    }

    void withoutPatientAndFailures()
    {
        QLineEdit edit;
        patient = "";
        RezeptPicker picker(&edit, [this] { return patient; });
        picker.click();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QString("Medikation"));
        QCOMPARE(asked[0].text, QString("Bitte zuerst einen Patienten auswählen."));
        picker.prefetch();
        QVERIFY(!picker.loading());
        // Without a patient, neither the click nor the prefetch reaches the server.
        QCOMPARE(server.requestCount(), 0);

        // A failed prefetch stays silent; a failed load for the menu warns.
        patient = "8";
        server.on("GET", "patients/8/medications", Reply::error(500, "Datenbank"));
        QSignalSpy loaded(&picker, &RezeptPicker::loaded);
        picker.prefetch();
        // The loaded signal also arrives after a failed load, so it marks the end of a load and
        // not its success.
        QVERIFY(loaded.wait(5000));
        QCOMPARE(asked.size(), 1);
        // No patient counts as loaded after the failure, and the click below therefore sends a new
        // request.
        QVERIFY(!picker.loaded_patnum());
        picker.click();
        QVERIFY(loaded.wait(5000));
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked[1].kind, msg::Kind::Warning);
        QCOMPARE(asked[1].title, QString("Medikation"));
        // The warning carries the text that the server sent with its error.
        QCOMPARE(asked[1].text, QString("Datenbank"));
        QCOMPARE(picker.text(), QString("Medikation ▾"));
        QVERIFY(shown_menu(picker) == nullptr);
    }

    // The patient changes while the menu's list loads: the menu never offers
    // the former patient's list for the field.
    void patientChangesWhileLoading()
    {
        QLineEdit edit;
        RezeptPicker picker(&edit, [this] { return patient; });
        server.on("GET", "patients/7/medications", Reply::json(kOverview).withDelay(300));
        server.on("GET", "patients/9/medications",
                  Reply::json(QJsonObject{{"current", QJsonArray{QJsonObject{{"name", "Insulin"}}}}}));
        picker.click();
        // Set before the event loop runs again, while the answer for patient 7 is still held back.
        patient = "9";
        QMenu* m = nullptr;
        // Waits for a visible menu without a second click: the picker has to fetch the list for
        // patient 9 by itself.
        QTRY_VERIFY_WITH_TIMEOUT((m = shown_menu(picker)) != nullptr, 5000);
        // mid(1) skips the hint, leaving just the medications.
        QCOMPARE(entries(m).mid(1), QStringList{"Insulin"});
        QCOMPARE(picker.loaded_patnum(), std::optional<qint64>(9));
    }
};

QTEST_MAIN(TestRezeptPicker)
#include "test_rezept_picker.moc"
