/*
 * Keeps two process-wide settings that tests can replace: the clock in use, held in an atomic
 * pointer, and a mutex-guarded table of intervals by name. Status texts take their time through
 * that pointer, so a fixed clock fixes them too.
 */
#include "core/clock.h"

#include <QHash>
#include <QMutex>

#include <atomic>

namespace quendal {

namespace {
class SystemClock : public Clock {
public:
    qint64 now_msecs() const override { return QDateTime::currentMSecsSinceEpoch(); }
};
const SystemClock system_clock;
std::atomic<const Clock*> current{&system_clock};

QMutex overrides_lock;
QHash<QByteArray, int>& overrides()
{
    // Callers hold overrides_lock for as long as they use the returned reference.
    static QHash<QByteArray, int> map;
    return map;
}
} // namespace

const Clock& clock()
{
    return *current.load();
}

void set_clock(const Clock* c)
{
    // Only the pointer is kept, so a clock must outlive its installation and any reference clock()
    // gave out.
    current.store(c ? c : &system_clock);
}

int interval_ms(const char* name, int default_ms)
{
    QMutexLocker lock(&overrides_lock);
    return overrides().value(QByteArray(name), default_ms);
}

void set_interval_override(const char* name, int ms)
{
    QMutexLocker lock(&overrides_lock);
    overrides().insert(QByteArray(name), ms);
}

void clear_interval_overrides()
{
    QMutexLocker lock(&overrides_lock);
    overrides().clear();
}

QString status_prefix()
{
    return clock().now().toString(QStringLiteral("HH:mm:ss")) + QStringLiteral(" - ");
}

QString status_message(const QString& text)
{
    // Some texts bring the separator themselves (" - Serververbindung
    // unterbrochen!"); the line shows it once.
    QStringView rest(text);
    // At 08:15:00, " - Fertig" and "Fertig" both give "08:15:00 - Fertig".
    if (rest.startsWith(QLatin1String(" - ")))
        rest = rest.mid(3);
    else if (rest.startsWith(QLatin1String("- ")))
        rest = rest.mid(2);
    return status_prefix() + rest.toString();
}

} // namespace quendal
