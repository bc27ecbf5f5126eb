#include "Domain/Account/UnlinkDeviceUseCase.h"

#include "Environments/AppEnvironment.h"
#include "Http/URLRequest.h"
#include "Managers/NetworkManager.h"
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
    operationHistoryRepository->deleteAll();
    unsyncedItemRepository->deleteAll();
    // The item table goes too: it describes a replica that is no longer ours, and a later sign-in
    // (maybe of another account) must not take its rows for its own.
    localItemDAO->deleteAll();
    tokenManager->revokeToken();
    auto& defaults = ServiceRegistry::shared().get<UserDefaultsManagerKey>()->userDefaults();
    defaults.removeAll();
    defaults.synchronize();
    persistentHistoryObserver->cleanHistory();
}

void UnlinkDeviceUseCase::performAPIRequest() {
    platform::http::URLRequest request(
        ServiceRegistry::shared().get<AppEnvironmentKey>()->apiBaseURL() + "/account/device/ban", "PUT");
    request.timeoutInterval = 60;
    NetworkManager::send(std::move(request));
}

}  // namespace tessel
