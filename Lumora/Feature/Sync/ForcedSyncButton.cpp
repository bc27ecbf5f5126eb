/*
 * Asks for confirmation, then sends the synchronisation request as a cancellable task whose handle
 * is kept in task_. The callbacks do not use the button itself.
 */
#include "Feature/Sync/ForcedSyncButton.h"

#include "Presentation/AlertGate.h"
#include "Presentation/Translations.h"
#include "Utils/ErrorClassification.h"
#include "Utils/StringExtensions.h"

namespace tessel {

// The base class is built before viewModel_, so it starts with an empty text and the title, which
// needs the application name, is set in the body.
ForcedSyncButton::ForcedSyncButton(QWidget* parent) : LeadingAlignedButton({}, parent) {
    setObjectName(QStringLiteral("ForcedSyncButton"));
    setText(localizedString("Refresh the %1 folder")
                .arg(QString::fromStdString(viewModel_.appEnvironment->appName())));
}

void ForcedSyncButton::forceSync() {
    platform::ui::Confirmation confirmation{
        .message = localized("Are you sure you want to start a full synchronisation?"),
        .informativeText = localized("This background process is time consuming"),
        .firstButton = localized("Synchronize"),
        .secondButton = localized("Cancel"),
    };
    if (!AlertGate::shared().confirm(confirmation)) return;

    // Cancelled only after the confirmation, so declining the question leaves an earlier request
    // running.
    if (task_) task_->cancel();
    auto service = viewModel_.fileProviderService.get();
    task_ = AsyncTask::start(
        [service](std::stop_token stop) {
            // A request overtaken before it left has nothing left to do.
            if (stop.stop_requested()) return;
            // Stop is checked only before this call; a cancellation that comes later does not
            // interrupt the request through the token.
            service->requestSynchronization(true);
        },
        [](std::exception_ptr error) {
            // Offline the extension cannot synchronise anyway; the tray icon already shows it.
            if (error && !serverUnreachable(error)) AlertGate::shared().presentError(error);
        });
}

}  // namespace tessel
