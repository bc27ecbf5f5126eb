#include "Update/QtCheckTimer.h"

#include <algorithm>

namespace platform::update {

QtCheckTimer::QtCheckTimer() {
    timer_.setSingleShot(true);
    // A day is far from a precise deadline: let the system batch the wake-up.
    timer_.setTimerType(Qt::VeryCoarseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        auto work = std::move(work_);
        work_ = nullptr;
        if (work) work();
    });
}

void QtCheckTimer::schedule(std::chrono::milliseconds delay, std::function<void()> work) {
    work_ = std::move(work);
    // QTimer counts in int milliseconds; the longest wait asked for is one day.
    timer_.start(std::clamp<std::chrono::milliseconds>(delay, std::chrono::milliseconds(0),
                                                       std::chrono::hours(24 * 20)));
}

void QtCheckTimer::cancel() {
    timer_.stop();
    work_ = nullptr;
}

}  // namespace platform::update
