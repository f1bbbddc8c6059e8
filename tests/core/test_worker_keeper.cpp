/*
 * Runs jobs on the shared WorkerKeeper and checks how their results, their end and their
 * exceptions come back. Results travel through the event loop to the receiver's thread, so the
 * tests must let events run before they look. Since all tests use the same keeper, cleanup() waits
 * until no worker is left before the next one starts.
 */
#include "core/process/crash.h"
#include "core/worker_keeper.h"

#include <QTest>

#include <atomic>

using namespace quendal;
using namespace std::chrono_literals;

class TestWorkerKeeper : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { QVERIFY(WorkerKeeper::instance().wait_idle(5s)); }

    void resultReachesLiveReceiverOnGuiThread()
    {
        QObject receiver;
        QThread* deliveredOn = nullptr;
        int result = 0;
        WorkerKeeper::instance().run<int>(&receiver, [] { return 42; }, [&](int r) {
            result = r;
            deliveredOn = QThread::currentThread();
        });
        // QTRY_COMPARE runs the event loop while it polls, which lets the result be delivered. The
        // callback runs on this same thread, so result needs no atomic.
        QTRY_COMPARE(result, 42);
        QCOMPARE(deliveredOn, QCoreApplication::instance()->thread());
    }

    void resultForDestroyedReceiverIsDropped()
    {
        auto* receiver = new QObject;
        std::atomic<bool> release{false};
        bool delivered = false;
        // The worker waits for release, so the receiver is surely gone before the result exists.
        WorkerKeeper::instance().run<int>(receiver, [&] {
            while (!release)
                QThread::msleep(1);
            return 1;
        }, [&](int) { delivered = true; });
        delete receiver; // the window closed while its request ran
        release = true;
        QVERIFY(WorkerKeeper::instance().wait_idle(5s));
        // Gives a delivery that was queued after all the chance to arrive and set the flag;
        // without this the check below could pass too early.
        QCoreApplication::processEvents();
        QTest::qWait(20);
        QVERIFY(!delivered);
    }

    // Only the number from the latest next() is current: the second call retires the first number,
    // and invalidate() retires the second without giving out a new one.
    void tokenDropsSupersededAnswers()
    {
        JobToken token;
        const quint64 first = token.next();
        const quint64 second = token.next();
        QVERIFY(!token.is_current(first));
        QVERIFY(token.is_current(second));
        token.invalidate();
        QVERIFY(!token.is_current(second));
    }

    void shutdownStopsCooperativeWorkersWithinBound()
    {
        std::atomic<int> stopped{0};
        for (int i = 0; i < 3; ++i)
            WorkerKeeper::instance().start([&] {
                // The worker ends by itself once it sees the stop request. Each adds one after its
                // loop, so a count of 3 shows that all of them left it in the normal way.
                while (!stop_requested())
                    QThread::msleep(2);
                ++stopped;
            });
        QCOMPARE(WorkerKeeper::instance().running(), 3);
        // The tests after this one start workers on the same keeper, so a shutdown must not bar
        // later starts.
        QVERIFY(WorkerKeeper::instance().shutdown(5s));
        QCOMPARE(stopped.load(), 3);
        QCOMPARE(WorkerKeeper::instance().running(), 0);
    }

    void shutdownGivesUpAfterBound()
    {
        std::atomic<bool> release{false};
        WorkerKeeper::instance().start([&] {
            while (!release)
                QThread::msleep(2);
        });
        // This worker never asks for stop_requested(), so the bound of 50 ms runs out and
        // shutdown() reports false instead of waiting on.
        QVERIFY(!WorkerKeeper::instance().shutdown(50ms));
        release = true;
    }

    // The outer worker ends before the inner one it started; the inner
    // thread object must still be deleted once it ends.
    void workerStartedFromWorkerIsDeleted()
    {
        std::atomic<bool> release{false};
        std::atomic<bool> destroyed{false};
        std::atomic<bool> started{false};
        WorkerKeeper::instance().start([&] {
            QThread* inner = WorkerKeeper::instance().start([&] {
                while (!release)
                    QThread::msleep(1);
            });
            // Connected without a context object, so the lambda runs in whichever thread deletes
            // the object; hence the atomic flag.
            QObject::connect(inner, &QObject::destroyed, [&] { destroyed = true; });
            started = true;
        });
        QTRY_VERIFY(started.load());
        QTRY_COMPARE(WorkerKeeper::instance().running(), 1); // the outer one has ended
        release = true;
        QVERIFY(WorkerKeeper::instance().wait_idle(5s));
        QTRY_VERIFY(destroyed.load());
    }

    void exceptionInWorkerReachesCrashHandler()
    {
        std::atomic<bool> seen{false};
        crash::set_crash_dialog([&](const QString&, const QString& m, const QString&) { seen = m == "weg"; });
        WorkerKeeper::instance().start([] { throw std::runtime_error("weg"); });
        QVERIFY(WorkerKeeper::instance().wait_idle(5s));
        // Checked right after wait_idle() with no further waiting, so the handler must have run
        // before the worker counts as ended.
        QVERIFY(seen);
        crash::set_crash_dialog({});
    }
};

QTEST_GUILESS_MAIN(TestWorkerKeeper)
#include "test_worker_keeper.moc"
