#pragma once
// Notifications between the client's processes: a name posted by one process reaches the
// observers of that exact name in every process of the user's session, the poster included.
// A notification carries nothing but its name; receivers treat it as a hint to re-read state.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::ipc {

// The one D-Bus signal that carries every notification: Posted(s name) on this path and interface.
inline constexpr const char* kNotificationsObjectPath = "/com/veltiq/tessel/Notifications";
inline constexpr const char* kNotificationsInterface = "com.veltiq.tessel.Notifications";
inline constexpr const char* kNotificationsMember = "Posted";

class NotificationCenter {
public:
    using Observer = std::function<void(const std::string& name)>;
    using ObserverId = std::uint64_t;

    virtual ~NotificationCenter() = default;

    // Sends `name` to every observer of it. Throws an Error of the Ipc domain when the bus refuses.
    virtual void post(const std::string& name) = 0;

    // `observer` runs on the bus's dispatch thread for every notification whose name equals
    // `name` exactly, until removed.
    virtual ObserverId addObserver(const std::string& name, Observer observer) = 0;
    virtual void removeObserver(ObserverId id) = 0;
};

// Notifications over the session bus.
class DBusNotificationCenter final : public NotificationCenter {
public:
    // The process's center on the shared session-bus connection. Throws when there is no bus.
    static std::shared_ptr<DBusNotificationCenter> defaultCenter();

    void post(const std::string& name) override;
    ObserverId addObserver(const std::string& name, Observer observer) override;
    void removeObserver(ObserverId id) override;
};

}  // namespace platform::ipc
