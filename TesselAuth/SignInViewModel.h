#pragma once
// Runs one sign-in: opens the authorization page in the web session, completes the sign-in from
// its callback URL with the authentication service, then reports the outcome through the
// caller's logged-in binding: true and the dismiss action after success; false after a cancel
// (nothing shown), after the user refused to migrate the previous sync folder (the application
// then quits), or after any other failure (shown in an alert first, in the text the registry's
// error describer gives it).
//
// Lives on the main thread. Only one sign-in runs at a time: a request while one runs is ignored.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Auth/AuthService.h"
#include "Auth/AuthenticationURLBuilder.h"
#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"
#include "TesselAuth/ErrorDescriber.h"
#include "TesselAuth/UiServiceKeys.h"
#include "TesselAuth/WebAuthenticationSessionProtocol.h"

namespace tessel {

class SignInViewModel : public std::enable_shared_from_this<SignInViewModel> {
public:
    using LoggedInBinding = std::function<void(bool)>;
    using DismissAction = std::function<void()>;

    SignInViewModel() = default;
    ~SignInViewModel();
    SignInViewModel(const SignInViewModel&) = delete;
    SignInViewModel& operator=(const SignInViewModel&) = delete;

    // Returns at once; the outcome reaches `isLoggedIn` (and `dismiss`) on the main thread, once
    // per sign-in started. `options` go to the authentication service (the account a sign-in must
    // be, for one that resumes a domain).
    void signIn(std::shared_ptr<WebAuthenticationSessionProtocol> webAuthenticationSession,
                AuthenticationURLBuilder& authenticationURLBuilder, LoggedInBinding isLoggedIn,
                DismissAction dismiss, AuthenticationOptions options = {});

    bool isSigningIn() const { return isSigningIn_; }

private:
    void exchange(const std::string& callbackURL, LoggedInBinding isLoggedIn, DismissAction dismiss,
                  AuthenticationOptions options);
    void fail(const platform::foundation::Error& error, const LoggedInBinding& isLoggedIn,
              const AuthenticationOptions& options);

    Injected<AuthServiceKey> authService;
    Injected<ErrorPresenterKey> errorPresenter;
    Injected<ErrorDescriberKey> errorDescriber;
    Injected<TerminatorKey> terminator;
    Injected<ApplicationKey> application;

    bool isSigningIn_ = false;
    // The code exchange, token checks and domain registration block on the network: they run
    // here, and their outcome comes back through the main queue.
    std::jthread worker_;
};

}  // namespace tessel
