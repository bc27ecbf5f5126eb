#pragma once
// A call that may arrive before its receiver exists. The host takes its bus name before it builds
// the extension (so a second host of the same domain never touches the folder), and a client's
// request can reach it in between: such a call waits until the receiver is set, and is dropped
// once the host is closing.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace platform::fileprovider {

template <typename... Arguments>
class DeferredHandler {
public:
    using Receiver = std::function<void(Arguments...)>;

    // From now on calls go to `receiver` (an empty one drops them); waiting calls go first.
    void set(Receiver receiver) {
        std::lock_guard lock(mutex_);
        receiver_ = std::move(receiver);
        isSet_ = true;
        changed_.notify_all();
    }

    // Drops every call waiting or still to come.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    void operator()(Arguments... arguments) {
        Receiver receiver;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return isSet_ || closed_; });
            if (closed_) return;
            receiver = receiver_;
        }
        // Outside the lock: the receiver may take long, and closing must not wait for it.
        if (receiver) receiver(arguments...);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Receiver receiver_;
    bool isSet_ = false;
    bool closed_ = false;
};

}  // namespace platform::fileprovider
