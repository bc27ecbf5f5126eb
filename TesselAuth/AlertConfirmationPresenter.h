#pragma once
// The domain service's questions (take over an earlier sync folder?) as the desktop's blocking
// alert. The service asks from the sign-in's worker thread; the alert is shown on the main queue,
// where the windows live, while the worker waits for the answer. Asked on the main thread itself,
// it is shown at once.

#include "Service/DomainFolderConfirmation.h"

namespace tessel {

class AlertConfirmationPresenter final : public ConfirmationPresenter {
public:
    long runModal(const ConfirmationAlert& alert) override;
};

}  // namespace tessel
