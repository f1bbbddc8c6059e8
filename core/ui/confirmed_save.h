#pragma once

#include "core/net/servcon.h"
#include "core/worker_keeper.h"

#include <QDialog>
#include <QPointer>

#include <functional>

namespace quendal::dialogs {

// The save of a dialog that closes only once the server confirmed it:
// `write` runs on a worker while `busy` is set; a confirmed write accepts
// the dialog, any other answer goes to `failed` (to say why) and the dialog
// stays open with what was typed.
inline void accept_when_saved(QDialog* dialog, std::function<servcon::ApiReply()> write, std::function<void(bool)> busy,
                              std::function<void(const servcon::ApiReply&)> failed)
{
    busy(true);
    QPointer<QDialog> guard(dialog);
    WorkerKeeper::instance().run<servcon::ApiReply>(
        dialog, std::move(write), [guard, busy = std::move(busy), failed = std::move(failed)](servcon::ApiReply reply) {
            if (!guard)
                return;
            busy(false);
            if (reply.ok)
                guard->accept();
            else
                failed(reply);
        });
}

} // namespace quendal::dialogs
