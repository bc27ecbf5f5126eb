#pragma once
// The time source of the background activity scheduler: the monotonic clock in the programs, a
// hand-driven clock in tests so a ten-minute rule runs in milliseconds.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace platform::scheduler {

class SchedulerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~SchedulerClock() = default;
    virtual TimePoint now() const = 0;
    // Blocks until `deadline`; false when `stop` was requested first.
    virtual bool waitUntil(TimePoint deadline, std::stop_token stop) = 0;
};

class SteadySchedulerClock final : public SchedulerClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    bool waitUntil(TimePoint deadline, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        return !cv.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace platform::scheduler
