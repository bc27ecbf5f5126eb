#pragma once
// A pair of item id and parent id as the service's transformation route describes it, with the
// File Provider identifiers of both.

#include <cstdint>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

class ItemTransformation {
public:
    std::int64_t parentId = 0;
    std::int64_t itemId = 0;  // "id"

    platform::fileprovider::ItemIdentifier extensionId() const;
    platform::fileprovider::ItemIdentifier extensionParentId() const;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("id", &ItemTransformation::itemId),
            coding::required("parentId", &ItemTransformation::parentId),
        };
    }
};

}  // namespace tessel
