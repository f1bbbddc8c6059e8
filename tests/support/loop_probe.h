#pragma once

// Counts the event loop's turns while it lives: a window that waits on the
// GUI thread lets none through, so a test that saw ticks during a slow
// answer knows the window stayed usable. `longest_gap_ms` is the longest
// time between two turns (a stall), from the probe's start.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace quendal::test {

struct LoopProbe {
    QTimer timer;
    QElapsedTimer since_last;
    int ticks = 0;
    qint64 longest_gap_ms = 0;
    LoopProbe()
    {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            ++ticks;
            longest_gap_ms = std::max(longest_gap_ms, since_last.restart());
        });
        since_last.start();
        timer.start();
    }
};

} // namespace quendal::test
