#pragma once
// A clock with delayed calls, so timing rules (throttle, debounce) run on a real timer thread in
// the product and on a virtual clock in tests.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tessel {

class EventScheduler {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~EventScheduler() = default;
    virtual Clock::time_point now() = 0;
    // Runs `work` once, `delay` from now, on the scheduler's thread.
    virtual void schedule(Clock::duration delay, std::function<void()> work) = 0;
};

// One timer thread; calls run in time order.
class ThreadEventScheduler final : public EventScheduler {
public:
    ThreadEventScheduler();
    ~ThreadEventScheduler() override;
    Clock::time_point now() override { return Clock::now(); }
    void schedule(Clock::duration delay, std::function<void()> work) override;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<Clock::time_point, std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tessel
