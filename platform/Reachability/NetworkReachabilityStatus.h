#pragma once
// Whether the machine can reach the network, and through what kind of connection.

#include <string>

namespace platform::reachability {

enum class NetworkReachabilityStatus {
    unknown,
    notReachable,
    reachableEthernetOrWiFi,
    reachableCellular,
};

inline std::string toString(NetworkReachabilityStatus status) {
    switch (status) {
        case NetworkReachabilityStatus::unknown:
            return "unknown";
        case NetworkReachabilityStatus::notReachable:
            return "notReachable";
        case NetworkReachabilityStatus::reachableEthernetOrWiFi:
            return "reachable(ethernetOrWiFi)";
        case NetworkReachabilityStatus::reachableCellular:
            return "reachable(cellular)";
    }
    return "unknown";
}

}  // namespace platform::reachability
