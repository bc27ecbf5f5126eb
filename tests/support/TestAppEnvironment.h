#pragma once
// An edition record for tests: the placeholder record with the names a test chooses (application
// name, App Group, keychain group).

#include <string>
#include <utility>

#include "Environments/AppEnvironment.h"
#include "Environments/DummyAppEnvironment.h"

namespace tessel::testing {

class TestAppEnvironment final : public AppEnvironment {
public:
    struct Names {
        std::string appName = "Lumora";
        std::string appGroup = "group.com.veltiq.tessel.tests";
        std::string keychainGroup = "com.veltiq.tessel.tests";
    };

    TestAppEnvironment() = default;
    explicit TestAppEnvironment(Names names) : names_(std::move(names)) {}

    std::string appIdentifier() const override { return base_.appIdentifier(); }
    std::string appName() const override { return names_.appName; }
    std::string urlHost() const override { return base_.urlHost(); }
    std::string baseURLPath() const override { return base_.baseURLPath(); }
    std::string consumerKey() const override { return base_.consumerKey(); }
    std::string consumerSecret() const override { return base_.consumerSecret(); }
    std::string fileProviderDomainIdentifier() const override { return base_.fileProviderDomainIdentifier(); }
    std::string keychainAccessGroupIdentifier() const override { return names_.keychainGroup; }
    std::string userDefaultsAppGroupIdentifier() const override { return names_.appGroup; }
    std::string loginCallbackPath() const override { return base_.loginCallbackPath(); }
    std::string logoutUrl() const override { return base_.logoutUrl(); }
    std::string logoutCallbackPath() const override { return base_.logoutCallbackPath(); }
    std::string callbackURLScheme() const override { return base_.callbackURLScheme(); }
    std::vector<std::string> appV3Identifiers() const override { return base_.appV3Identifiers(); }
    std::string webHomeURL() const override { return base_.webHomeURL(); }
    std::string apiBaseURL() const override { return base_.apiBaseURL(); }
    std::string updateFeedURL() const override { return base_.updateFeedURL(); }

private:
    Names names_;
    DummyAppEnvironment base_;
};

}  // namespace tessel::testing
