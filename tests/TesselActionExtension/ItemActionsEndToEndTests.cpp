// The item actions program for a domain whose token the service refuses: the sheet is shown, the
// user signs in on the service's consent page (headless WebEngine against the local fake), the
// domain's host (a double owning the domain's bus name) hears that the error is resolved, the
// sign-in is announced on the session bus and the program ends with the completed status. Cancel
// ends it as cancelled; another account is refused before anything is stored.

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <atomic>

#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "Domain/Item/NotificationNames.h"
#include "DomainHostDouble.h"
#include "SignInFixture.h"
#include "TesselActionExtension/ItemActionsProgram.h"

namespace tessel {
namespace {

using testing::processEventsUntil;

class ItemActionsEndToEnd : public testing::SignInFixture {
protected:
    void SetUp() override {
        SignInFixture::SetUp();
        host = std::make_unique<testing::DomainHostDouble>(domainIdentifier());
        auto center = ServiceRegistry::shared().get<DistributedNotificationCenterKey>();
        observer = center->addObserver(notification::authStatusDidChange(), [this](const std::string&) {
            ++posted;
            // Heard on the bus's thread: wake the main thread's wait.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] {}, Qt::QueuedConnection);
        });
        // The token the service now refuses.
        ServiceRegistry::shared().get<TokenManagerKey>()->saveToken(
            {"refused-access", "refused-refresh", std::nullopt});
    }
    void TearDown() override {
        ServiceRegistry::shared().get<DistributedNotificationCenterKey>()->removeObserver(observer);
        program.reset();
        host.reset();
        SignInFixture::TearDown();
    }

    void startFor(const std::string& displayName) {
        domainManager->addDomain({domainIdentifier(), displayName});
        program = std::make_unique<ItemActionsProgram>(
            QStringList{"--domain", QString::fromStdString(domainIdentifier())},
            [this](int value) { status = value; });
        ASSERT_FALSE(program->start());
        ASSERT_TRUE(program->controller()->authenticationView());
    }
    AuthenticationView& sheet() { return *program->controller()->authenticationView(); }

    std::unique_ptr<testing::DomainHostDouble> host;
    std::unique_ptr<ItemActionsProgram> program;
    std::optional<int> status;
    std::atomic<int> posted = 0;
    platform::ipc::NotificationCenter::ObserverId observer = 0;
};

TEST_F(ItemActionsEndToEnd, SigningInTellsTheHostAnnouncesAndCompletes) {
    startFor(test::FakeService::kEmail);
    QDir().mkpath("screenshots");
    EXPECT_TRUE(program->controller()->grab().save("screenshots/sign-in-sheet.png"));
    sheet().signInButton()->click();
    signInOnPage(test::FakeService::kEmail, test::FakeService::kPassword);
    ASSERT_TRUE(
        processEventsUntil([&] { return status.has_value() && posted > 0; }, std::chrono::seconds(60)));

    EXPECT_EQ(status, ProcessActionExtensionContext::kCompleted);
    EXPECT_EQ(host->resolutions(),
              (std::vector<testing::DomainHostDouble::Resolution>{{"NSFileProviderErrorDomain", -1000}}));
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(errors->messages.empty()) << errors->messages.front();
    auto token = ServiceRegistry::shared().get<TokenManagerKey>()->loadToken();
    ASSERT_TRUE(token);
    EXPECT_NE(token->accessToken, "refused-access");
}

TEST_F(ItemActionsEndToEnd, CancelEndsAsCancelledAndTellsNoOne) {
    startFor(test::FakeService::kEmail);
    sheet().cancelButton()->click();
    ASSERT_TRUE(processEventsUntil([&] { return status.has_value(); }));
    EXPECT_EQ(status, ProcessActionExtensionContext::kCancelled);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(host->resolutions().empty());
    EXPECT_EQ(ServiceRegistry::shared().get<TokenManagerKey>()->loadToken()->accessToken, "refused-access");
}

TEST_F(ItemActionsEndToEnd, AnotherAccountIsRefusedBeforeAnythingIsStored) {
    startFor("someone.else@lumora.test");
    sheet().signInButton()->click();
    signInOnPage(test::FakeService::kEmail, test::FakeService::kPassword);
    ASSERT_TRUE(processEventsUntil([&] { return status.has_value(); }, std::chrono::seconds(60)));

    EXPECT_EQ(status, ProcessActionExtensionContext::kCancelled);
    EXPECT_EQ(errors->messages,
              std::vector<std::string>{"Sign in with the account someone.else@lumora.test, or "
                                       "unlink this computer first."});
    EXPECT_TRUE(host->resolutions().empty());
    EXPECT_EQ(ServiceRegistry::shared().get<TokenManagerKey>()->loadToken()->accessToken, "refused-access");
    EXPECT_EQ(domainManager->getDomains().front().displayName, "someone.else@lumora.test");
}

}  // namespace
}  // namespace tessel
