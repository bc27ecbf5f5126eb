#pragma once
// Doubles for the sign-in views' tests: a web session the test ends by hand, and an
// authentication service that records each completion and fails as told.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Auth/AuthService.h"
#include "TesselAuth/WebAuthenticationSessionProtocol.h"

namespace tessel::testing {

class WebAuthenticationSessionFake final : public WebAuthenticationSessionProtocol {
public:
    struct Call {
        std::string url;
        std::string callbackURLScheme;
        PrefersEphemeralWebBrowserSession preferredBrowserSession;
    };

    void authenticate(const std::string& url, const std::string& callbackURLScheme,
                      PrefersEphemeralWebBrowserSession preferredBrowserSession,
                      Completion completion) override {
        calls.push_back({url, callbackURLScheme, preferredBrowserSession});
        pending = std::move(completion);
    }
    bool raise() override {
        ++raises;
        return static_cast<bool>(pending);
    }

    // Ends the running session as the user or the page would.
    void finish(const std::string& callbackURL,
                std::shared_ptr<const platform::foundation::Error> error = {}) {
        auto completion = std::move(pending);
        pending = nullptr;
        completion(callbackURL, std::move(error));
    }

    std::vector<Call> calls;
    Completion pending;
    int raises = 0;
};

class AuthServiceFake final : public AuthService {
public:
    void authenticate(const std::string& url, AuthenticationOptions options, std::stop_token) override {
        urls.push_back(url);
        expectedAccounts.push_back(options.expectedAccount);
        if (failure) throw *failure;
    }
    std::vector<std::string> urls;
    std::vector<std::optional<std::string>> expectedAccounts;
    std::shared_ptr<const platform::foundation::Error> failure;
};

}  // namespace tessel::testing
