#include "Managers/DockIconVisibility.h"

namespace tessel {

using platform::application::ActivationPolicy;

void DockIconVisibility::showSettings(bool visible) {
    application->async([this, visible] {
        settings = visible;
        applyPolicy();
    });
}

void DockIconVisibility::showTransferCenter(bool visible) {
    application->async([this, visible] {
        transferCenter = visible;
        applyPolicy();
    });
}

void DockIconVisibility::showOnboarding(bool visible) {
    application->async([this, visible] {
        onboarding = visible;
        applyPolicy();
    });
}

void DockIconVisibility::refresh() {
    application->async([this] { applyPolicy(); });
}

void DockIconVisibility::applyPolicy() {
    bool visible = settings || transferCenter || onboarding;
    auto app = application.get();
    app->setActivationPolicy(visible ? ActivationPolicy::regular : ActivationPolicy::accessory);
    // Closing the last window neither hides nor deactivates anything: the accessory policy alone
    // takes the application out of the task bar.
    if (visible) app->activate();
}

}  // namespace tessel
