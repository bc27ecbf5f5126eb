#pragma once
// A pair of content and metadata version numbers with its JSON shape.

#include <cstdint>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Version {
    std::int64_t content = 0;
    std::int64_t metadata = 0;

    static const Version zero;

    bool operator==(const Version&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("content", &Version::content),
            coding::required("metadata", &Version::metadata),
        };
    }
};

inline constexpr Version Version::zero{0, 0};

}  // namespace tessel
