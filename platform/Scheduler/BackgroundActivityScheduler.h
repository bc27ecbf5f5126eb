#pragma once
// A repeating background activity: runs a block about every `interval`, on a thread of its own.
// The next wait starts only when the block has reported its end, so runs never overlap.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Scheduler/SchedulerClock.h"

namespace platform::scheduler {

class BackgroundActivityScheduler {
public:
    enum class Result { finished = 1, deferred = 2 };
    using CompletionHandler = std::function<void(Result)>;
    // Receives the handler to call, once, when the run is over (from any thread).
    using Block = std::function<void(CompletionHandler)>;

    explicit BackgroundActivityScheduler(
        std::string identifier,
        std::shared_ptr<SchedulerClock> clock = std::make_shared<SteadySchedulerClock>());
    // Stops the activity and waits for its thread; a run in progress is waited for.
    ~BackgroundActivityScheduler();
    BackgroundActivityScheduler(const BackgroundActivityScheduler&) = delete;
    BackgroundActivityScheduler& operator=(const BackgroundActivityScheduler&) = delete;

    const std::string& identifier() const { return identifier_; }

    bool repeats = false;
    std::chrono::seconds interval{0};
    // Runs may come this much later than asked; the timer here is exact, so it is only recorded.
    std::chrono::seconds tolerance{0};

    // Starts the activity: the first run comes one interval from now. A second call replaces the
    // block of the first.
    void schedule(Block block);
    void invalidate();

private:
    void run(std::stop_token stop, Block block);

    std::string identifier_;
    std::shared_ptr<SchedulerClock> clock_;
    std::mutex mutex_;
    std::jthread thread_;
};

}  // namespace platform::scheduler
