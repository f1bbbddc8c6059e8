#pragma once
// A locked keyring waiting for its unlock prompt: once `block` is set,
// every operation waits until release() (at most 20 s), then works as the
// memory store does.

#include "core/session/secret_store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quendal::test {

class BlockingSecretStore : public MemorySecretStore {
public:
    std::atomic<bool> block{false};

    SecretResult get(const QString& s, const QString& a) override
    {
        hold();
        return MemorySecretStore::get(s, a);
    }
    SecretResult set(const QString& s, const QString& a, const QString& v) override
    {
        hold();
        return MemorySecretStore::set(s, a, v);
    }
    SecretResult remove(const QString& s, const QString& a) override
    {
        hold();
        return MemorySecretStore::remove(s, a);
    }
    // True once an operation is waiting.
    bool wait_entered()
    {
        std::unique_lock l(lock_);
        return cv_.wait_for(l, std::chrono::seconds(20), [this] { return entered_; });
    }
    void release()
    {
        std::lock_guard l(lock_);
        released_ = true;
        cv_.notify_all();
    }

private:
    void hold()
    {
        if (!block.load())
            return;
        std::unique_lock l(lock_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
    }
    std::mutex lock_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
};

} // namespace quendal::test
