#pragma once

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace quendal {

// Holds every worker thread of the client until it has finished, so that a
// window that closes never destroys a running thread. Threads have no
// parent; results reach receivers on the GUI thread by queued calls and are
// dropped when the receiver is gone.
class WorkerKeeper {
public:
    static WorkerKeeper& instance();

    // Runs `job` on a new parentless thread. Exceptions reach the crash
    // handler; the thread is released when it ends.
    QThread* start(std::function<void()> job, const QString& name = {});

    // Runs `job` on a worker thread and hands its result to `deliver` on the
    // GUI thread, only while `receiver` still exists.
    template <class R, class Receiver, class Job, class Deliver>
    QThread* run(Receiver* receiver, Job&& job, Deliver&& deliver)
    {
        QPointer<QObject> guard(receiver);
        return start([guard, job = std::forward<Job>(job), deliver = std::forward<Deliver>(deliver)]() mutable {
            R result = job();
            post_to_gui([guard, deliver = std::move(deliver), result = std::move(result)]() mutable {
                if (guard)
                    deliver(std::move(result));
            });
        });
    }

    // Number of threads still held.
    int running() const;

    // Asks every thread to stop (QThread::requestInterruption) and waits for
    // them, at most `bound` in all. True when all ended in time; threads that
    // did not are left to end on their own.
    bool shutdown(std::chrono::milliseconds bound);

    // Waits (bounded) until no thread is held. For tests and shutdown.
    bool wait_idle(std::chrono::milliseconds bound);

    // Runs a function on the GUI thread (queued).
    static void post_to_gui(std::function<void()> fn);

private:
    WorkerKeeper() = default;
    struct State;
    State& state() const;
};

// Numbers requests so that only the newest one's answer is used: take
// `next()` when starting a request, check `is_current()` when its answer
// arrives. `invalidate()` drops every running request's answer.
class JobToken {
public:
    quint64 next() { return ++current_; }
    bool is_current(quint64 token) const { return token == current_.load(); }
    void invalidate() { ++current_; }
    quint64 current() const { return current_.load(); }

private:
    std::atomic<quint64> current_{0};
};

// True on a worker thread whose stop was asked for.
inline bool stop_requested()
{
    QThread* t = QThread::currentThread();
    return t && t->isInterruptionRequested();
}

} // namespace quendal
