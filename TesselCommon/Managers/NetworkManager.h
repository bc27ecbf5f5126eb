#pragma once
// Every REST operation of the service, each a blocking call that returns the decoded answer or
// throws; cancel through the stop token. Requests carry the interceptor's device, user-agent and
// bearer headers and pass through the sessions' retries.

#include <stop_token>
#include <string>

#include "Http/URLRequest.h"
#include "Managers/HTTPSession.h"

namespace tessel {

class NetworkManager {
public:
    NetworkManager() = delete;

    // POST "/oauth/token": the token answer's JSON body (code exchange and refresh).
    static std::string authorizeOAuth(const std::string& code, const std::string& state,
                                      std::stop_token stop = {});
    static std::string refreshOAuthToken(const std::string& refreshToken, std::stop_token stop = {});
    // GET "/authentication/validate"; an empty 200 answer is success.
    static void authenticate(std::stop_token stop = {});
    // DELETE "/item/bin"; an empty 200 answer is success.
    static void emptyBin(std::stop_token stop = {});
    // A prepared request on the main session; any body is ignored. Label "performRequestNilResponse".
    static void send(platform::http::URLRequest request, std::stop_token stop = {});

    // The Basic credential of the token requests: Base64 of consumerKey ":" consumerSecret.
    static std::string clientCredential();
};

}  // namespace tessel
