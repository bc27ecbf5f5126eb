#include <gtest/gtest.h>

#include <vector>

#include "DI/ServiceRegistry.h"
#include "FakeApplication.h"
#include "Managers/ApplicationKey.h"
#include "Managers/NetworkReachabilityService.h"

namespace tessel {
namespace {

using Status = NetworkReachabilityStatus;

// Reports exactly what the test tells it to, on the test's thread.
class FakeReachabilityManager final : public platform::reachability::NetworkReachabilityManager {
public:
    bool startListening(Listener l) override {
        listener = std::move(l);
        return true;
    }
    void stopListening() override { stopped = true; }

    Listener listener;
    bool stopped = false;
};

using QueueApplication = testing::FakeApplication;

class NetworkReachabilityServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceRegistry::shared().resetForTesting(); }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }
};

TEST_F(NetworkReachabilityServiceTest, WithoutAMonitorTheStatusStaysUnknown) {
    NetworkReachabilityService service(nullptr);
    std::vector<Status> seen;
    auto subscription = service.subscribeStatus([&](const Status& s) { seen.push_back(s); });
    EXPECT_EQ(service.status(), Status::unknown);
    EXPECT_EQ(seen, std::vector<Status>{Status::unknown});
}

TEST_F(NetworkReachabilityServiceTest, EveryReportIsPublishedBeforeItIsStored) {
    auto manager = std::make_shared<FakeReachabilityManager>();
    NetworkReachabilityService service(manager);
    ASSERT_TRUE(manager->listener);
    std::vector<std::pair<Status, Status>> seen;  // (delivered, stored at that moment)
    auto subscription =
        service.subscribeStatus([&](const Status& s) { seen.emplace_back(s, service.status()); });

    manager->listener(Status::reachableEthernetOrWiFi);
    manager->listener(Status::reachableEthernetOrWiFi);  // same again: published again
    manager->listener(Status::notReachable);

    const std::vector<std::pair<Status, Status>> expected = {
        {Status::unknown, Status::unknown},
        {Status::reachableEthernetOrWiFi, Status::unknown},
        {Status::reachableEthernetOrWiFi, Status::reachableEthernetOrWiFi},
        {Status::notReachable, Status::reachableEthernetOrWiFi},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(service.status(), Status::notReachable);
    EXPECT_FALSE(manager->stopped);
}

TEST_F(NetworkReachabilityServiceTest, ReportsArePublishedOnTheMainQueue) {
    auto app = std::make_shared<QueueApplication>();
    ServiceRegistry::shared().install<ApplicationKey>(app);
    auto manager = std::make_shared<FakeReachabilityManager>();
    NetworkReachabilityService service(manager);
    manager->listener(Status::reachableCellular);
    EXPECT_EQ(service.status(), Status::unknown);
    app->drain();
    EXPECT_EQ(service.status(), Status::reachableCellular);
}

TEST_F(NetworkReachabilityServiceTest, AReportAfterTheServiceIsGoneIsDropped) {
    auto app = std::make_shared<QueueApplication>();
    ServiceRegistry::shared().install<ApplicationKey>(app);
    auto manager = std::make_shared<FakeReachabilityManager>();
    {
        NetworkReachabilityService service(manager);
        manager->listener(Status::notReachable);  // queued while the service lives
    }
    manager->listener(Status::reachableEthernetOrWiFi);  // after: not even queued
    EXPECT_EQ(app->queue.size(), 1u);
    app->drain();  // the queued one finds no service and does nothing
}

TEST_F(NetworkReachabilityServiceTest, ACancelledSubscriberHearsNothingMore) {
    auto manager = std::make_shared<FakeReachabilityManager>();
    NetworkReachabilityService service(manager);
    int calls = 0;
    auto subscription = service.subscribeStatus([&](const Status&) { calls++; });
    manager->listener(Status::notReachable);
    subscription.cancel();
    manager->listener(Status::reachableEthernetOrWiFi);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tessel
