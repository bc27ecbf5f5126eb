/*
 * Asks the user, runs the empty-bin use case as a task, and on success has the shared view model
 * fetch its figures again. Failures of either request pass through the same filter, which drops
 * the expected ones.
 */
#include "Feature/SpaceUsage/MenuEmptyBinButton.h"

#include <QtCore/QPointer>

#include "Presentation/AlertGate.h"
#include "Presentation/AsyncTask.h"
#include "Presentation/Translations.h"
#include "Utils/StringExtensions.h"

namespace tessel {

namespace {

void presentUnlessExpected(const std::exception_ptr& error) {
    // A null error means success, so this can serve directly as refresh's completion.
    if (error && !isExpectedFailure(error)) AlertGate::shared().presentError(error);
}

}  // namespace

MenuEmptyBinButton::MenuEmptyBinButton(SpaceUsageViewModel& viewModel, QWidget* parent)
    : LeadingAlignedButton(localizedString("Empty trash"), parent), viewModel_(viewModel) {
    setObjectName(QStringLiteral("MenuEmptyBinButton"));
}

void MenuEmptyBinButton::emptyBin() {
    platform::ui::Confirmation confirmation{
        .message = localized("Are you sure you want to permanently erase the items in the Trash?"),
        .informativeText = localized("You can\u2019t undo this action."),
        .firstButton = localized("Empty trash"),
        .secondButton = localized("Cancel"),
    };
    if (!AlertGate::shared().confirm(confirmation)) return;

    auto useCase = viewModel_.emptyBinUseCase.get();
    // The callbacks capture no reference to the button. The pointer turns null if the model is
    // destroyed before the task ends, and the refresh is then skipped.
    QPointer<SpaceUsageViewModel> model(&viewModel_);
    AsyncTask::start([useCase](std::stop_token stop) { (*useCase)(stop); },
                     [model](std::exception_ptr error) {
                         if (error) return presentUnlessExpected(error);
                         if (model) model->refresh(presentUnlessExpected);
                     });
}

}  // namespace tessel
