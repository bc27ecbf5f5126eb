/*
 * Nothing is cached here: each call asks the registered source again, and a stored id skips the
 * fetch.
 */
#include "RootItemId.h"

#include "DI/ServiceRegistry.h"
#include "Utils/RootItemIdSource.h"

namespace tessel {

void requireRootItemId(std::stop_token stop) {
    auto source = ServiceRegistry::shared().get<RootItemIdSourceKey>();
    if (!source->storedRootItemId()) source->fetchAndStoreRootItemId(std::move(stop));
}

}  // namespace tessel
