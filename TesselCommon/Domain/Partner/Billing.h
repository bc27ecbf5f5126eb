#pragma once
// The partner's billing kind: free text, kept as sent (we define no list of kinds).

#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Billing {
    std::string type;

    static constexpr auto codingFields() { return std::tuple{coding::required("type", &Billing::type)}; }
};

}  // namespace tessel
