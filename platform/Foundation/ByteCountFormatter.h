#pragma once
// Byte counts as the system shows file sizes: decimal units (1 KB = 1000 bytes), whole kilobytes,
// one decimal for megabytes, two beyond; trailing zero decimals dropped; "Zero KB" for nothing.

#include <cstdint>
#include <string>

namespace platform::foundation {

std::string fileByteCountString(std::uint64_t bytes);

// The same shape in binary multiples (1 KB = 1024 bytes), as storage quotas are shown.
std::string binaryByteCountString(std::uint64_t bytes);

}  // namespace platform::foundation
