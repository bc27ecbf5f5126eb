#pragma once
// The two opaque versions an item carries: the host re-downloads contents when the content
// version changes and refreshes properties when the metadata version changes.

#include <cstddef>
#include <vector>

namespace platform::fileprovider {

struct ItemVersion {
    std::vector<std::byte> contentVersion;
    std::vector<std::byte> metadataVersion;
    bool operator==(const ItemVersion&) const = default;
};

}  // namespace platform::fileprovider
