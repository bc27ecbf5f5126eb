/*
 * Turns server ids into File Provider identifiers by comparing them with the root folder id, which
 * the shared service registry's source supplies anew for each lookup.
 */
#include "Domain/ItemIdentifiers.h"

#include <string>

#include "DI/ServiceRegistry.h"
#include "Utils/RootItemIdSource.h"

namespace tessel {

namespace {
std::optional<std::int64_t> storedRootItemId() {
    return ServiceRegistry::shared().get<RootItemIdSourceKey>()->storedRootItemId();
}
}  // namespace

platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id,
                                                              std::optional<std::int64_t> rootItemId) {
    // With root id 42, 42 gives the root container and 7 gives "7"; without a stored root, 42
    // gives "42".
    if (rootItemId && *rootItemId == id) return platform::fileprovider::kRootContainerItemIdentifier;
    return std::to_string(id);
}

platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id) {
    return fileProviderIdentifier(id, storedRootItemId());
}

bool isStoredRootItemId(std::int64_t id) {
    const auto root = storedRootItemId();
    return root && *root == id;
}

}  // namespace tessel
