/*
 * Maps three sharing values to their JSON keys through codingFields; all three are listed as
 * required, so the member defaults serve a Share made in code, not a missing key.
 */
#pragma once
// The partner's settings of sharing.

#include <cstdint>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Share {
    std::string importScheme;
    std::int64_t maxAccess = 0;
    std::int64_t nbVisibleItems = 0;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("importScheme", &Share::importScheme),
                          required("maxAccess", &Share::maxAccess),
                          required("nbVisibleItems", &Share::nbVisibleItems)};
    }
};

}  // namespace tessel
