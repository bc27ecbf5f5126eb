/*
 * Runs a sign-in on each press, handing the view model the session, the URL builder and the
 * callbacks stored at construction.
 */
#include "TesselAuth/SignInView.h"

#include <QtCore/QPointer>

#include "Utils/StringExtensions.h"

namespace tessel {

SignInView::SignInView(const std::string& titleLocalizedStringKey,
                       SignInViewModel::LoggedInBinding isLoggedIn, QWidget* parent,
                       SignInViewModel::DismissAction dismiss, AuthenticationOptions options)
    : QPushButton(QString::fromStdString(localized(titleLocalizedStringKey)), parent),
      isLoggedIn_(std::move(isLoggedIn)),
      dismiss_(std::move(dismiss)),
      options_(std::move(options)) {
    connect(this, &QPushButton::clicked, this, &SignInView::signIn);
}

void SignInView::signIn() {
    auto dismiss = dismiss_;
    if (!dismiss) {
        // Looked up at the press, since the button may have been placed in another window after
        // construction. The guarded pointer covers a window that is gone by the time the sign-in
        // ends.
        QPointer<QWidget> window = this->window();
        dismiss = [window] {
            if (window) window->close();
        };
    }
    viewModel_->signIn(webAuthenticationSession.get(), *authenticationURLBuilder, isLoggedIn_, dismiss,
                       options_);
}

}  // namespace tessel
