/*
 * Joins a sign-in button and a Cancel button to one model. Cancel ends the request first and then
 * dismisses. The sign-in button gets a dismiss that does nothing, not an empty one: SignInView
 * replaces an empty one with closing the window, and that close could cancel the request while the
 * model is still finishing it.
 */
#include "TesselActionExtension/AuthenticationView.h"

#include <QtWidgets/QVBoxLayout>

#include "Utils/StringExtensions.h"

namespace tessel {

AuthenticationView::AuthenticationView(
    const std::function<std::shared_ptr<AuthenticationViewModel>()>& makeViewModel,
    std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), viewModel_(makeViewModel()), dismiss_(std::move(dismiss)) {
    // Weak, so the button's callback does not keep the model alive; an outcome that arrives after
    // the model is gone is dropped.
    std::weak_ptr<AuthenticationViewModel> model = viewModel_;
    AuthenticationOptions options;
    options.expectedAccount = viewModel_->expectedAccount();
    // The request's end closes the sheet, so a successful sign-in needs no dismiss of its own.
    signIn_ = new SignInView(
        "Connect",
        [model](bool value) {
            if (auto viewModel = model.lock()) viewModel->setIsLoggedIn(value);
        },
        this, [] {}, std::move(options));
    cancel_ = new QPushButton(QString::fromStdString(localized("Cancel")), this);
    connect(cancel_, &QPushButton::clicked, this, &AuthenticationView::cancel);

    auto* stack = new QVBoxLayout(this);
    stack->setAlignment(Qt::AlignCenter);
    stack->addWidget(signIn_, 0, Qt::AlignHCenter);
    stack->addWidget(cancel_, 0, Qt::AlignHCenter);
    setFixedSize(240, 128);
}

void AuthenticationView::cancel() {
    viewModel_->cancel();
    if (dismiss_) dismiss_();
}

}  // namespace tessel
