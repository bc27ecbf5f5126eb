#pragma once
// The web sign-in as the sign-in views use it: open the authorization page and hand back the URL
// it ends on. The views take the process's session from the registry; tests install a fake.

#include <functional>
#include <memory>
#include <string>

#include "Foundation/Error.h"
#include "TesselAuth/PrefersEphemeralWebBrowserSession.h"

namespace tessel {

class WebAuthenticationSessionProtocol {
public:
    // The callback URL, or the error (the user's cancel among them); exactly once, on the main
    // thread, never before authenticate() has returned.
    using Completion = std::function<void(const std::string& callbackURL,
                                          std::shared_ptr<const platform::foundation::Error>)>;

    virtual ~WebAuthenticationSessionProtocol() = default;
    // Runs on the main thread and returns at once.
    virtual void authenticate(const std::string& url, const std::string& callbackURLScheme,
                              PrefersEphemeralWebBrowserSession preferredBrowserSession,
                              Completion completion) = 0;
    // Brings the running session's window to the front; false when no session window is open.
    virtual bool raise() { return false; }
};

// The process's session: one live object, created on first use.
struct CustomWebAuthenticationSessionKey {
    using Value = WebAuthenticationSessionProtocol;
    static std::shared_ptr<Value> liveValue();
};

}  // namespace tessel
