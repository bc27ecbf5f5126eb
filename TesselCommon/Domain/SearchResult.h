#pragma once
// The answer of the item search. One malformed item, even among the parents that nobody reads,
// fails the whole answer.

#include <optional>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Item.h"

namespace tessel {

struct SearchResult {
    std::optional<std::vector<Item>> items;
    std::optional<std::vector<Item>> parents;
    std::optional<bool> truncated;

    bool operator==(const SearchResult&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("items", &SearchResult::items),
            coding::optional("parents", &SearchResult::parents),
            coding::optional("truncated", &SearchResult::truncated),
        };
    }
};

}  // namespace tessel
