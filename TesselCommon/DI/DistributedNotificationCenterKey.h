#pragma once
// The registration of the notification center that reaches every process of the user's session
// (the session bus's). Reading it in a process without a session bus fails with the bus's error,
// and a later read tries again.

#include <memory>

#include "Ipc/NotificationCenter.h"

namespace tessel {

struct DistributedNotificationCenterKey {
    using Value = platform::ipc::NotificationCenter;
    static std::shared_ptr<Value> liveValue() {
        return platform::ipc::DBusNotificationCenter::defaultCenter();
    }
};

}  // namespace tessel
