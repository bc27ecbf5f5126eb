#pragma once
// A source of reachability reports: once listening, it reports the current status at once and
// then each change the system notifies, one report at a time.

#include <functional>

#include "Reachability/NetworkReachabilityStatus.h"

namespace platform::reachability {

class NetworkReachabilityManager {
public:
    using Listener = std::function<void(NetworkReachabilityStatus)>;

    virtual ~NetworkReachabilityManager() = default;

    // Reports arrive on the manager's own thread. Returns false when the manager cannot listen.
    // A listener must not call stopListening() from inside a report.
    virtual bool startListening(Listener listener) = 0;
    virtual void stopListening() = 0;
};

}  // namespace platform::reachability
