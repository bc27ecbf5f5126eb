/*
 * Keeps one recursive mutex per address in a process-wide table: entering counts the thread in
 * before it blocks, and the exit that brings the count to zero erases the entry.
 */
#include "Utils/Synchronized.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace tessel::detail {

class Monitor {
public:
    std::recursive_mutex mutex;
    int users = 0;  // holders and waiters, guarded by the table's lock
};

namespace {
struct MonitorTable {
    std::mutex lock;
    std::unordered_map<const void*, std::unique_ptr<Monitor>> monitors;
};

MonitorTable& table() {
    static auto* shared = new MonitorTable();  // never destroyed: monitors may be entered during exit
    return *shared;
}
}  // namespace

Monitor* enterMonitor(const void* object) {
    auto& t = table();
    Monitor* monitor;
    {
        std::lock_guard guard(t.lock);
        auto& slot = t.monitors[object];
        if (!slot) slot = std::make_unique<Monitor>();
        monitor = slot.get();
        // Counted before blocking below, so a holder that leaves meanwhile sees another user and
        // does not destroy the mutex this thread waits for.
        ++monitor->users;
    }
    monitor->mutex.lock();
    return monitor;
}

void exitMonitor(const void* object, Monitor* monitor) {
    monitor->mutex.unlock();
    auto& t = table();
    std::lock_guard guard(t.lock);
    if (--monitor->users == 0) t.monitors.erase(object);
}

}  // namespace tessel::detail
