#pragma once
// The File Provider identifier of a server id: the root container for the root folder of the
// stored root configuration, otherwise the id's decimal text. One rule for every record that names
// items; the opposite direction is tesselId().

#include <cstdint>
#include <optional>

#include "FileProvider/ItemIdentifier.h"

namespace tessel {

// `rootItemId` is the root folder's id of the stored configuration, absent when none is stored.
platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id,
                                                              std::optional<std::int64_t> rootItemId);

// The same rule, reading the stored configuration anew (it may have been dropped or replaced by
// another process since the last call). Never contacts the service.
platform::fileprovider::ItemIdentifier fileProviderIdentifier(std::int64_t id);

// Whether the id is the root folder's id of the stored configuration; false when none is stored.
bool isStoredRootItemId(std::int64_t id);

}  // namespace tessel
