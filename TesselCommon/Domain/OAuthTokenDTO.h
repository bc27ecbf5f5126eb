#pragma once
// The OAuth 2.0 token response of the service's token endpoint. It holds credentials: it has no
// text form on purpose, so that no log line or description can ever show a token.

#include <cstdint>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct OAuthTokenDTO {
    std::string tokenType;
    std::string scope;
    std::string accessToken;
    std::int64_t expiresIn = 0;  // seconds
    std::string refreshToken;

    bool operator==(const OAuthTokenDTO&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("token_type", &OAuthTokenDTO::tokenType),
            coding::required("scope", &OAuthTokenDTO::scope),
            coding::required("access_token", &OAuthTokenDTO::accessToken),
            coding::required("expires_in", &OAuthTokenDTO::expiresIn),
            coding::required("refresh_token", &OAuthTokenDTO::refreshToken),
        };
    }
};

}  // namespace tessel
