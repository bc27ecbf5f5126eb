#pragma once
// Republishes the network reachability as one observable value, so the status icon can show when
// the machine is offline.

#include <memory>

#include "DI/ServiceRegistry.h"
#include "Reachability/NetworkReachabilityManager.h"
#include "Utils/Published.h"

namespace tessel {

using platform::reachability::NetworkReachabilityStatus;

class NetworkReachabilityService {
public:
    using Value = NetworkReachabilityService;
    // One service over the live network path monitor.
    static std::shared_ptr<NetworkReachabilityService> liveValue();

    // Starts the monitor (when given) with its reports published on the application's main
    // queue; the listening is never stopped. Without a monitor the status stays unknown.
    explicit NetworkReachabilityService(
        std::shared_ptr<platform::reachability::NetworkReachabilityManager> reachabilityManager);

    NetworkReachabilityStatus status() const { return status_->value(); }
    // The current value at once, then every report, equal or not.
    [[nodiscard]] Cancellable subscribeStatus(
        std::function<void(const NetworkReachabilityStatus&)> subscriber) {
        return status_->subscribe(std::move(subscriber));
    }

private:
    std::shared_ptr<platform::reachability::NetworkReachabilityManager> reachabilityManager;
    // Held weakly by the monitor's listener: a report after the service is gone is dropped.
    std::shared_ptr<Published<NetworkReachabilityStatus>> status_;
};

}  // namespace tessel
