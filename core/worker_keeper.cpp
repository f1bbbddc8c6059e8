#include "core/worker_keeper.h"

#include "core/process/crash.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QSet>
#include <QWaitCondition>

namespace quendal {

struct WorkerKeeper::State {
    mutable QMutex lock;
    QWaitCondition idle;
    QSet<QThread*> threads;
};

WorkerKeeper& WorkerKeeper::instance()
{
    static WorkerKeeper keeper;
    return keeper;
}

WorkerKeeper::State& WorkerKeeper::state() const
{
    static State* s = new State; // outlives static teardown, threads may still end then
    return *s;
}

QThread* WorkerKeeper::start(std::function<void()> job, const QString& name)
{
    State& s = state();
    QThread* thread = QThread::create([job = std::move(job)] {
        try {
            job();
        } catch (...) {
            crash::handle_current_exception("worker thread");
        }
    });
    if (!name.isEmpty())
        thread->setObjectName(name);
    // Started from a worker, the object would belong to that worker, which
    // usually ends first: its deleteLater would never be delivered. The GUI
    // thread's loop outlives every worker.
    if (QCoreApplication* app = QCoreApplication::instance(); app && thread->thread() != app->thread())
        thread->moveToThread(app->thread());
    {
        QMutexLocker lock(&s.lock);
        s.threads.insert(thread);
    }
    // Runs in the finished thread itself: release the record, then let the
    // object be deleted by the event loop it belongs to (or right away
    // where there is none).
    QObject::connect(thread, &QThread::finished, thread, [thread, &s] {
        {
            QMutexLocker lock(&s.lock);
            s.threads.remove(thread);
            s.idle.wakeAll();
        }
        thread->deleteLater();
    }, Qt::DirectConnection);
    thread->start();
    return thread;
}

int WorkerKeeper::running() const
{
    State& s = state();
    QMutexLocker lock(&s.lock);
    return int(s.threads.size());
}

bool WorkerKeeper::wait_idle(std::chrono::milliseconds bound)
{
    State& s = state();
    QDeadlineTimer deadline(bound);
    QMutexLocker lock(&s.lock);
    while (!s.threads.isEmpty()) {
        if (!s.idle.wait(&s.lock, deadline))
            return s.threads.isEmpty();
    }
    return true;
}

bool WorkerKeeper::shutdown(std::chrono::milliseconds bound)
{
    State& s = state();
    {
        QMutexLocker lock(&s.lock);
        for (QThread* t : std::as_const(s.threads))
            t->requestInterruption();
    }
    return wait_idle(bound);
}

void WorkerKeeper::post_to_gui(std::function<void()> fn)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

} // namespace quendal
