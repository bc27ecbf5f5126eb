#pragma once
// The sign-in sheet: the sign-in button titled "Connect" above a "Cancel" button, centred in a
// 240 x 128 frame. The sign-in must be the domain's own account.

#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>
#include <functional>
#include <memory>

#include "TesselActionExtension/AuthenticationViewModel.h"
#include "TesselAuth/SignInView.h"

namespace tessel {

class AuthenticationView final : public QWidget {
    Q_OBJECT
public:
    // `makeViewModel` builds the model when the view is built; `dismiss` closes the sheet.
    AuthenticationView(const std::function<std::shared_ptr<AuthenticationViewModel>()>& makeViewModel,
                       std::function<void()> dismiss, QWidget* parent = nullptr);

    AuthenticationViewModel& viewModel() const { return *viewModel_; }
    SignInView* signInButton() const { return signIn_; }
    QPushButton* cancelButton() const { return cancel_; }

    void cancel();

private:
    std::shared_ptr<AuthenticationViewModel> viewModel_;
    std::function<void()> dismiss_;
    SignInView* signIn_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tessel
