/*
 * Answers questions about the edition from the names a test set, and passes the rest on to a base
 * record. The constructors only settle those two members, and the getters read them afresh on each
 * call, so a base whose answers change later shows through wherever no name covers it.
 */
#pragma once
// An edition record for tests: a base record (the placeholder one unless a test gives another)
// with the values a test chooses: names, groups, identifiers, the REST base and the
// previous-generation identifiers.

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
    // Unset: the base record's value.
    struct Names {
        std::optional<std::string> appName = std::nullopt;
        std::optional<std::string> appGroup = std::nullopt;
        std::optional<std::string> keychainGroup = std::nullopt;
        std::optional<std::string> appIdentifier = std::nullopt;
        std::optional<std::string> domainIdentifier = std::nullopt;
        std::optional<std::string> apiBaseURL = std::nullopt;
        // An empty list counts as set: it answers that there are no such identifiers, where
        // nullopt asks the base record. An empty string in the fields above works the same way.
        std::optional<std::vector<std::string>> appV3Identifiers = std::nullopt;
    };

    // Over the placeholder record, with the tests' own application name and groups unless given.
    TestAppEnvironment() : TestAppEnvironment(Names()) {}
    explicit TestAppEnvironment(Names names) : names_(std::move(names)) {
        // Filled in here and not in the getters, so only this constructor supplies them: Names()
        // answers "Lumora", while the same Names() given with a base answers that base's own name.
        if (!names_.appName) names_.appName = "Lumora";
        if (!names_.appGroup) names_.appGroup = "group.com.veltiq.tessel.tests";
        if (!names_.keychainGroup) names_.keychainGroup = "com.veltiq.tessel.tests";
    }
    // Keeps the names exactly as given, without the tests' defaults. The base must not be null,
    // since the getters dereference it unchecked.
    TestAppEnvironment(std::shared_ptr<AppEnvironment> base, Names names)
        : names_(std::move(names)), base_(std::move(base)) {}

    std::string appIdentifier() const override {
        // value_or evaluates its argument first, so the base record is asked even when the name is
        // set.
        return names_.appIdentifier.value_or(base_->appIdentifier());
    }
    std::string appName() const override { return names_.appName.value_or(base_->appName()); }
    std::string urlHost() const override { return base_->urlHost(); }
    std::string baseURLPath() const override { return base_->baseURLPath(); }
    std::string consumerKey() const override { return base_->consumerKey(); }
    std::string consumerSecret() const override { return base_->consumerSecret(); }
    std::string fileProviderDomainIdentifier() const override {
        return names_.domainIdentifier.value_or(base_->fileProviderDomainIdentifier());
    }
    std::string keychainAccessGroupIdentifier() const override {
        return names_.keychainGroup.value_or(base_->keychainAccessGroupIdentifier());
    }
    std::string userDefaultsAppGroupIdentifier() const override {
        return names_.appGroup.value_or(base_->userDefaultsAppGroupIdentifier());
    }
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
    // Built only by the constructors that take no base; the other one's initialiser replaces it.
    std::shared_ptr<AppEnvironment> base_ = std::make_shared<DummyAppEnvironment>();
};

}  // namespace tessel::testing
