#pragma once
// One entry of the service's change feed: which item changed, at which position of the feed. The
// sync extension keeps the change id of the entries as the anchor of its working set.

#include <cstdint>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

class AccountModificationChange {
public:
    std::int64_t changeId = 0;
    std::int64_t itemId = 0;  // "id"
    bool recurse = false;     // sent with every change; carried and printed, drives nothing

    // The File Provider identifier of the changed item (root container for the root folder).
    platform::fileprovider::ItemIdentifier extensionId() const;
    // The decimal id, with no root rule.
    std::string tesselId() const;
    // Whether the entry names the root folder of the stored configuration.
    bool isRoot() const;

    // A multi-line text for logs.
    std::string description() const;

    // Entries order by their position in the feed.
    friend bool operator<(const AccountModificationChange& a, const AccountModificationChange& b) {
        return a.changeId < b.changeId;
    }

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("id", &AccountModificationChange::itemId),
            coding::required("changeId", &AccountModificationChange::changeId),
            coding::required("recurse", &AccountModificationChange::recurse),
        };
    }
};

}  // namespace tessel
