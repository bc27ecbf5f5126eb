#pragma once
// Codes of general errors (domain kCocoaErrorDomain) that cross the File Provider boundary.

#include <cstdint>

namespace platform::foundation::cocoaerror {

// The user or the system cancelled the operation.
inline constexpr std::int64_t kUserCancelled = 3072;
// The operation is not supported.
inline constexpr std::int64_t kFeatureUnsupported = 3328;
// The catch-all the File Provider host accepts for any other failure; it carries the original
// error as its underlying error.
inline constexpr std::int64_t kXPCConnectionReplyInvalid = 4101;
// A file does not exist.
inline constexpr std::int64_t kFileNoSuchFile = 4;
inline constexpr std::int64_t kFileReadNoSuchFile = 260;

}  // namespace platform::foundation::cocoaerror
