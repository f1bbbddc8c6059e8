#pragma once

// Counts the event loop's turns while it lives: a window that waits on the
// GUI thread lets none through, so a test that saw ticks during a slow
// answer knows the window stayed usable.

#include <QObject>
#include <QTimer>

namespace quendal::test {

struct LoopProbe {
    QTimer timer;
    int ticks = 0;
    LoopProbe()
    {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start();
    }
};

} // namespace quendal::test
