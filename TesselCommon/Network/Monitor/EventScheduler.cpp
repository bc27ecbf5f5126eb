#include "Network/Monitor/EventScheduler.h"

namespace tessel {

struct ThreadEventScheduler::Timer {
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<Clock::time_point, std::function<void()>> queue;
    bool stopping = false;
};

ThreadEventScheduler::ThreadEventScheduler() : timer_(std::make_shared<Timer>()) {
    thread_ = std::thread([timer = timer_] { run(timer); });
}

ThreadEventScheduler::~ThreadEventScheduler() {
    {
        std::lock_guard lock(timer_->mutex);
        timer_->stopping = true;
    }
    timer_->wake.notify_all();
    // From one of its own calls, the thread cannot be waited for: it sees the stop once the call
    // returns, and its share of the timer keeps what it still reads alive.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void ThreadEventScheduler::run(const std::shared_ptr<Timer>& timer) {
    std::unique_lock lock(timer->mutex);
    while (!timer->stopping) {
        if (timer->queue.empty()) {
            timer->wake.wait(lock);
            continue;
        }
        auto due = timer->queue.begin()->first;
        if (Clock::now() < due) {
            timer->wake.wait_until(lock, due);
            continue;
        }
        auto work = std::move(timer->queue.begin()->second);
        timer->queue.erase(timer->queue.begin());
        lock.unlock();
        work();
        // Released before the lock is taken again: what the call captured may own this scheduler.
        work = nullptr;
        lock.lock();
    }
    // Calls left waiting go with the lock released, for the same reason.
    auto dropped = std::move(timer->queue);
    lock.unlock();
}

void ThreadEventScheduler::schedule(Clock::duration delay, std::function<void()> work) {
    bool first;
    {
        std::lock_guard lock(timer_->mutex);
        auto added = timer_->queue.emplace(Clock::now() + delay, std::move(work));
        first = added == timer_->queue.begin();
    }
    // The thread already waits for an earlier call (or runs one and looks again after it); only
    // a new first call changes when it must wake.
    if (first) timer_->wake.notify_all();
}

}  // namespace tessel
