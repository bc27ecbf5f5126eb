/*
 * Starts a sign-in when the caller's flag turns true. The slot queues the sign-in and then writes
 * the flag back to false, which may call the slot again; that nested call returns at the first
 * test, so one request gives one sign-in.
 */
#include "TesselAuth/EmptySignInView.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

namespace tessel {

EmptySignInView::EmptySignInView(Binding isLoggedIn, Binding setShouldShowSignIn,
                                 SignInViewModel::DismissAction dismiss, QObject* parent)
    : QObject(parent),
      dismiss_(std::move(dismiss)),
      isLoggedIn_(std::move(isLoggedIn)),
      setShouldShowSignIn_(std::move(setShouldShowSignIn)) {}

void EmptySignInView::shouldShowSignInChanged(bool value) {
    if (!value) return;
    // The sign-in starts from the event loop, after the request flag is already off again.
    QPointer<EmptySignInView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            // The owner may have destroyed this object before the queued call runs.
            if (!self) return;
            self->signInViewModel_->signIn(self->webAuthenticationSession.get(),
                                           *self->authenticationURLBuilder, self->isLoggedIn_,
                                           self->dismiss_);
        },
        Qt::QueuedConnection);
    setShouldShowSignIn_(false);
}

bool EmptySignInView::raise() {
    return isSigningIn() && webAuthenticationSession->raise();
}

}  // namespace tessel
