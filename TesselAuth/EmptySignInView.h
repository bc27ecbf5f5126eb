#pragma once
// Draws nothing: the tray icon holds it to run the sign-in when the application asks for one
// (the onboarding's end sets the request). A request turns the flag back off at once and starts
// one sign-in; its outcome goes to the logged-in binding.

#include <QtCore/QObject>
#include <memory>

#include "Auth/AuthenticationURLBuilder.h"
#include "TesselAuth/SignInViewModel.h"
#include "TesselAuth/WebAuthenticationSessionProtocol.h"

namespace tessel {

class EmptySignInView final : public QObject {
    Q_OBJECT
public:
    using Binding = std::function<void(bool)>;

    // `setShouldShowSignIn` writes the caller's request flag back; `isLoggedIn` hears outcomes;
    // `dismiss` runs after a successful sign-in.
    EmptySignInView(Binding isLoggedIn, Binding setShouldShowSignIn,
                    SignInViewModel::DismissAction dismiss = {}, QObject* parent = nullptr);

    SignInViewModel& signInViewModel() const { return *signInViewModel_; }

    // Whether a sign-in is under way (its page open or its code being exchanged).
    bool isSigningIn() const { return signInViewModel_->isSigningIn(); }
    // Brings the running sign-in's page to the front, for a user who looks for it again; false
    // when no page is open (no sign-in, or its code is being exchanged).
    bool raise();

public slots:
    // Call with every change of the caller's request flag. Only a change to true starts a sign-in.
    void shouldShowSignInChanged(bool value);

private:
    Injected<AuthenticationURLBuilderKey> authenticationURLBuilder;
    SignInViewModel::DismissAction dismiss_;
    Injected<CustomWebAuthenticationSessionKey> webAuthenticationSession;
    std::shared_ptr<SignInViewModel> signInViewModel_ = std::make_shared<SignInViewModel>();
    Binding isLoggedIn_;
    Binding setShouldShowSignIn_;
};

}  // namespace tessel
