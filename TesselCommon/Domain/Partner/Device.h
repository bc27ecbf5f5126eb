#pragma once
// The partner's device limit, carried with no range of our own.

#include <cstdint>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Device {
    std::int64_t maxCount = 0;

    static constexpr auto codingFields() {
        return std::tuple{coding::required("maxCount", &Device::maxCount)};
    }
};

}  // namespace tessel
