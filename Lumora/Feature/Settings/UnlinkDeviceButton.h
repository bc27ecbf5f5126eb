#pragma once
// "Unlink this computer": asks for confirmation, then unlinks; the application ends when it
// succeeds. One unlink at a time: a click while one runs still asks, but starts nothing. A failure
// other than a cancellation is shown, and the button can be used again.

#include <QtWidgets/QPushButton>

#include "Feature/Settings/AccountViewModel.h"

namespace tessel {

class UnlinkDeviceButton : public QPushButton {
    Q_OBJECT
public:
    // `viewModel` is the account tab's and outlives the button.
    explicit UnlinkDeviceButton(AccountViewModel& viewModel, QWidget* parent = nullptr);

    bool isUnlinking() const { return isUnlinking_; }

    // The click.
    void action();

private:
    AccountViewModel& viewModel_;
    bool isUnlinking_ = false;
};

}  // namespace tessel
