#pragma once
// Runs a closure while holding the monitor of an object: a recursive lock tied to the object's
// address, created when first entered and dropped when no thread holds or waits for it. The
// monitor is left when the closure returns or throws; its exception passes on unchanged.

#include <type_traits>
#include <utility>

namespace tessel {

namespace detail {
class Monitor;
// Enters the monitor of `object`, waiting while another thread holds it; the same thread may
// enter again.
Monitor* enterMonitor(const void* object);
void exitMonitor(const void* object, Monitor* monitor);

class MonitorGuard {
public:
    explicit MonitorGuard(const void* object) : object_(object), monitor_(enterMonitor(object)) {}
    ~MonitorGuard() { exitMonitor(object_, monitor_); }
    MonitorGuard(const MonitorGuard&) = delete;
    MonitorGuard& operator=(const MonitorGuard&) = delete;

private:
    const void* object_;
    Monitor* monitor_;
};
}  // namespace detail

template <class Body>
decltype(auto) synchronized(const void* object, Body&& body) {
    detail::MonitorGuard guard(object);
    return std::forward<Body>(body)();
}

}  // namespace tessel
