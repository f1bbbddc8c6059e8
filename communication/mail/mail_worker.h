#pragma once

#include "core/worker_keeper.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>

namespace quendal::mail {

// Base of the mail workers: the job runs on a thread of the WorkerKeeper
// (so no running thread is ever destroyed with its object), results reach
// the object on the GUI thread only while it exists. `stop` sets a flag the
// job reads; it never blocks.
class MailWorker : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MailWorker() override;

    void stop() { state_->stop = true; }
    bool stopped() const { return state_->stop; }
    bool is_running() const { return state_->running; }
    // Waits (without events) until the job has ended; for tests and
    // shutdown only.
    bool wait(int ms) const;

Q_SIGNALS:
    void finished();

protected:
    struct State {
        std::atomic<bool> stop{false};
        std::atomic<bool> running{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();

    // Starts `job(const std::atomic<bool>& stop)` once; its result goes to
    // `deliver` on the GUI thread, then finished().
    template <class R, class Job, class Deliver>
    bool launch(const QString& name, Job job, Deliver deliver)
    {
        if (state_->running.exchange(true))
            return false;
        state_->stop = false;
        QPointer<MailWorker> self(this);
        auto state = state_;
        WorkerKeeper::instance().start(
            [self, state, job = std::move(job), deliver = std::move(deliver)]() mutable {
                R result = job(state->stop);
                state->running = false;
                WorkerKeeper::post_to_gui([self, deliver = std::move(deliver), result = std::move(result)]() mutable {
                    if (!self)
                        return;
                    deliver(std::move(result));
                    Q_EMIT self->finished();
                });
            },
            name);
        return true;
    }
};

} // namespace quendal::mail
