/*
 * Tests the quit dialog's countdown, its two buttons and Escape, then the runner for shutdown
 * steps and the about box. The dialog's tick length is an override shared by the tests: it is set
 * to 20 before they run, and the test that needs slower ticks puts it back at its end.
 */
#include "core/clock.h"
#include "core/startup/shutdown.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QSignalSpy>

#include <stdexcept>

using namespace quendal;

class TestShutdown : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { set_interval_override("shutdown.quit_tick", 20); }

    void countdownAcceptsAfterFiveTicks()
    {
        QuitDialog d;
        // Seeded before exec() runs the countdown, so the text for 5 cannot be missed. The 1 ms
        // poll then fires inside the dialog's own event loop and records a text when it differs
        // from the last one.
        QStringList seen{d.countdown_label()->text()};
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            if (seen.last() != d.countdown_label()->text())
                seen << d.countdown_label()->text();
        });
        poll.start(1);
        QCOMPARE(d.exec(), int(QDialog::Accepted));
        QCOMPARE(d.remaining(), 0);
        QVERIFY(!d.counting());
        QCOMPARE(seen.first(), QString::fromUtf8("⏱  Automatisches Beenden in: 5 Sekunden"));
        QCOMPARE(seen.last(), QString::fromUtf8("⏱  Automatisches Beenden in: 1 Sekunden"));
        QCOMPARE(d.windowTitle(), QString("Kalvoria - Beenden"));
    }

    void buttons_data()
    {
        QTest::addColumn<bool>("quit");
        QTest::newRow("Abbrechen") << false;
        QTest::newRow("Beenden") << true;
    }

    void buttons()
    {
        QFETCH(bool, quit);
        // Slower ticks leave time to click between two of them: remaining() reads 3 after two
        // ticks, and the next is up to 200 ms away.
        set_interval_override("shutdown.quit_tick", 200);
        QuitDialog d;
        d.show();
        QTRY_COMPARE(d.remaining(), 3);
        QSignalSpy finished(&d, &QDialog::finished);
        (quit ? d.quit_button() : d.cancel_button())->click();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(d.result(), int(quit ? QDialog::Accepted : QDialog::Rejected));
        QVERIFY(!d.counting());
        // Stopped for good: no later tick accepts it after all.
        QTest::qWait(700);
        // From 3, a countdown still running would need three more ticks, about 600 ms, so the 700
        // ms wait would expose it.
        QCOMPARE(d.remaining(), 3);
        QCOMPARE(finished.size(), 1);
        set_interval_override("shutdown.quit_tick", 20);
    }

    void escapeStopsCountdown()
    {
        QuitDialog d;
        d.show();
        QTest::keyClick(&d, Qt::Key_Escape);
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!d.counting());
    }

    // Step b throws a standard exception and step c a plain int, so the runner must catch both
    // kinds, still run d, and return the failed names in order.
    void everyStepRunsDespiteFailures()
    {
        QStringList ran;
        const std::vector<ShutdownStep> steps = {
            {"a", [&] { ran << "a"; }},
            {"b", [&] { ran << "b"; throw std::runtime_error("b fails"); }},
            {"c", [&] { ran << "c"; throw 42; }},
            {"d", [&] { ran << "d"; }},
        };
        QCOMPARE(run_shutdown_steps(steps), (QStringList{"b", "c"}));
        QCOMPARE(ran, (QStringList{"a", "b", "c", "d"}));
    }

    void aboutBoxCloses()
    {
        InfoScreen box;
        QCOMPARE(box.windowTitle(), QString("Über Kalvoria"));
        QVERIFY(InfoScreen::feature_text().startsWith("Kalvoria ist Ihre professionelle"));
        box.show();
        box.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&box));
        QTest::keySequence(&box, QKeySequence::Close);
        QVERIFY(!box.isVisible());
        QCOMPARE(box.result(), int(QDialog::Accepted));
    }
};

QTEST_MAIN(TestShutdown)
#include "test_shutdown.moc"
