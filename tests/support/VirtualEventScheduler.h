#pragma once
// An event scheduler whose clock moves only when the test advances it, running what falls due in
// time order, so throttle and debounce rules of seconds run in no time. Needs TesselCommon.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "Network/Monitor/EventScheduler.h"

namespace tessel::testing {

class VirtualEventScheduler final : public EventScheduler {
public:
    Clock::time_point now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void schedule(Clock::duration delay, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.emplace(now_ + delay, std::move(work));
    }
    void advance(double seconds) {
        auto until =
            now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty() || queue_.begin()->first > until) {
                    now_ = until;
                    return;
                }
                now_ = queue_.begin()->first;
                work = std::move(queue_.begin()->second);
                queue_.erase(queue_.begin());
            }
            work();
        }
    }

private:
    std::mutex mutex_;
    Clock::time_point now_{};
    std::multimap<Clock::time_point, std::function<void()>> queue_;
};

}  // namespace tessel::testing
