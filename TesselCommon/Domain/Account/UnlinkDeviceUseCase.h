#pragma once
// Detaches this computer from the account: the device is banned on the service, the domain is
// removed keeping the downloaded files, the local bookkeeping, the token, the domains' secrets and
// the shared defaults are wiped. Each step that fails stops the sequence; nothing done is undone.
// A step an earlier attempt already completed (the device banned, the domain gone) counts as done,
// so running the unlink again after a failure finishes it.

#include <memory>

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Data/DAO/LocalItemDAO.h"
#include "Data/Repository/OperationHistoryRepository.h"
#include "Data/Repository/UnsyncedItemRepository.h"
#include "Managers/LoginItemsService.h"
#include "Service/FileProviderService.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"

namespace tessel {

class UnlinkDeviceUseCase {
public:
    using Value = UnlinkDeviceUseCase;
    static std::shared_ptr<UnlinkDeviceUseCase> liveValue() {
        return std::make_shared<UnlinkDeviceUseCase>();
    }

    virtual ~UnlinkDeviceUseCase() = default;
    virtual void operator()();

private:
    void performAPIRequest();

    Injected<FileProviderService> fileProviderService;
    Injected<LoginItemsService> loginItemsService;
    Injected<OperationHistoryRepositoryKey> operationHistoryRepository;
    Injected<UnsyncedItemRepositoryKey> unsyncedItemRepository;
    // The item table is reached through its data-access object: the menu-bar application, where
    // the unlink runs, keeps no item repository of its own.
    Injected<LocalItemDAOKey> localItemDAO;
    Injected<dao::PersistentHistoryObserverKey> persistentHistoryObserver;
    Injected<TokenManagerKey> tokenManager;
};

}  // namespace tessel
