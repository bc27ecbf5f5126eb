#pragma once
// What the full-synchronisation row needs: the edition (for its title) and the domain service
// that asks the sync extension for a full synchronisation.

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Service/FileProviderService.h"

namespace tessel {

class ForcedSyncButtonModel {
public:
    Injected<AppEnvironmentKey> appEnvironment;
    Injected<FileProviderService> fileProviderService;
};

}  // namespace tessel
