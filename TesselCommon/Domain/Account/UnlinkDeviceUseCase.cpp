#include "Domain/Account/UnlinkDeviceUseCase.h"

#include "Environments/AppEnvironment.h"
#include "Http/URLRequest.h"
#include "Managers/NetworkManager.h"
#include "Managers/UserDefaultsManager.h"
#include "Utils/CommonError.h"

namespace tessel {

void UnlinkDeviceUseCase::operator()() {
    try {
        loginItemsService->disableLaunchAtStartup();
    } catch (...) {
        // Launch at login is a convenience; the unlink goes on without it.
    }
    try {
        performAPIRequest();
    } catch (const CommonError& error) {
        // Banned by an earlier attempt that failed at a later step: the ban holds, and this
        // attempt goes on to finish the rest.
        if (error != CommonError::banishedDevice) throw;
    }
    // A domain already gone counts as removed (FileProviderService).
    fileProviderService->removeDomain();
    operationHistoryRepository->deleteAll();
    unsyncedItemRepository->deleteAll();
    // The item table goes too: it describes a replica that is no longer ours, and a later sign-in
    // (maybe of another account) must not take its rows for its own.
    localItemDAO->deleteAll();
    tokenManager->revokeToken();
    auto userDefaultsManager = ServiceRegistry::shared().get<UserDefaultsManagerKey>();
    // The per-domain secrets live in the keychain, beside the suite: they go with it. The suite
    // is wiped only once they are gone, since it names the domains whose secrets to remove.
    userDefaultsManager->removeSecrets(
        {ServiceRegistry::shared().get<AppEnvironmentKey>()->fileProviderDomainIdentifier()});
    auto& defaults = userDefaultsManager->userDefaults();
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
