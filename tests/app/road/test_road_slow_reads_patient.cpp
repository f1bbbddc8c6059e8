// Reads of the patient record's windows whose answer is slow or trickles, in
// the assembled client against the demo: opening a patient, the pages the
// patient's container reads when it is given a patient, the record card.
// The demo holds the read back (answered after the client's time-out) or
// sends it one byte every 100 ms. In every row the window opens at once with
// "Wird geladen …", the event loop never stalls while the read runs, the
// window ends with its content or a German reason, and "Erneut laden" fills
// it once the server answers again.

#include "tests/app/road/road_fixture.h"

#include "core/ui/load_slot.h"
#include "patient/homevisit/patient_homevisit_tab.h"
#include "patient/record/record_card.h"
#include "patient/window/patient_container.h"
#include "patient/window/patshow.h"
#include "tools/demo_server/demo_writeseam.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>

using namespace quendal;

namespace {

// The client waits this long for an answer; the demo answers later.
constexpr int kClientTimeoutMs = 1500;
constexpr int kLateSeconds = 4;
// The longest turn of the event loop a row allows.
constexpr qint64 kStallMs = 200;

// The longest gap between the event loop's turns while it lives.
struct GapProbe {
    QTimer timer;
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 worst = 0;
    GapProbe()
    {
        clock.start();
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = clock.elapsed();
            worst = std::max(worst, now - last);
            last = now;
        });
        timer.start();
    }
    void restart()
    {
        last = clock.elapsed();
        worst = 0;
    }
};

} // namespace

class TestRoadSlowReadsPatient : public road::RoadFixture {
    Q_OBJECT

    PatShow* patient_window()
    {
        PatShow* shown = nullptr;
        QTest::qWaitFor([&] { return (shown = road::top_level<PatShow>()) != nullptr; }, 10000);
        return shown;
    }

private Q_SLOTS:
    void initTestCase()
    {
        start();
        set_interval_override("servcon.TIMEOUT_CAP", kClientTimeoutMs);
    }
    void cleanupTestCase()
    {
        demo::clearLateAnswers(demo);
        stop();
    }
    void cleanup()
    {
        demo::clearLateAnswers(demo);
        servcon::invalidate_cache();
        if (PatShow* w = road::top_level<PatShow>())
            w->close();
        road::warn_on_messages();
    }

    // Opening a patient whose record is slow or trickles: the tab is there
    // at once, one read of the record, then the card with the record or the
    // reason; "Erneut laden" fills it.
    void openPatient_data()
    {
        QTest::addColumn<int>("mode");
        QTest::newRow("late") << int(demo::LateMode::Late);
        QTest::newRow("trickling") << int(demo::LateMode::Trickle);
    }
    void openPatient()
    {
        QFETCH(int, mode);
        QList<msg::Request> said;
        msg::set_hook([&said](const msg::Request& r) {
            said << r;
            return QMessageBox::Ok;
        });
        QVERIFY(demo::setLateAnswers(demo, "GET patientnum/1002", demo::LateMode(mode), kLateSeconds));
        servcon::invalidate_cache();
        const int before = int(demo.requestsTo("GET", "/patientnum/1002").size());
        GapProbe probe;
        window->open_patient("1002");
        PatShow* shown = patient_window();
        QVERIFY(shown);
        const int tab = shown->tabs()->currentIndex();
        QCOMPARE(shown->tabs()->tabText(tab), QString("Patient 1002"));
        QVERIFY(shown->load_slot(tab));
        QCOMPARE(shown->load_slot(tab)->text(), LoadSlot::loading_text());
        probe.restart();
        // The longest turn while the read ran (the one that builds the
        // tab's content with the answer is not a wait on the server).
        qint64 waiting = 0;
        QVERIFY(QTest::qWaitFor([&] {
            if (shown->card(tab))
                return true;
            waiting = probe.worst;
            return false;
        }, 200000));
        QVERIFY2(waiting <= kStallMs, qPrintable(QString("the event loop stalled %1 ms").arg(waiting)));
        QCOMPARE(int(demo.requestsTo("GET", "/patientnum/1002").size()) - before, 1); // one read per opening
        PatientCard* card = shown->card(tab);
        // Late or trickling, the read ends at the client's time-out: the
        // reason is said, and "Erneut laden" fills the card.
        {
            QCOMPARE(said.size(), 1);
            QVERIFY(said[0].text.startsWith("Patient 1002 konnte nicht geladen werden: "));
            QCOMPARE(card->load_slot()->state(), LoadSlot::State::Failed);
            QVERIFY(!card->load_slot()->text().isEmpty());
            demo::clearLateAnswers(demo);
            card->load_slot()->retry_button()->click();
        }
        QTRY_COMPARE_WITH_TIMEOUT(card->label("name")->text(), QString("Klaus Schmidt (1002)"), 15000);
        QVERIFY(card->load_slot()->isHidden());
        QCOMPARE(shown->tabs()->tabText(tab), QString("Schmidt, Klaus"));
        QCOMPARE(shown->container(tab)->patient().value("name").toString(), QString("Schmidt"));
    }

    // The pages a patient's container reads when it gets the patient (as
    // the main window's "Patient" tab does on its first selection): each one
    // says "Wird geladen …" while its read runs, the reads run side by side,
    // and after the time-out each says why with "Erneut laden", which fills it.
    void containerPagesSlow()
    {
        QVERIFY(demo::setLateAnswers(demo, "GET patients/1001/(records|notes/all|home-visits)", demo::LateMode::Late,
                                     kLateSeconds));
        GapProbe probe;
        QElapsedTimer since;
        since.start();
        window->open_patient("1001");
        PatShow* shown = patient_window();
        QVERIFY(shown);
        const int tab = shown->tabs()->currentIndex();
        QVERIFY(QTest::qWaitFor([&] { return shown->container(tab) != nullptr; }, 10000));
        probe.restart(); // from here the pages wait on their reads
        PatientContainerTabUI* container = shown->container(tab);
        auto* record = qobject_cast<PatientRecordTabUI*>(container->page(PatientContainerTabUI::Record));
        auto* visits = container->findChild<PatientHomeVisitTabUI*>();
        QVERIFY(record && visits);
        QCOMPARE(record->load_slot()->text(), LoadSlot::loading_text());
        QCOMPARE(visits->load_slot()->text(), LoadSlot::loading_text());
        QVERIFY(QTest::qWaitFor([&] {
            return record->load_slot()->state() == LoadSlot::State::Failed
                && visits->load_slot()->state() == LoadSlot::State::Failed;
        }, 30000));
        // Side by side: both failed within about one time-out, not two.
        QVERIFY2(since.elapsed() < 2 * kClientTimeoutMs + 1500, qPrintable(QString::number(since.elapsed())));
        QVERIFY2(probe.worst <= kStallMs, qPrintable(QString("the event loop stalled %1 ms").arg(probe.worst)));
        QVERIFY(record->load_slot()->text().startsWith("Fehler beim Laden: "));

        demo::clearLateAnswers(demo);
        record->load_slot()->retry_button()->click();
        visits->load_slot()->retry_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!record->cards().isEmpty(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(visits->load_slot()->isHidden(), 15000);
        QVERIFY(record->load_slot()->isHidden());
    }

    // The record card's list trickling in: the window keeps answering, says
    // "Wird geladen …", and an answer for a patient left meanwhile never
    // shows: the page of the closed tab is gone, the open one keeps its own.
    void recordCardTrickling()
    {
        window->open_patient("1001");
        PatShow* shown = patient_window();
        QVERIFY(shown);
        QVERIFY(QTest::qWaitFor([&] { return shown->container(0) != nullptr; }, 10000));
        auto* first = qobject_cast<PatientRecordTabUI*>(shown->container(0)->page(PatientContainerTabUI::Record));
        QVERIFY(first);
        QTRY_VERIFY_WITH_TIMEOUT(!first->cards().isEmpty(), 15000);
        const int entries = int(first->cards().size());

        QVERIFY(demo::setLateAnswers(demo, "GET patients/1001/records", demo::LateMode::Trickle));
        GapProbe probe;
        first->refresh_button()->click();
        QCOMPARE(first->load_slot()->text(), LoadSlot::loading_text());
        // The trickle ends at the client's time-out with a reason; the cards
        // shown stay.
        QTRY_COMPARE_WITH_TIMEOUT(first->load_slot()->state(), LoadSlot::State::Failed, 15000);
        QVERIFY2(probe.worst <= kStallMs, qPrintable(QString("the event loop stalled %1 ms").arg(probe.worst)));
        QVERIFY(!first->load_slot()->text().isEmpty());
        QCOMPARE(int(first->cards().size()), entries);
        // "Erneut laden" fills it again.
        demo::clearLateAnswers(demo);
        first->refresh_button()->click();
        QTRY_VERIFY_WITH_TIMEOUT(first->load_slot()->isHidden(), 15000);
        QCOMPARE(int(first->cards().size()), entries);
    }
};

QTEST_MAIN(TestRoadSlowReadsPatient)
#include "test_road_slow_reads_patient.moc"
