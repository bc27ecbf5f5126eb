#pragma once
// The live reachability source: NetworkManager's view of the network over D-Bus (its State,
// Connectivity and PrimaryConnectionType, followed through its change signals), and the kernel's
// routing table while NetworkManager is not running. It switches between the two when
// NetworkManager starts or stops.

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Reachability/NetworkReachabilityManager.h"
#include "Reachability/RouteNetlinkWatcher.h"

namespace platform::reachability {

inline constexpr const char* kNetworkManagerService = "org.freedesktop.NetworkManager";
inline constexpr const char* kNetworkManagerPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kNetworkManagerInterface = "org.freedesktop.NetworkManager";

// NetworkManager's own numbers (NMState, NMConnectivityState).
NetworkReachabilityStatus statusFromNetworkManager(std::uint32_t state, std::uint32_t connectivity,
                                                   const std::string& primaryConnectionType);

class NetworkPathMonitor final : public NetworkReachabilityManager {
public:
    enum class Source { none, networkManager, routingTable };

    struct Options {
        // The bus NetworkManager lives on: the system bus; tests give a private one.
        std::function<std::unique_ptr<sdbus::IConnection>()> bus = [] {
            return sdbus::createSystemBusConnection();
        };
        std::string serviceName = kNetworkManagerService;
        // A NetworkManager that does not answer within this time counts as absent.
        std::chrono::milliseconds callTimeout{500};
    };

    explicit NetworkPathMonitor(Options options);
    NetworkPathMonitor() : NetworkPathMonitor(Options{}) {}
    ~NetworkPathMonitor() override;

    bool startListening(Listener listener) override;
    void stopListening() override;

    Source source() const;

private:
    void deliver(Source from, NetworkReachabilityStatus status);
    std::optional<std::map<std::string, sdbus::Variant>> getAllProperties();
    bool readNetworkManager();  // true when NetworkManager answered
    void refreshNetworkManager();
    // While the routing table serves, a signal of NetworkManager switches back to it; true then.
    bool adoptNetworkManager();
    void applyProperties(const std::map<std::string, sdbus::Variant>& properties, bool initial);
    void onOwnerChanged(const std::string& newOwner);
    void useRoutingTable();
    void stopRoutingTable();

    Options options_;
    std::mutex deliveryMutex_;  // one report at a time, in order
    mutable std::mutex mutex_;  // everything below
    Listener listener_;
    bool listening_ = false;
    Source source_ = Source::none;
    std::uint32_t state_ = 0;
    std::uint32_t connectivity_ = 0;
    std::string primaryType_;
    std::unique_ptr<RouteNetlinkWatcher> routes_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    sdbus::Slot ownerMatch_;
};

}  // namespace platform::reachability
