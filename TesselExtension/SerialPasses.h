#pragma once
// Runs a pass one at a time however often it is asked for: a request while a pass runs is kept as
// one queued pass, which starts when the running one ends (any number of requests meanwhile
// still make one). A later pass therefore always sees everything that was asked before it, and
// two passes never write over each other.

#include <mutex>

namespace tessel {

class SerialPasses {
public:
    // True when the caller must start running passes now; false when one runs already (the
    // request is queued behind it).
    bool request() {
        std::lock_guard lock(mutex_);
        if (running_) {
            queued_ = true;
            return false;
        }
        running_ = true;
        return true;
    }

    // Called by the runner after each pass: true when a queued pass must run next; false when
    // nothing is queued (the runner stops, and the next request starts a new one).
    bool next() {
        std::lock_guard lock(mutex_);
        if (queued_) {
            queued_ = false;
            return true;
        }
        running_ = false;
        return false;
    }

private:
    std::mutex mutex_;
    bool running_ = false;
    bool queued_ = false;
};

}  // namespace tessel
