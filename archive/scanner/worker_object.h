#pragma once

#include "core/worker_keeper.h"

#include <memory>

namespace quendal::scan {

// A worker's signal object, shared by its thread and its owner: whoever lets
// go last, the object is deleted on the GUI thread it belongs to.
template <class T, class... Args>
std::shared_ptr<T> make_worker_object(Args&&... args)
{
    return std::shared_ptr<T>(new T(std::forward<Args>(args)...),
                              [](T* p) { WorkerKeeper::post_to_gui([p] { delete p; }); });
}

} // namespace quendal::scan
