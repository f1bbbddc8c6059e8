#pragma once

#include "core/worker_keeper.h"

#include <QThread>

#include <memory>
#include <utility>

namespace quendal::scan {

// A worker's signal object, shared by its thread and its owner: whoever lets
// go last, the object is deleted on the GUI thread it belongs to. When the
// thread lets go after the event loop has ended, the queued deletion is
// never delivered; the holder then deletes it as the event is thrown away.
template <class T, class... Args>
std::shared_ptr<T> make_worker_object(Args&&... args)
{
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...), [](T* p) {
        if (QThread::currentThread() == p->thread()) {
            delete p;
            return;
        }
        struct Holder {
            explicit Holder(T* q) : p(q) {}
            Holder(const Holder&) = delete;
            Holder& operator=(const Holder&) = delete;
            ~Holder() { delete p; }
            T* p;
        };
        auto holder = std::make_shared<Holder>(p);
        WorkerKeeper::post_to_gui([holder] { delete std::exchange(holder->p, nullptr); });
    });
}

} // namespace quendal::scan
