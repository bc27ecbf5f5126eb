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
#include "TestAppEnvironment.h"
#include "VirtualEventScheduler.h"

namespace tessel::testing {
namespace {

using SyncNotificationsAcrossProcesses = ServiceFixture;

TEST_F(SyncNotificationsAcrossProcesses, AnotherProcessSeesEachBurstStartAndHowItEnded) {
    auto& registry = ServiceRegistry::shared();
    // Test processes share one bus, and the notification names start with the application's
    // identifier: this process's edition record gets an identifier of its own.
    auto edition = processAppEnvironment();
    registry.install<AppEnvironmentKey>(std::make_shared<TestAppEnvironment>(
        edition, TestAppEnvironment::Names{.appIdentifier = edition->appIdentifier() + ".test" +
                                                            std::to_string(getpid())}));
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
