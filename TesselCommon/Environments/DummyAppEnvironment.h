/*
 * Answers each getter with a fixed text and holds no state, so one instance can be shared by the
 * whole process. AppEnvironmentKey::liveValue creates the one that stands in until a real record
 * is installed.
 */
#pragma once
// The placeholder record a process sees before it installs its own: empty identifiers and
// credentials, addresses on a host that belongs to no service.

#include "Environments/AppEnvironment.h"

namespace tessel {

class DummyAppEnvironment final : public AppEnvironment {
public:
    // The .invalid top-level domain is reserved and never resolves in public DNS, so a request
    // built from this record fails at name lookup instead of reaching a real server.
    static constexpr const char* kPlaceholderHost = "placeholder.invalid";

    std::string appIdentifier() const override { return "com.dummy.app"; }
    std::string appName() const override { return "Dummy"; }
    std::string urlHost() const override { return kPlaceholderHost; }
    std::string baseURLPath() const override { return {}; }
    std::string consumerKey() const override { return {}; }
    std::string consumerSecret() const override { return {}; }
    std::string fileProviderDomainIdentifier() const override { return {}; }
    std::string keychainAccessGroupIdentifier() const override { return {}; }
    std::string userDefaultsAppGroupIdentifier() const override { return {}; }
    std::string loginCallbackPath() const override { return {}; }
    std::string logoutUrl() const override {
        return std::string("https://") + kPlaceholderHost + "/home/logout";
    }
    std::string logoutCallbackPath() const override { return {}; }
    std::string callbackURLScheme() const override { return {}; }
    std::vector<std::string> appV3Identifiers() const override { return {"com.dummy.app"}; }

    std::string webHomeURL() const override { return std::string("https://") + kPlaceholderHost; }
    std::string apiBaseURL() const override { return std::string("https://") + kPlaceholderHost; }
    std::string updateFeedURL() const override { return std::string("https://") + kPlaceholderHost; }
};

}  // namespace tessel
