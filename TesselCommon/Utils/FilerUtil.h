#pragma once
// Page sizes of folder listings.

#include <cstdint>

namespace tessel {

struct FilerUtil {
    // Items per page: 1000 for large pages (the working set, the synchroniser), 200 otherwise.
    static constexpr std::int64_t itemByPage(bool large) { return large ? 1000 : 200; }
};

}  // namespace tessel
