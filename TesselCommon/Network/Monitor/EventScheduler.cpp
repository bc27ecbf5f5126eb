#include "Network/Monitor/EventScheduler.h"

namespace tessel {

ThreadEventScheduler::ThreadEventScheduler() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto due = queue_.begin()->first;
            if (Clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            auto work = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            lock.unlock();
            work();
            lock.lock();
        }
    });
}

ThreadEventScheduler::~ThreadEventScheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ThreadEventScheduler::schedule(Clock::duration delay, std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace(Clock::now() + delay, std::move(work));
    }
    wake_.notify_all();
}

}  // namespace tessel
