#pragma once
// An edition record for tests: the placeholder record (or another one) with the values a test
// chooses: application name, App Group, keychain group, and where it asks for them, the
// application and domain identifiers, the REST base and the previous-generation identifiers.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Environments/AppEnvironment.h"
#include "Environments/DummyAppEnvironment.h"

namespace tessel::testing {

class TestAppEnvironment final : public AppEnvironment {
public:
    struct Names {
        std::string appName = "Lumora";
        std::string appGroup = "group.com.veltiq.tessel.tests";
        std::string keychainGroup = "com.veltiq.tessel.tests";
        // Unset: the base record's value.
        std::optional<std::string> appIdentifier = std::nullopt;
        std::optional<std::string> domainIdentifier = std::nullopt;
        std::optional<std::string> apiBaseURL = std::nullopt;
        std::optional<std::vector<std::string>> appV3Identifiers = std::nullopt;
    };

    TestAppEnvironment() = default;
    explicit TestAppEnvironment(
        Names names, std::shared_ptr<AppEnvironment> base = std::make_shared<DummyAppEnvironment>())
        : names_(std::move(names)), base_(std::move(base)) {}

    std::string appIdentifier() const override {
        return names_.appIdentifier.value_or(base_->appIdentifier());
    }
    std::string appName() const override { return names_.appName; }
    std::string urlHost() const override { return base_->urlHost(); }
    std::string baseURLPath() const override { return base_->baseURLPath(); }
    std::string consumerKey() const override { return base_->consumerKey(); }
    std::string consumerSecret() const override { return base_->consumerSecret(); }
    std::string fileProviderDomainIdentifier() const override {
        return names_.domainIdentifier.value_or(base_->fileProviderDomainIdentifier());
    }
    std::string keychainAccessGroupIdentifier() const override { return names_.keychainGroup; }
    std::string userDefaultsAppGroupIdentifier() const override { return names_.appGroup; }
    std::string loginCallbackPath() const override { return base_->loginCallbackPath(); }
    std::string logoutUrl() const override { return base_->logoutUrl(); }
    std::string logoutCallbackPath() const override { return base_->logoutCallbackPath(); }
    std::string callbackURLScheme() const override { return base_->callbackURLScheme(); }
    std::vector<std::string> appV3Identifiers() const override {
        return names_.appV3Identifiers.value_or(base_->appV3Identifiers());
    }
    std::string webHomeURL() const override { return base_->webHomeURL(); }
    std::string apiBaseURL() const override { return names_.apiBaseURL.value_or(base_->apiBaseURL()); }
    std::string updateFeedURL() const override { return base_->updateFeedURL(); }

private:
    Names names_;
    std::shared_ptr<AppEnvironment> base_ = std::make_shared<DummyAppEnvironment>();
};

}  // namespace tessel::testing
