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

// One timer thread; calls run in time order. Calls still waiting when the scheduler goes are
// dropped. The scheduler may be destroyed from one of its own calls (the call held the last
// reference to its owner): the thread then ends by itself once that call returns.
class ThreadEventScheduler final : public EventScheduler {
public:
    ThreadEventScheduler();
    ~ThreadEventScheduler() override;
    Clock::time_point now() override { return Clock::now(); }
    void schedule(Clock::duration delay, std::function<void()> work) override;

private:
    struct Timer;  // shared by the object and its thread
    static void run(const std::shared_ptr<Timer>& timer);

    std::shared_ptr<Timer> timer_;
    std::thread thread_;
};

}  // namespace tessel
