#include "Reachability/NetworkPathMonitor.h"

#include "Foundation/Error.h"

namespace platform::reachability {
namespace {

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

constexpr std::uint32_t kStateUnknown = 0;
constexpr std::uint32_t kStateConnectedLocal = 50;  // no default route
constexpr std::uint32_t kStateConnectedSite = 60;   // a default route, the internet not proven
constexpr std::uint32_t kStateConnectedGlobal = 70;
constexpr std::uint32_t kConnectivityNone = 1;

template <class T>
bool take(const std::map<std::string, sdbus::Variant>& properties, const char* name, T& into) {
    auto found = properties.find(name);
    if (found == properties.end() || !found->second.containsValueOfType<T>()) return false;
    T value = found->second.get<T>();
    bool changed = value != into;
    into = std::move(value);
    return changed;
}

}  // namespace

NetworkReachabilityStatus statusFromNetworkManager(std::uint32_t state, std::uint32_t connectivity,
                                                   const std::string& primaryConnectionType) {
    if (state == kStateUnknown || state > kStateConnectedGlobal) return NetworkReachabilityStatus::unknown;
    if (state < kStateConnectedSite) return NetworkReachabilityStatus::notReachable;
    // NetworkManager proved there is no way out even though a default route exists.
    if (connectivity == kConnectivityNone) return NetworkReachabilityStatus::notReachable;
    if (primaryConnectionType == "gsm" || primaryConnectionType == "cdma")
        return NetworkReachabilityStatus::reachableCellular;
    return NetworkReachabilityStatus::reachableEthernetOrWiFi;
}

NetworkPathMonitor::NetworkPathMonitor(Options options) : options_(std::move(options)) {}

NetworkPathMonitor::~NetworkPathMonitor() {
    stopListening();
}

NetworkPathMonitor::Source NetworkPathMonitor::source() const {
    std::lock_guard lock(mutex_);
    return source_;
}

bool NetworkPathMonitor::startListening(Listener listener) {
    {
        std::lock_guard lock(mutex_);
        if (listening_) return true;
        listener_ = std::move(listener);
        listening_ = true;
    }
    try {
        connection_ = options_.bus();
    } catch (const sdbus::Error&) {
        connection_.reset();  // no bus at all (a bare container): the routing table serves
    }
    if (!connection_) {
        useRoutingTable();
        return true;
    }
    proxy_ = sdbus::createProxy(*connection_, options_.serviceName, kNetworkManagerPath);
    proxy_->uponSignal("PropertiesChanged")
        .onInterface(kPropertiesInterface)
        .call([this](const std::string& interface, const std::map<std::string, sdbus::Variant>& changed,
                     const std::vector<std::string>&) {
            if (interface != kNetworkManagerInterface || adoptNetworkManager()) return;
            applyProperties(changed, false);
        });
    // StateChanged comes before the PropertiesChanged of the same change and carries the state
    // alone; reading all three properties then gives one consistent report instead of a
    // half-updated one (the PropertiesChanged that follows then changes nothing).
    proxy_->uponSignal("StateChanged").onInterface(kNetworkManagerInterface).call([this](std::uint32_t) {
        if (!adoptNetworkManager()) refreshNetworkManager();
    });
    proxy_->finishRegistration();
    // NetworkManager may start or stop while we run (or restart on an upgrade).
    ownerMatch_ = connection_->addMatch(
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
            options_.serviceName + "'",
        [this](sdbus::Message& message) {
            std::string name, oldOwner, newOwner;
            message >> name >> oldOwner >> newOwner;
            if (name == options_.serviceName) onOwnerChanged(newOwner);
        });
    // Subscribed first and read second, so a change in between is not lost; signals wait in the
    // connection until its loop runs.
    if (!readNetworkManager()) useRoutingTable();
    connection_->enterEventLoopAsync();
    return true;
}

void NetworkPathMonitor::stopListening() {
    {
        std::lock_guard lock(mutex_);
        if (!listening_) return;
        listening_ = false;
    }
    if (connection_) connection_->leaveEventLoop();
    ownerMatch_.reset();
    proxy_.reset();
    connection_.reset();
    stopRoutingTable();
    std::lock_guard lock(mutex_);
    source_ = Source::none;
}

void NetworkPathMonitor::deliver(Source from, NetworkReachabilityStatus status) {
    std::lock_guard delivery(deliveryMutex_);
    {
        std::lock_guard lock(mutex_);
        // A report of a source that was just replaced is stale.
        if (!listening_ || source_ != from) return;
    }
    listener_(status);
}

std::optional<std::map<std::string, sdbus::Variant>> NetworkPathMonitor::getAllProperties() {
    std::map<std::string, sdbus::Variant> properties;
    try {
        proxy_->callMethod("GetAll")
            .onInterface(kPropertiesInterface)
            .withTimeout(options_.callTimeout)
            .withArguments(std::string(kNetworkManagerInterface))
            .storeResultsTo(properties);
    } catch (const sdbus::Error&) {
        return std::nullopt;  // not running, or not answering
    }
    return properties;
}

void NetworkPathMonitor::refreshNetworkManager() {
    // When it is gone meanwhile, its name change follows.
    if (auto properties = getAllProperties()) applyProperties(*properties, false);
}

bool NetworkPathMonitor::readNetworkManager() {
    auto properties = getAllProperties();
    if (!properties) return false;  // the caller falls back
    applyProperties(*properties, true);
    return true;
}

void NetworkPathMonitor::applyProperties(const std::map<std::string, sdbus::Variant>& properties,
                                         bool initial) {
    NetworkReachabilityStatus status;
    {
        std::lock_guard lock(mutex_);
        if (initial) source_ = Source::networkManager;
        bool changed = take(properties, "State", state_);
        changed = take(properties, "Connectivity", connectivity_) || changed;
        changed = take(properties, "PrimaryConnectionType", primaryType_) || changed;
        // NetworkManager announces one change on two signals; report it once.
        if (!initial && !changed) return;
        status = statusFromNetworkManager(state_, connectivity_, primaryType_);
    }
    deliver(Source::networkManager, status);
}

bool NetworkPathMonitor::adoptNetworkManager() {
    {
        std::lock_guard lock(mutex_);
        if (source_ == Source::networkManager) return false;
    }
    // It speaks, so it runs: it did not answer in time at start, or its name change was missed.
    if (readNetworkManager()) stopRoutingTable();
    return true;
}

void NetworkPathMonitor::onOwnerChanged(const std::string& newOwner) {
    if (!newOwner.empty()) {
        if (readNetworkManager()) stopRoutingTable();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        state_ = kStateUnknown;
        connectivity_ = 0;
        primaryType_.clear();
    }
    useRoutingTable();
}

void NetworkPathMonitor::useRoutingTable() {
    {
        std::lock_guard lock(mutex_);
        source_ = Source::routingTable;
        if (routes_) return;
    }
    try {
        auto watcher = std::make_unique<RouteNetlinkWatcher>(
            [this](NetworkReachabilityStatus status) { deliver(Source::routingTable, status); });
        std::lock_guard lock(mutex_);
        routes_ = std::move(watcher);
    } catch (const foundation::Error&) {
        // Neither NetworkManager nor the routing table: say so once, as "unknown".
        {
            std::lock_guard lock(mutex_);
            source_ = Source::none;
        }
        deliver(Source::none, NetworkReachabilityStatus::unknown);
    }
}

void NetworkPathMonitor::stopRoutingTable() {
    std::unique_ptr<RouteNetlinkWatcher> routes;
    {
        std::lock_guard lock(mutex_);
        routes = std::move(routes_);
    }
    routes.reset();  // joins its thread, outside the lock its reports take
}

}  // namespace platform::reachability
