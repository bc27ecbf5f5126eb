#pragma once
// One button that runs the sign-in when pressed; its title is the caller's localized key. It has
// no size or style of its own: the caller frames it.

#include <QtWidgets/QPushButton>
#include <functional>
#include <memory>
#include <string>

#include "Auth/AuthenticationURLBuilder.h"
#include "TesselAuth/SignInViewModel.h"
#include "TesselAuth/WebAuthenticationSessionProtocol.h"

namespace tessel {

class SignInView final : public QPushButton {
    Q_OBJECT
public:
    // `isLoggedIn` hears the outcome of every sign-in; `dismiss` runs after a successful one
    // (by default the button's window closes). `options` go with each sign-in.
    SignInView(const std::string& titleLocalizedStringKey, SignInViewModel::LoggedInBinding isLoggedIn,
               QWidget* parent = nullptr, SignInViewModel::DismissAction dismiss = {},
               AuthenticationOptions options = {});

    SignInViewModel& viewModel() const { return *viewModel_; }

private:
    void signIn();

    Injected<AuthenticationURLBuilderKey> authenticationURLBuilder;
    Injected<CustomWebAuthenticationSessionKey> webAuthenticationSession;
    std::shared_ptr<SignInViewModel> viewModel_ = std::make_shared<SignInViewModel>();
    SignInViewModel::LoggedInBinding isLoggedIn_;
    SignInViewModel::DismissAction dismiss_;
    AuthenticationOptions options_;
};

}  // namespace tessel
