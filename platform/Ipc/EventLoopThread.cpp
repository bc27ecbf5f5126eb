#include "Ipc/EventLoopThread.h"

#include <sdbus-c++/sdbus-c++.h>

namespace platform::ipc {

EventLoopThread::EventLoopThread(sdbus::IConnection& connection, Ended ended)
    : connection_(connection), ended_(std::move(ended)) {
    thread_ = std::thread([this] {
        std::string reason;
        try {
            connection_.enterEventLoop();
            return;  // left on request
        } catch (const sdbus::Error& e) {
            reason = e.getName() + ": " + e.getMessage();
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!stopping_.load() && ended_) ended_(reason);
    });
}

EventLoopThread::~EventLoopThread() {
    stop();
    // Asked to end from its own thread: that thread ends by itself, the object must not wait.
    if (thread_.joinable()) thread_.detach();
}

void EventLoopThread::stop() {
    stopping_.store(true);
    try {
        // Wakes the loop through its own descriptor: works with the bus gone too.
        connection_.leaveEventLoop();
    } catch (const sdbus::Error&) {
        // The loop has ended already.
    }
    if (!isLoopThread() && thread_.joinable()) thread_.join();
}

}  // namespace platform::ipc
