#pragma once

#include "core/worker_keeper.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <utility>

class QLabel;
class QPushButton;

namespace quendal {

// The place where a window's content will be while its read runs: "Wird
// geladen …" while it runs, the reason and "Erneut laden" when it failed,
// hidden once the content is there. The window opens at once and keeps
// answering; controls that need the answer stay off until `done()`.
class LoadSlot : public QWidget {
    Q_OBJECT
public:
    explicit LoadSlot(QWidget* parent = nullptr);

    // "Wird geladen …" (or `text`), no button.
    void loading(const QString& text = {});
    // The reason in red with "Erneut laden" beside it.
    void failed(const QString& reason);
    // The content is there: the slot hides.
    void done();

    enum class State { Idle, Loading, Failed, Done };
    State state() const { return state_; }
    QString text() const;
    QPushButton* retry_button() const { return retry_; }

    static QString loading_text();
    static QString retry_text();

Q_SIGNALS:
    // "Erneut laden" was pressed.
    void retry();

private:
    QLabel* label_ = nullptr;
    QPushButton* retry_ = nullptr;
    State state_ = State::Idle;
};

// Runs the read `job` on a worker and hands its result to `deliver` on the
// GUI thread, only while `receiver` exists and no newer read was started on
// `token` (the newest question wins: an answer, a count or an error for a
// patient, doctor, folder or week the user has left is dropped). `token`
// must live as long as `receiver` (a member of it). Returns the read's
// number; `token.invalidate()` drops every running read's answer.
template <class R, class Receiver, class Job, class Deliver>
quint64 read_newest(Receiver* receiver, JobToken& token, Job&& job, Deliver&& deliver)
{
    const quint64 mine = token.next();
    JobToken* tok = &token;
    WorkerKeeper::instance().run<R>(receiver, std::forward<Job>(job),
        [tok, mine, deliver = std::forward<Deliver>(deliver)](R result) mutable {
            if (tok->is_current(mine))
                deliver(std::move(result));
        });
    return mine;
}

} // namespace quendal
