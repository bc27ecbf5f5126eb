#pragma once
// The "Account" tab, shown while a user is signed in: under which account this computer
// synchronises, on a rounded card, and the button that unlinks it. The card loads the account
// each time it appears.

#include <QtWidgets/QWidget>

#include "Feature/Settings/AccountViewModel.h"
#include "Feature/Settings/UnlinkDeviceButton.h"

class QLabel;

namespace tessel {

class AccountView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeadingTopPadding = 16;
    static constexpr int kCardMargin = 8;
    static constexpr int kCardPadding = 16;
    static constexpr int kCardSpacing = 4;
    static constexpr qreal kCornerRadius = 4;

    explicit AccountView(QWidget* parent = nullptr);

    AccountViewModel& viewModel() { return *viewModel_; }
    UnlinkDeviceButton& unlinkDeviceButton() { return *unlinkDevice_; }
    QLabel* userNameLabel() const { return userName_; }
    QLabel* emailLabel() const { return email_; }

private:
    AccountViewModel* viewModel_;
    QLabel* userName_;
    QLabel* email_;
    UnlinkDeviceButton* unlinkDevice_;
};

}  // namespace tessel
