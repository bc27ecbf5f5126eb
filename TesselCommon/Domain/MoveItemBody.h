#pragma once
// The JSON body of the move request. The service takes the ids as decimal texts, not numbers.

#include <string>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct MoveItemBody {
    std::string destination;         // the target folder's id
    std::vector<std::string> items;  // the ids of the items to move

    bool operator==(const MoveItemBody&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("destination", &MoveItemBody::destination),
            coding::required("items", &MoveItemBody::items),
        };
    }
};

}  // namespace tessel
