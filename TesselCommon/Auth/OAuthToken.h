#pragma once
// The user's OAuth token as the keychain keeps it: the two token strings and the access token's
// expiry. It holds credentials: it has no text form on purpose, so no log line can show one.

#include <optional>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Foundation/Date.h"

namespace tessel {

struct OAuthToken {
    std::string accessToken;
    std::string refreshToken;
    // Seconds from 2001-01-01 in the JSON; the key is left out when there is none.
    std::optional<platform::foundation::Date> tokenExpiresAt;

    bool operator==(const OAuthToken&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("accessToken", &OAuthToken::accessToken),
            coding::required("refreshToken", &OAuthToken::refreshToken),
            coding::optional("tokenExpiresAt", &OAuthToken::tokenExpiresAt),
        };
    }
};

}  // namespace tessel
