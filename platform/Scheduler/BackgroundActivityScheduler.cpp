/*
 * Waits one interval on the clock, calls the block, then sleeps until its completion handler is
 * called, and starts over while repeats is set. Replacing or ending the activity joins the thread
 * under the mutex, so neither may be done from within the block. The thread reads interval and
 * repeats without that mutex, so they are to be set before schedule().
 */
#include "Scheduler/BackgroundActivityScheduler.h"

#include <condition_variable>

namespace platform::scheduler {

BackgroundActivityScheduler::BackgroundActivityScheduler(std::string identifier,
                                                         std::shared_ptr<SchedulerClock> clock)
    : identifier_(std::move(identifier)), clock_(std::move(clock)) {}

BackgroundActivityScheduler::~BackgroundActivityScheduler() {
    invalidate();
}

void BackgroundActivityScheduler::schedule(Block block) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    thread_ = std::jthread([this, block = std::move(block)](std::stop_token stop) { run(stop, block); });
}

void BackgroundActivityScheduler::invalidate() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void BackgroundActivityScheduler::run(std::stop_token stop, Block block) {
    do {
        if (!clock_->waitUntil(clock_->now() + interval, stop)) return;
        // The run ends when the block says so; the next interval is counted from then.
        auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        // Shared with the handler, which may outlive this pass of the loop. The flag also covers a
        // block that calls the handler before returning, when nobody is waiting yet.
        auto done = std::make_shared<bool>(false);
        block([state, done](Result) {
            std::lock_guard lock(state->first);
            *done = true;
            state->second.notify_all();
        });
        std::unique_lock lock(state->first);
        state->second.wait(lock, [&] { return *done; });
    } while (repeats && !stop.stop_requested());
}

}  // namespace platform::scheduler
