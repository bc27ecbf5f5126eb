#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Managers/NetworkReachabilityService.h"
#include "NetworkManagerDouble.h"
#include "Reachability/NetworkPathMonitor.h"
#include "Reachability/RouteNetlinkWatcher.h"

namespace platform::reachability {
namespace {

using namespace std::chrono_literals;
using Status = NetworkReachabilityStatus;

TEST(NetworkManagerStatusTest, StatesMapToReachability) {
    struct Case {
        const char* name;
        std::uint32_t state, connectivity;
        const char* type;
        Status expected;
    };
    const Case cases[] = {
        {"state unknown", 0, 0, "", Status::unknown},
        {"asleep", 10, 1, "", Status::notReachable},
        {"disconnected", 20, 1, "", Status::notReachable},
        {"connecting", 40, 0, "802-11-wireless", Status::notReachable},
        {"local only: no default route", 50, 3, "802-3-ethernet", Status::notReachable},
        {"site: a default route", 60, 3, "802-3-ethernet", Status::reachableEthernetOrWiFi},
        {"global over Wi-Fi", 70, 4, "802-11-wireless", Status::reachableEthernetOrWiFi},
        {"global, connectivity not checked", 70, 0, "802-3-ethernet", Status::reachableEthernetOrWiFi},
        {"global over a mobile modem", 70, 4, "gsm", Status::reachableCellular},
        {"global over CDMA", 70, 4, "cdma", Status::reachableCellular},
        {"connected but proven cut off", 70, 1, "802-3-ethernet", Status::notReachable},
        {"a state from a newer release", 80, 4, "802-3-ethernet", Status::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusFromNetworkManager(c.state, c.connectivity, c.type), c.expected);
    }
}

TEST(RoutingTableStatusTest, ADefaultRouteThroughAnUpInterfaceIsReachable) {
    const std::vector<NetworkLink> links = {{1, "lo", true, true},
                                            {2, "eth0", true, false},
                                            {3, "wlan0", false, false},
                                            {4, "wwan0", true, false}};
    struct Case {
        const char* name;
        std::vector<DefaultRoute> routes;
        Status expected;
    };
    const Case cases[] = {
        {"no default route", {}, Status::notReachable},
        {"through ethernet", {{2}}, Status::reachableEthernetOrWiFi},
        {"through a down interface", {{3}}, Status::notReachable},
        {"through loopback", {{1}}, Status::notReachable},
        {"through an unknown interface", {{9}}, Status::notReachable},
        {"through a modem only", {{4}}, Status::reachableCellular},
        {"modem and ethernet: ethernet wins", {{4}, {2}}, Status::reachableEthernetOrWiFi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(statusFromRoutes(links, c.routes), c.expected);
    }
}

TEST(RoutingTableStatusTest, TheKernelTableCanBeRead) {
    EXPECT_TRUE(RouteNetlinkWatcher::currentStatus().has_value());
}

// Collects reports and waits for them.
class Reports {
public:
    void operator()(Status status) {
        std::lock_guard lock(mutex_);
        seen_.push_back(status);
        changed_.notify_all();
    }
    // Waits until `count` reports arrived; returns the last one.
    std::optional<Status> waitForCount(size_t count, std::chrono::milliseconds timeout = 1000ms) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return seen_.size() >= count; })) return std::nullopt;
        return seen_[count - 1];
    }
    std::optional<Status> waitFor(Status wanted, std::chrono::milliseconds timeout = 2000ms) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return !seen_.empty() && seen_.back() == wanted; }))
            return seen_.empty() ? std::nullopt : std::optional(seen_.back());
        return wanted;
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Status> seen_;
};

using tessel::testing::NetworkManagerDouble;

class NetworkPathMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the private session bus of scripts/test";
    }
    static NetworkPathMonitor::Options sessionOptions() {
        NetworkPathMonitor::Options options;
        options.bus = [] { return sdbus::createSessionBusConnection(); };
        options.serviceName = NetworkManagerDouble::uniqueName();
        return options;
    }
    Reports reports;
};

TEST_F(NetworkPathMonitorTest, FollowsNetworkManagerFromAPromptFirstValue) {
    NetworkManagerDouble networkManager(70, 4, "802-3-ethernet");
    NetworkPathMonitor monitor(sessionOptions());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.startListening(std::ref(reports)));
    EXPECT_EQ(reports.waitForCount(1), Status::reachableEthernetOrWiFi);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(monitor.source(), NetworkPathMonitor::Source::networkManager);

    struct Step {
        const char* name;
        std::uint32_t state, connectivity;
        const char* type;
        Status expected;
    };
    const Step steps[] = {
        {"moves to a modem", 70, 4, "gsm", Status::reachableCellular},
        {"disconnects", 20, 1, "", Status::notReachable},
        {"connects, connectivity still none", 70, 1, "802-11-wireless", Status::notReachable},
        {"connectivity proven", 70, 4, "802-11-wireless", Status::reachableEthernetOrWiFi},
    };
    size_t expectedCount = 1;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        networkManager.set(step.state, step.connectivity, step.type);
        EXPECT_EQ(reports.waitForCount(++expectedCount), step.expected);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reports.count(), expectedCount) << "one change, one report (not one per signal)";
}

TEST_F(NetworkPathMonitorTest, FallsBackToTheRoutingTableWhileNetworkManagerIsAway) {
    auto kernel = RouteNetlinkWatcher::currentStatus();
    ASSERT_TRUE(kernel);
    NetworkPathMonitor monitor(sessionOptions());
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.startListening(std::ref(reports)));
    EXPECT_EQ(reports.waitForCount(1), *kernel);  // nobody owns the name
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(monitor.source(), NetworkPathMonitor::Source::routingTable);

    // NetworkManager starts: the monitor follows it (a state the kernel table never gives).
    NetworkManagerDouble networkManager(70, 4, "gsm");
    EXPECT_EQ(reports.waitFor(Status::reachableCellular), Status::reachableCellular);
    EXPECT_EQ(monitor.source(), NetworkPathMonitor::Source::networkManager);

    // And stops: back to the routing table.
    size_t before = reports.count();
    networkManager.vanish();
    EXPECT_EQ(reports.waitForCount(before + 1), *kernel);
    EXPECT_EQ(monitor.source(), NetworkPathMonitor::Source::routingTable);

    networkManager.appear();
    networkManager.set(20, 1, "");
    EXPECT_EQ(reports.waitFor(Status::notReachable), Status::notReachable);
}

TEST_F(NetworkPathMonitorTest, ANetworkManagerTooSlowAtStartIsAdoptedWhenItSpeaks) {
    NetworkManagerDouble networkManager(70, 4, "gsm", /*serving=*/false);
    auto options = sessionOptions();
    options.callTimeout = 100ms;
    NetworkPathMonitor monitor(options);
    ASSERT_TRUE(monitor.startListening(std::ref(reports)));
    EXPECT_EQ(reports.waitForCount(1), RouteNetlinkWatcher::currentStatus());
    EXPECT_EQ(monitor.source(), NetworkPathMonitor::Source::routingTable);

    networkManager.serve();
    networkManager.set(70, 4, "cdma");
    EXPECT_EQ(reports.waitFor(Status::reachableCellular), Status::reachableCellular);
    EXPECT_EQ(monitor.source(), NetworkPathMonitor::Source::networkManager);
}

TEST_F(NetworkPathMonitorTest, WithoutABusTheRoutingTableServes) {
    NetworkPathMonitor::Options options;
    options.bus = []() -> std::unique_ptr<sdbus::IConnection> {
        throw sdbus::Error("org.freedesktop.DBus.Error.FileNotFound", "no system bus");
    };
    NetworkPathMonitor monitor(options);
    ASSERT_TRUE(monitor.startListening(std::ref(reports)));
    EXPECT_EQ(reports.waitForCount(1), RouteNetlinkWatcher::currentStatus());
}

TEST_F(NetworkPathMonitorTest, TheServicePublishesTheFirstValueWithinASecond) {
    tessel::ServiceRegistry::shared().resetForTesting();
    NetworkManagerDouble networkManager(70, 4, "802-11-wireless");
    auto started = std::chrono::steady_clock::now();
    tessel::NetworkReachabilityService service(std::make_shared<NetworkPathMonitor>(sessionOptions()));
    std::vector<Status> seen;
    std::mutex mutex;
    auto subscription = service.subscribeStatus([&](const Status& s) {
        std::lock_guard lock(mutex);
        seen.push_back(s);
    });
    while (service.status() == Status::unknown && std::chrono::steady_clock::now() - started < 1s)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(service.status(), Status::reachableEthernetOrWiFi);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(seen.empty());
    tessel::ServiceRegistry::shared().resetForTesting();
}

}  // namespace
}  // namespace platform::reachability
