// The synchronisation monitor's notifications as the status icon's process sees them: posted on
// the session bus while real requests reach the service, received by another process.

#include <gtest/gtest.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "DI/ServiceRegistry.h"
#include "Domain/Item/NotificationNames.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Http/HttpError.h"
#include "Ipc/NotificationCenter.h"
#include "Managers/HTTPSession.h"
#include "Managers/NetworkManager.h"
#include "Network/Monitor/EventScheduler.h"
#include "Network/Monitor/SyncRequestEventMonitor.h"
#include "ServiceFixture.h"
#include "VirtualEventScheduler.h"

namespace tessel::testing {
namespace {

// The process's edition record under an identifier of its own: test processes share one bus,
// and the notification names start with the identifier.
class ProcessOwnEdition final : public AppEnvironment {
public:
    explicit ProcessOwnEdition(std::shared_ptr<AppEnvironment> record) : r_(std::move(record)) {}
    std::string appIdentifier() const override {
        return r_->appIdentifier() + ".test" + std::to_string(getpid());
    }
    std::string appName() const override { return r_->appName(); }
    std::string urlHost() const override { return r_->urlHost(); }
    std::string baseURLPath() const override { return r_->baseURLPath(); }
    std::string consumerKey() const override { return r_->consumerKey(); }
    std::string consumerSecret() const override { return r_->consumerSecret(); }
    std::string fileProviderDomainIdentifier() const override { return r_->fileProviderDomainIdentifier(); }
    std::string keychainAccessGroupIdentifier() const override { return r_->keychainAccessGroupIdentifier(); }
    std::string userDefaultsAppGroupIdentifier() const override {
        return r_->userDefaultsAppGroupIdentifier();
    }
    std::string loginCallbackPath() const override { return r_->loginCallbackPath(); }
    std::string logoutUrl() const override { return r_->logoutUrl(); }
    std::string logoutCallbackPath() const override { return r_->logoutCallbackPath(); }
    std::string callbackURLScheme() const override { return r_->callbackURLScheme(); }
    std::vector<std::string> appV3Identifiers() const override { return r_->appV3Identifiers(); }
    std::string webHomeURL() const override { return r_->webHomeURL(); }
    std::string apiBaseURL() const override { return r_->apiBaseURL(); }
    std::string updateFeedURL() const override { return r_->updateFeedURL(); }

private:
    std::shared_ptr<AppEnvironment> r_;
};

using SyncNotificationsAcrossProcesses = ServiceFixture;

TEST_F(SyncNotificationsAcrossProcesses, AnotherProcessSeesEachBurstStartAndHowItEnded) {
    auto& registry = ServiceRegistry::shared();
    registry.install<AppEnvironmentKey>(std::make_shared<ProcessOwnEdition>(processAppEnvironment()));
    auto scheduler = std::make_shared<VirtualEventScheduler>();
    HTTPSessions::Options options;
    options.syncMonitor =
        SyncRequestEventMonitor::make(scheduler, platform::ipc::DBusNotificationCenter::defaultCenter());
    registry.install<HTTPSessionsKey>(std::make_shared<HTTPSessions>(options));
    std::string root = std::to_string(NetworkManager::getConfig().rootItemId);  // main session: not counted

    const std::string start = notification::fileSyncDidStart(), end = notification::fileSyncDidEnd(),
                      fail = notification::fileSyncDidFail();
    ChildProcess peer(TESSEL_IPC_PEER, {"observe-each", "4", start, end, fail});
    ASSERT_EQ(peer.readLine(), "ready");

    NetworkManager::getFolderContent(root, std::nullopt, 10, SortingType::name);
    scheduler->advance(SyncRequestEventMonitor::syncDebounceInterval);

    fakeService().addFault({{"method", "GET"}, {"path", "/children"}, {"status", 500}});
    EXPECT_THROW(NetworkManager::getFolderContent(root, std::nullopt, 10, SortingType::name),
                 platform::foundation::Error);
    scheduler->advance(SyncRequestEventMonitor::syncDebounceInterval);

    EXPECT_EQ(peer.readLine(), "got " + start);
    EXPECT_EQ(peer.readLine(), "got " + end);
    EXPECT_EQ(peer.readLine(), "got " + start);
    EXPECT_EQ(peer.readLine(), "got " + fail);
    EXPECT_EQ(peer.wait(), 0);
}

}  // namespace
}  // namespace tessel::testing
