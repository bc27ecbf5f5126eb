// A process refreshes an expired token on its very first request, although nothing in it has
// asked for the authentication service: the wiring must not depend on what a process reads
// first. The child is this test executable again, running only the child's test.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "Auth/TokenManager.h"
#include "ChildProcess.h"
#include "DI/ServiceRegistry.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Http/EventMonitor.h"
#include "InMemoryKeychain.h"
#include "Managers/HTTPSession.h"
#include "Managers/KeychainKey.h"
#include "Managers/NetworkManager.h"
#include "Managers/UserDefaultsManager.h"
#include "ServiceFixture.h"
#include "TemporaryFolder.h"

namespace tessel::testing {
namespace {

constexpr const char* kAccountLine = "fresh process account: ";

// Wires only what an executable wires before its first request, then asks for the account.
TEST(FreshProcessChild, AsksForTheAccount) {
    const char* access = std::getenv(kChildAccessToken);
    const char* refresh = std::getenv(kChildRefreshToken);
    if (!access || !refresh)
        GTEST_SKIP() << "started by FreshProcess.RefreshesAnExpiredTokenOnItsFirstRequest";
    auto& registry = ServiceRegistry::shared();
    installAppEnvironment();
    registry.install<KeychainKey>(std::make_shared<InMemoryKeychain>());
    TemporaryFolder folder;
    registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(
        std::make_shared<platform::defaults::Suite>(folder.path() / "UserDefaults.sqlite")));
    HTTPSessions::Options options;
    options.syncMonitor = std::make_shared<platform::http::EventMonitor>();
    registry.install<HTTPSessionsKey>(std::make_shared<HTTPSessions>(options));
    Injected<TokenManagerKey>()->saveToken({access, refresh, std::nullopt});

    auto account = NetworkManager::getAccount();
    ASSERT_TRUE(account.email);
    std::printf("%s%s\n", kAccountLine, account.email->c_str());
    std::fflush(stdout);
}

class FreshProcess : public ServiceFixture {};

TEST_F(FreshProcess, RefreshesAnExpiredTokenOnItsFirstRequest) {
    auto token = Injected<TokenManagerKey>()->loadToken();
    ASSERT_TRUE(token);
    fakeService().expireTokens();

    char self[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    setenv(kChildAccessToken, token->accessToken.c_str(), 1);
    setenv(kChildRefreshToken, token->refreshToken.c_str(), 1);
    ChildProcess child(self, {"--gtest_filter=FreshProcessChild.AsksForTheAccount"});
    unsetenv(kChildAccessToken);
    unsetenv(kChildRefreshToken);

    bool answered = false;
    while (auto line = child.readLine(std::chrono::seconds(60)))
        if (*line == kAccountLine + email) answered = true;
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(answered);
    // One refresh at the token endpoint, between the refused request and its resend. The fake
    // logs a request once its answer is out: wait for the resend to show.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (requestsTo("GET", "/home/rest/account").size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(requestsTo("POST", "/home/rest/oauth/token").size(), 1u);
    auto accountRequests = requestsTo("GET", "/home/rest/account");
    ASSERT_EQ(accountRequests.size(), 2u);
    EXPECT_EQ(accountRequests[0]["status"], 401);
    EXPECT_EQ(accountRequests[1]["status"], 200);
}

}  // namespace
}  // namespace tessel::testing
