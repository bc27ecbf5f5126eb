#include "Feature/Settings/UnlinkDeviceButton.h"

#include <QtCore/QPointer>

#include "Presentation/ErrorTexts.h"
#include "Presentation/Translations.h"
#include "Presentation/UiServiceKeys.h"
#include "Utils/ErrorClassification.h"
#include "Utils/StringExtensions.h"

namespace tessel {

UnlinkDeviceButton::UnlinkDeviceButton(AccountViewModel& viewModel, QWidget* parent)
    : QPushButton(localizedString("Unlink this computer"), parent), viewModel_(viewModel) {
    setObjectName("unlinkDevice");
    connect(this, &QPushButton::clicked, this, &UnlinkDeviceButton::action);
}

void UnlinkDeviceButton::action() {
    platform::ui::Confirmation confirmation{
        .message = localized("Are you sure you want to unlink this computer?"),
        .informativeText = localized(
            "This will stop synchronizing your files, but won't delete the files in the folder on this "
            "computer."),
        .firstButton = localized("Unlink"),
        .secondButton = localized("Cancel"),
        .style = platform::ui::Confirmation::Style::warning,
    };
    // The confirmation's modal loop goes on delivering events: a sign-out from another process
    // removes the account tab, this button and its view model with it, before the answer comes.
    // The answer then reaches nothing: with nobody signed in there is nothing left to unlink.
    QPointer<UnlinkDeviceButton> self(this);
    const bool confirmed = ServiceRegistry::shared().get<ConfirmerKey>()->confirm(confirmation);
    if (!self || !confirmed) return;
    if (isUnlinking_) return;
    isUnlinking_ = true;
    viewModel_.unlinkDevice([self](std::exception_ptr error) {
        if (!isCancelled(error)) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                presentError(e);
            } catch (...) {
            }
        }
        if (self) self->isUnlinking_ = false;
    });
}

}  // namespace tessel
