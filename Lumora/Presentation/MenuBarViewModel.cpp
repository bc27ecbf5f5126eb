/*
 * Runs the panel's two partner queries as AsyncTasks and turns each result into stored state plus
 * a signal. The work captures only its use case, and the result callbacks hold the model through a
 * QPointer, so a task may finish after the model is destroyed. The upgrade check also keeps its
 * handle, so that a newer check or the destructor can cancel it.
 */
#include "Presentation/MenuBarViewModel.h"

#include <QtCore/QPointer>

#include "Presentation/AlertGate.h"

namespace tessel {

MenuBarViewModel::~MenuBarViewModel() {
    if (upgradeCheck_) upgradeCheck_->cancel();
}

// Emits even when the value is unchanged or cleared, so listeners have to handle an empty address.
void MenuBarViewModel::setURL(std::optional<std::string> url) {
    url_ = std::move(url);
    emit urlChanged();
}

void MenuBarViewModel::loadSupportURL(std::function<void(std::exception_ptr)> completion) {
    setURL(std::nullopt);
    QPointer<MenuBarViewModel> model(this);
    auto useCase = getPartnerSupportURLUseCase.get();
    AsyncTask::start<std::string>(
        [useCase](std::stop_token stop) { return (*useCase)(stop).absoluteString(); },
        [model, completion](std::string url) {
            // A destroyed model is skipped but `completion` still runs, after directly connected
            // listeners have seen the address.
            if (model) model->setURL(std::move(url));
            if (completion) completion(nullptr);
        },
        [completion](std::exception_ptr error) {
            if (completion) completion(error);
        });
}

void MenuBarViewModel::checkUpgradeAvailability() {
    if (upgradeCheck_) upgradeCheck_->cancel();
    QPointer<MenuBarViewModel> model(this);
    auto useCase = isPartnerUpgradeAvailableUseCase.get();
    upgradeCheck_ = AsyncTask::start<bool>([useCase](std::stop_token stop) { return (*useCase)(stop); },
                                           [model](bool available) {
                                               if (!model) return;
                                               model->isPartnerUpgradeAvailable_ = available;
                                               emit model->isPartnerUpgradeAvailableChanged();
                                           },
                                           [](std::exception_ptr error) {
                                               if (!isExpectedFailure(error))
                                                   AlertGate::shared().presentError(error);
                                           });
}

}  // namespace tessel
