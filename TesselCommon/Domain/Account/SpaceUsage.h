#pragma once
// The account's storage figures in bytes, as the service reports them in the disk quota; a figure
// the service leaves out is 0.

#include <cstdint>

namespace tessel {

struct SpaceUsage {
    std::int64_t binSpace = 0;   // the bin's content
    std::int64_t maxSpace = 0;   // the quota
    std::int64_t usedSpace = 0;  // in use, the bin included
    std::int64_t memberSpace = 0;

    bool operator==(const SpaceUsage&) const = default;
};

}  // namespace tessel
