#pragma once
// The File Provider identifier of a server id: the root container for the root folder named by
// the stored root configuration, otherwise the id's decimal text. One rule for every record that
// names items.

#include <cstdint>
#include <optional>

#include "FileProvider/ItemIdentifier.h"

namespace tessel {

// `rootItemId` is the root folder's id of the stored configuration, absent when none is stored.
platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id, std::optional<std::int64_t> rootItemId);

// The same rule, reading the stored configuration anew.
platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id);

// The root folder's id of the stored configuration, absent when none is stored or it does not decode.
std::optional<std::int64_t> storedRootItemId();

}  // namespace tessel
