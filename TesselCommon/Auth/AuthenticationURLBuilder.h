#pragma once
// The address of the service's OAuth authorization page for the installed edition, and the URL
// scheme on which the web authentication session waits for the callback. Each address carries a
// new random "state", kept for the callback's check.

#include <cstddef>
#include <memory>
#include <string>

#include "Auth/OAuthStateStore.h"
#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Http/URL.h"

namespace tessel {

// The OAuth redirect URI of the edition: callbackURLScheme "://" loginCallbackPath.
std::string redirectURI(const AppEnvironment& environment);
// consumerKey ":" consumerSecret, from which the token requests build their Basic credential.
// A secret: never logged or shown.
std::string clientCredentials(const AppEnvironment& environment);

class AuthenticationURLBuilder {
public:
    static constexpr std::size_t kStateLength = 20;

    virtual ~AuthenticationURLBuilder() = default;

    // "https://" urlHost baseURLPath "/oauth/authorize" with client_id, redirect_uri,
    // response_type "code", scope "full" and a fresh state, which is remembered for the callback.
    // Throws CommonError::noURL for a record that forms no URL.
    virtual platform::http::URL url();
    virtual std::string callbackURLScheme() const;

    // `length` characters drawn uniformly from [a-zA-Z0-9] with the cryptographic random source.
    static std::string randomAlphanumericString(std::size_t length);

private:
    Injected<AppEnvironmentKey> appEnvironment;
    Injected<OAuthStateStoreKey> stateStore;
};

struct AuthenticationURLBuilderKey {
    using Value = AuthenticationURLBuilder;
    static std::shared_ptr<AuthenticationURLBuilder> liveValue() {
        return std::make_shared<AuthenticationURLBuilder>();
    }
};

}  // namespace tessel
