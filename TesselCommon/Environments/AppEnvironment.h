#pragma once
// The edition-and-stage record: everything that differs between the editions of the client and
// the stages of the service. Records are immutable values; one is installed per process at start.

#include <memory>
#include <string>
#include <vector>

namespace tessel {

class AppEnvironment {
public:
    virtual ~AppEnvironment() = default;

    virtual std::string appIdentifier() const = 0;
    virtual std::string appName() const = 0;
    virtual std::string urlHost() const = 0;
    virtual std::string baseURLPath() const = 0;
    virtual std::string consumerKey() const = 0;
    virtual std::string consumerSecret() const = 0;
    virtual std::string fileProviderDomainIdentifier() const = 0;
    virtual std::string keychainAccessGroupIdentifier() const = 0;
    virtual std::string userDefaultsAppGroupIdentifier() const = 0;
    virtual std::string loginCallbackPath() const = 0;
    virtual std::string logoutUrl() const = 0;
    virtual std::string logoutCallbackPath() const = 0;
    virtual std::string callbackURLScheme() const = 0;
    virtual std::vector<std::string> appV3Identifiers() const = 0;

    virtual std::string webHomeURL() const = 0;
    virtual std::string apiBaseURL() const = 0;
    virtual std::string updateFeedURL() const = 0;
};

// The registration of the installed record. Until a process installs its record, the registry
// yields a DummyAppEnvironment.
struct AppEnvironmentKey {
    using Value = AppEnvironment;
    static std::shared_ptr<AppEnvironment> liveValue();
};

}  // namespace tessel
