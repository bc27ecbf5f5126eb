/*
 * Switches the login item through the service, then publishes what the service reports instead of
 * the value that was asked for.
 */
#include "Feature/Settings/LoginItemsViewModel.h"

namespace tessel {

LoginItemsViewModel::LoginItemsViewModel(QObject* parent) : QObject(parent) {}

void LoginItemsViewModel::setIsLoginItemEnabled(bool value) {
    isLoginItemEnabled_ = value;
    // Emitted even for an unchanged value: after a refused switch the box still shows the click
    // until this resets it.
    emit isLoginItemEnabledChanged(value);
}

void LoginItemsViewModel::toggle(bool enabled) {
    auto service = loginItemsService.get();
    try {
        if (enabled)
            service->enableLaunchAtStartup();
        else
            service->disableLaunchAtStartup();
    } catch (...) {
        setIsLoginItemEnabled(service->isEnabled());
        throw;
    }
    setIsLoginItemEnabled(service->isEnabled());
}

}  // namespace tessel
