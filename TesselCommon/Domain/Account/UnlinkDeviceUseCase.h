#pragma once
// Detaches this computer from the account: the device is banned on the service, the domain is
// removed keeping the downloaded files, the local bookkeeping, the token and the shared defaults
// are wiped. Each step that fails stops the sequence; nothing done is undone.

#include <memory>
#include <stop_token>

#include "DI/ServiceRegistry.h"
#include "Domain/Account/UnlinkDeviceDependencies.h"
#include "Managers/LoginItemsService.h"
#include "Service/FileProviderService.h"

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
    Injected<OperationHistoryDeletionKey> operationHistoryDeleteAll;
    Injected<UnsyncedItemDeletionKey> unsyncedItemDeleteAll;
    Injected<LocalItemDeletionKey> localItemDeleteAll;
    Injected<PersistentHistoryCleaningKey> persistentHistoryClean;
    Injected<TokenRevocationKey> tokenRevoke;
    Injected<DeviceBanRequestKey> banRequest;
};

}  // namespace tessel
