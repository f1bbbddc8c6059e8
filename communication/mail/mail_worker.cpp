#include "communication/mail/mail_worker.h"

#include <QDeadlineTimer>
#include <QThread>

namespace quendal::mail {

MailWorker::~MailWorker()
{
    // The job may still run; it only sees the flag and the shared state.
    state_->stop = true;
}

bool MailWorker::wait(int ms) const
{
    const QDeadlineTimer deadline(ms);
    while (state_->running) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(5);
    }
    return true;
}

} // namespace quendal::mail
