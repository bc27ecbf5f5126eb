#pragma once
// The item information document: a name and a list of typed properties. Decoding only.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/ItemInformationsProperties.h"

namespace tessel {

struct ItemInformationsDecodable {
    std::optional<std::string> name;
    std::optional<std::vector<ItemInformationsProperties>> properties;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("name", &ItemInformationsDecodable::name),
            coding::optional("properties", &ItemInformationsDecodable::properties),
        };
    }
};

}  // namespace tessel
