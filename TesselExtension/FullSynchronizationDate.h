#pragma once
// When the working set is listed again in full instead of following the change feed. Guards its
// state with its own lock: full requests arrive on the service connection's thread while change
// and listing runs read and reset it in their tasks.

#include <mutex>

namespace tessel {

class FullSynchronizationDate {
public:
    // A full synchronisation was asked for. Requests made before the next change run starts one
    // are that one request: the flag is set, not counted.
    void requestFull() {
        std::lock_guard guard(lock);
        fullRequested = true;
    }
    bool isFullRequested() const {
        std::lock_guard guard(lock);
        return fullRequested;
    }

    mutable std::mutex lock;
    // Asked for and not yet started; never persisted (false in every new process).
    bool fullRequested = false;
};

}  // namespace tessel
