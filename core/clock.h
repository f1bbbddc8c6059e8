#pragma once

#include <QDateTime>
#include <QString>

namespace quendal {

// The time source of the client; tests install a fake to make "now" and
// "today" fixed.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const { return QDateTime::currentDateTime(); }
    QDate today() const { return now().date(); }
    // Milliseconds since the epoch, for ages and time-outs; the system clock
    // answers this without the costly local-time conversion of now().
    virtual qint64 now_msecs() const { return now().toMSecsSinceEpoch(); }
};

// The clock in use (the system clock unless a test set another).
const Clock& clock();
// nullptr restores the system clock. The caller keeps ownership.
void set_clock(const Clock* c);

class FixedClock : public Clock {
public:
    explicit FixedClock(QDateTime t) : t_(std::move(t)) {}
    QDateTime now() const override { return t_; }
    void set(const QDateTime& t) { t_ = t; }
    void advance_secs(qint64 s) { t_ = t_.addSecs(s); }

private:
    QDateTime t_;
};

// Timer intervals and time-outs by name, so tests can shorten them.
int interval_ms(const char* name, int default_ms);
void set_interval_override(const char* name, int ms);
void clear_interval_overrides();

// "HH:MM:SS - ", the prefix of every status-bar message.
QString status_prefix();
QString status_message(const QString& text);

} // namespace quendal
