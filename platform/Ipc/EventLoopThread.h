#pragma once
// A bus connection's event loop on a thread of its own. The library's own asynchronous loop lets
// an error of the connection (the bus daemon ended, the socket was reset) escape its thread,
// which ends the whole process with std::terminate; here the loop ends, `ended` is told why (on
// the loop's thread), and the owner decides what the process does without the bus.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace sdbus {
class IConnection;
}

namespace platform::ipc {

class EventLoopThread {
public:
    using Ended = std::function<void(const std::string& reason)>;

    // Starts the loop at once. `ended` runs at most once, only when the loop fails (never after
    // stop()).
    EventLoopThread(sdbus::IConnection& connection, Ended ended);
    // Stops the loop and waits for its thread.
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    // Ends the loop and waits for its thread, unless called on that thread (a handler that ends
    // the process), which only asks it to end. Safe to call more than once.
    void stop();
    bool isLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    sdbus::IConnection& connection_;
    Ended ended_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace platform::ipc
