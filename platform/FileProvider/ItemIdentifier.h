#pragma once
// Identifiers of File Provider items. The host names the domain's root, its working set and its
// trash by these fixed container identifiers; every other item by the identifier the extension
// gave it, or, for an item created on this computer and not yet sent, by a temporary identifier
// of the host's own.

#include <string>

namespace platform::fileprovider {

using ItemIdentifier = std::string;

inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr const char* kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

// One of the three fixed containers (root, working set, trash).
inline bool isContainerIdentifier(const ItemIdentifier& identifier) {
    return identifier == kRootContainerItemIdentifier || identifier == kWorkingSetContainerItemIdentifier ||
           identifier == kTrashContainerItemIdentifier;
}

}  // namespace platform::fileprovider
