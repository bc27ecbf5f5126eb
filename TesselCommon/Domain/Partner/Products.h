#pragma once
// Provisioning figures of the partner's products. The service spells three of its keys
// "...Provisionning", with a double n; a single-n key is a different, undeclared key.

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Products {
    std::optional<std::int64_t> defaultProvisionning;
    std::optional<std::vector<std::int64_t>> monthlyProvisionning;
    std::optional<std::vector<std::int64_t>> unlimited;
    std::optional<std::vector<std::int64_t>> yearlyProvisionning;

    static constexpr auto codingFields() {
        using coding::optional;
        return std::tuple{optional("defaultProvisionning", &Products::defaultProvisionning),
                          optional("monthlyProvisionning", &Products::monthlyProvisionning),
                          optional("unlimited", &Products::unlimited),
                          optional("yearlyProvisionning", &Products::yearlyProvisionning)};
    }
};

}  // namespace tessel
