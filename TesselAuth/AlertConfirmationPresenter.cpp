/*
 * Puts a question to the user through the registered confirmer and returns which button was
 * chosen. runModal blocks its caller either way: on the main thread it calls the confirmer
 * directly, and elsewhere it queues the call and waits on a future that carries the answer or the
 * exception back.
 */
#include "TesselAuth/AlertConfirmationPresenter.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <future>
#include <memory>

#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"
#include "TesselAuth/UiServiceKeys.h"

namespace tessel {

namespace {

platform::ui::Confirmation confirmationFor(const ConfirmationAlert& alert) {
    platform::ui::Confirmation confirmation;
    confirmation.message = alert.messageText;
    confirmation.informativeText = alert.informativeText;
    // A missing title leaves the confirmation's own default in place, and titles after the second
    // are not passed on.
    if (alert.buttonTitles.size() > 0) confirmation.firstButton = alert.buttonTitles[0];
    if (alert.buttonTitles.size() > 1) confirmation.secondButton = alert.buttonTitles[1];
    confirmation.style = alert.style == ConfirmationAlert::Style::informational
                             ? platform::ui::Confirmation::Style::informational
                             : platform::ui::Confirmation::Style::warning;
    return confirmation;
}

bool onMainThread() {
    auto* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

}  // namespace

long AlertConfirmationPresenter::runModal(const ConfirmationAlert& alert) {
    const auto confirmation = confirmationFor(alert);
    auto confirmer = ServiceRegistry::shared().get<ConfirmerKey>();
    bool accepted = false;
    // Queuing from the main thread would deadlock: it would wait for work that only it can run.
    if (onMainThread()) {
        accepted = confirmer->confirm(confirmation);
    } else {
        // Shared with the queued work: the waiting thread may go on (and its frame end) while
        // the work is still leaving the promise.
        auto answer = std::make_shared<std::promise<bool>>();
        auto answered = answer->get_future();
        ServiceRegistry::shared().get<ApplicationKey>()->async([answer, confirmer, confirmation] {
            try {
                answer->set_value(confirmer->confirm(confirmation));
            } catch (...) {
                // Rethrown by get() below, so the asking thread sees the failure as if it had
                // called the confirmer itself.
                answer->set_exception(std::current_exception());
            }
        });
        accepted = answered.get();
    }
    return accepted ? kFirstButtonResponse : kFirstButtonResponse + 1;
}

}  // namespace tessel
