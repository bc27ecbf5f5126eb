#include "Domain/Account/UnlinkDeviceUseCase.h"

#include "Environments/AppEnvironment.h"
#include "Managers/UserDefaultsManager.h"

namespace tessel {

void UnlinkDeviceUseCase::operator()() {
    try {
        loginItemsService->disableLaunchAtStartup();
    } catch (...) {
        // Launch at login is a convenience; the unlink goes on without it.
    }
    performAPIRequest();
    fileProviderService->removeDomain();
    (*operationHistoryDeleteAll)();
    (*unsyncedItemDeleteAll)();
    // The item table goes too: it describes a replica that is no longer ours, and a later sign-in
    // (maybe of another account) must not take its rows for its own.
    (*localItemDeleteAll)();
    (*tokenRevoke)();
    auto& defaults = ServiceRegistry::shared().get<UserDefaultsManagerKey>()->userDefaults();
    defaults.removeAll();
    defaults.synchronize();
    (*persistentHistoryClean)();
}

void UnlinkDeviceUseCase::performAPIRequest() {
    (*banRequest)(ServiceRegistry::shared().get<AppEnvironmentKey>()->apiBaseURL() + "/account/device/ban");
}

}  // namespace tessel
