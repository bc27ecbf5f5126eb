#pragma once
// Identifiers of File Provider items. The host names the domain's root, its working set and its
// trash by these fixed container identifiers; every other item by the identifier the extension
// gave it.

#include <string>

namespace platform::fileprovider {

using ItemIdentifier = std::string;

inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
inline constexpr const char* kWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline constexpr const char* kTrashContainerItemIdentifier = "NSFileProviderTrashContainerItemIdentifier";

}  // namespace platform::fileprovider
