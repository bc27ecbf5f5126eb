#pragma once
// Reachability from the kernel's routing table, for machines without NetworkManager: the network
// is reachable while a default route leaves through an interface that is up. Route and link
// changes arrive as rtnetlink notifications; the table is read again after each batch of them.

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Reachability/NetworkReachabilityStatus.h"

namespace platform::reachability {

struct NetworkLink {
    int index = 0;
    std::string name;
    bool up = false;  // administratively up and operationally running
    bool loopback = false;
};

struct DefaultRoute {
    int interfaceIndex = 0;
};

NetworkReachabilityStatus statusFromRoutes(const std::vector<NetworkLink>& links,
                                           const std::vector<DefaultRoute>& routes);

class RouteNetlinkWatcher {
public:
    using Listener = std::function<void(NetworkReachabilityStatus)>;

    // Starts watching at once; the first report (the current status) follows promptly, then one
    // per change of status. Throws an Error when the kernel refuses the netlink socket.
    explicit RouteNetlinkWatcher(Listener listener);
    ~RouteNetlinkWatcher();
    RouteNetlinkWatcher(const RouteNetlinkWatcher&) = delete;
    RouteNetlinkWatcher& operator=(const RouteNetlinkWatcher&) = delete;

    // Reads the routing table now; absent when it cannot be read.
    static std::optional<NetworkReachabilityStatus> currentStatus();

private:
    void run();

    Listener listener_;
    int events_ = -1;  // subscribed to link and route changes
    int stop_ = -1;    // eventfd that ends the thread
    std::thread thread_;
};

}  // namespace platform::reachability
