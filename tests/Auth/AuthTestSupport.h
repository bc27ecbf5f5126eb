#pragma once
// The sign-in suites' fixture: the local fake service (one per test process, started before any
// session reads its CA), an edition record whose API is that fake, fresh sessions, an in-memory
// keychain and a shared defaults suite in a temporary folder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "FakeService.h"
#include "Http/EventMonitor.h"
#include "InMemoryKeychain.h"
#include "Managers/HTTPSession.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"
#include "TemporaryFolder.h"

namespace tessel::testing {

// The process's fake service; its CA is trusted through the development setting the sessions
// read once per process, so it is started before the first request.
inline test::FakeService& fakeService() {
    static test::FakeService* service = [] {
        auto* started = new test::FakeService();
        setenv("TESSEL_CA_FILE", started->caPath().c_str(), 1);
        return started;
    }();
    return *service;
}

// The main edition's names, with the fake as the API host and keychain and App Group names of
// this test process (test cases run in parallel processes on one keyring).
class FakeServiceEnvironment final : public AppEnvironment {
public:
    std::string appIdentifier() const override { return "com.veltiq.tessel.authtest"; }
    std::string appName() const override { return "Lumora"; }
    std::string urlHost() const override { return "127.0.0.1:" + std::to_string(fakeService().port()); }
    std::string baseURLPath() const override { return "/home/rest"; }
    std::string consumerKey() const override { return test::FakeService::kClientId; }
    std::string consumerSecret() const override { return test::FakeService::kClientSecret; }
    std::string fileProviderDomainIdentifier() const override { return appIdentifier() + ".Extension"; }
    std::string keychainAccessGroupIdentifier() const override {
        return "com.veltiq.tessel.authtest." + std::to_string(getpid());
    }
    std::string userDefaultsAppGroupIdentifier() const override {
        return "group.com.veltiq.tessel.authtest." + std::to_string(getpid());
    }
    std::string loginCallbackPath() const override { return "oauth-callback"; }
    std::string logoutUrl() const override { return "https://" + urlHost() + "/home/logout"; }
    std::string logoutCallbackPath() const override { return "logout-callback"; }
    std::string callbackURLScheme() const override { return "lumora"; }
    std::vector<std::string> appV3Identifiers() const override { return {}; }
    std::string webHomeURL() const override { return "https://" + urlHost() + "/home"; }
    std::string apiBaseURL() const override { return "https://" + urlHost() + baseURLPath(); }
    std::string updateFeedURL() const override { return "https://" + urlHost() + "/update"; }
};

class FakeServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeService().clearFaults();
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(std::make_shared<FakeServiceEnvironment>());
        registry.install<KeychainKey>(keychain);
        registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));
        registry.install<RootConfigurationManagerKey>(std::make_shared<RootConfigurationManager>());
        HTTPSessions::Options options;
        options.retryDelay = [](double) { return std::chrono::milliseconds(1); };
        options.syncMonitor = std::make_shared<platform::http::EventMonitor>();
        registry.install<HTTPSessionsKey>(std::make_shared<HTTPSessions>(options));
    }
    void TearDown() override {
        fakeService().clearFaults();
        ServiceRegistry::shared().resetForTesting();
    }

    // A canned answer for the next request to `path` (below the API base).
    void answerOnce(const std::string& method, const std::string& path, int status, const std::string& body) {
        fakeService().addFault({{"method", method},
                                {"path", "/home/rest" + path},
                                {"status", status},
                                {"body", body},
                                {"times", 1}});
    }
    // The sequence number of the fake's last logged request, 0 when none.
    std::int64_t lastRequest() {
        auto logged = fakeService().requests();
        return logged.empty() ? 0 : logged.back().value("seq", std::int64_t(0));
    }
    // The number of requests the fake received for `path` (below the API base) since the mark.
    int requestsTo(const std::string& path, std::int64_t since = 0) {
        int count = 0;
        for (const auto& entry : fakeService().requests(since))
            if (entry.value("path", "") == "/home/rest" + path) ++count;
        return count;
    }

    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    TemporaryFolder folder;
    std::shared_ptr<platform::defaults::Suite> suite =
        std::make_shared<platform::defaults::Suite>(folder.path() / "UserDefaults.sqlite");
};

}  // namespace tessel::testing
