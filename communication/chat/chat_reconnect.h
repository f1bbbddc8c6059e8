#pragma once

// Header only: a new source would shift the library's unity batches.

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace quendal::chat {

// The pauses between attempts to reach the chat service again: the first,
// then twice the one before, never more than the longest.
class ReconnectBackoff {
public:
    explicit ReconnectBackoff(int first_ms = 1000, int longest_ms = 60000)
        : first_(std::max(1, first_ms)), longest_(std::max(first_, longest_ms)), next_(first_)
    {
    }

    // The pause before the coming attempt; the one after is twice as long.
    int next()
    {
        const int now = next_;
        next_ = next_ > longest_ / 2 ? longest_ : next_ * 2;
        return now;
    }
    // The pause next() would give, without taking it.
    int peek() const { return next_; }
    // After a connection that worked: start again from the first pause.
    void reset() { next_ = first_; }

private:
    int first_;
    int longest_;
    int next_;
};

// The one-shot wait before an attempt; tests replace it by one they fire.
class ReconnectTimer {
public:
    virtual ~ReconnectTimer() = default;
    // Calls `fire` once after `ms`; a start while one waits replaces it.
    virtual void start(int ms, std::function<void()> fire) = 0;
    virtual void stop() = 0;
    virtual bool waiting() const = 0;
};

// On a QTimer of the thread it is made on.
class QtReconnectTimer : public ReconnectTimer {
public:
    QtReconnectTimer() : timer_(std::make_unique<QTimer>())
    {
        timer_->setSingleShot(true);
        QObject::connect(timer_.get(), &QTimer::timeout, [this] {
            // The callback may start the timer again.
            const std::function<void()> fire = std::move(fire_);
            fire_ = nullptr;
            if (fire)
                fire();
        });
    }
    void start(int ms, std::function<void()> fire) override
    {
        fire_ = std::move(fire);
        timer_->start(ms);
    }
    void stop() override
    {
        timer_->stop();
        fire_ = nullptr;
    }
    bool waiting() const override { return timer_->isActive(); }

private:
    std::unique_ptr<QTimer> timer_;
    std::function<void()> fire_;
};

} // namespace quendal::chat
