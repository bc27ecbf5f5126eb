#include "Domain/ItemIdentifiers.h"

#include <string>

namespace tessel {

platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id, std::optional<std::int64_t> rootItemId) {
    if (rootItemId && *rootItemId == id) return platform::fileprovider::kRootContainerItemIdentifier;
    return std::to_string(id);
}

platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id) {
    return fileProviderIdentifier(id, storedRootItemId());
}

std::optional<std::int64_t> storedRootItemId() { return std::nullopt; }  // FIXME: wire to the stored configuration

}  // namespace tessel
