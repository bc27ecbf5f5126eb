#pragma once
// The disk quota of the account, sizes in bytes.

#include <cstdint>
#include <optional>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct DiskQuota {
    std::optional<std::int64_t> binSpace;   // taken by the bin
    std::optional<std::int64_t> maxSpace;   // the quota
    std::optional<std::int64_t> usedSpace;  // taken, bin included
    std::optional<std::int64_t> memberSpace;

    bool operator==(const DiskQuota&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("binSpace", &DiskQuota::binSpace),
            coding::optional("maxSpace", &DiskQuota::maxSpace),
            coding::optional("usedSpace", &DiskQuota::usedSpace),
            coding::optional("memberSpace", &DiskQuota::memberSpace),
        };
    }
};

}  // namespace tessel
