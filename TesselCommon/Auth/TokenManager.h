#pragma once
// The keeper of the OAuth token. This is the interface the request client needs (reading the
// token, replacing it, dropping it); the keychain-backed store is its live value.

#include <memory>
#include <optional>
#include <string>

#include "Foundation/Date.h"

namespace tessel {

struct OAuthToken {
    std::string accessToken;
    std::string refreshToken;
    std::optional<platform::foundation::Date> tokenExpiresAt;
};

class TokenManager {
public:
    virtual ~TokenManager() = default;
    virtual std::optional<OAuthToken> loadToken() = 0;
    virtual void saveToken(const OAuthToken& token) = 0;
    virtual void removeToken() = 0;
};

// Until the keychain store is installed, the live value keeps the token in memory for the process.
struct TokenManagerKey {
    using Value = TokenManager;
    static std::shared_ptr<TokenManager> liveValue();
};

}  // namespace tessel
