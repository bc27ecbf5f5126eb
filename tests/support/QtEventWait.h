#pragma once
// Waits on the Qt event loop of the main thread until a condition holds: the loop sleeps until
// an event arrives (a reply, a timer, a queued call), never on a fixed delay.

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <chrono>
#include <functional>

namespace tessel::testing {

// True once `condition` holds; false when `timeout` passed first.
inline bool processEventsUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    QDeadlineTimer deadline(timeout.count());
    // Wakes the loop at the deadline even when nothing else happens.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(static_cast<int>(timeout.count()));
    while (!condition()) {
        if (deadline.hasExpired()) return condition();
        QEventLoop loop;
        loop.processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
    }
    return true;
}

}  // namespace tessel::testing
