#pragma once
// The live web sign-in: one window of the platform's web session at a time, whose outcome is
// handed back as is; a session that ends without a URL counts as the user's cancel.

#include <memory>

#include "TesselAuth/WebAuthenticationSessionProtocol.h"
#include "WebAuth/WebAuthenticationSession.h"

namespace tessel {

class WebAuthenticationSessionImpl final : public WebAuthenticationSessionProtocol {
public:
    void authenticate(const std::string& url, const std::string& callbackURLScheme,
                      PrefersEphemeralWebBrowserSession preferredBrowserSession,
                      Completion completion) override;
    bool raise() override;

    // The running session, none between sign-ins (tests drive its page).
    platform::webauth::WebAuthenticationSession* activeSession() const { return activeSession_.get(); }

private:
    std::shared_ptr<platform::webauth::WebAuthenticationSession> activeSession_;
};

}  // namespace tessel
