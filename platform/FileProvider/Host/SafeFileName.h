#pragma once
// Whether a name the service gives an item can be written to disk as one file name. The service
// may hold names no Linux file can have ("/" inside, NUL) or that mean something else here (".",
// ".."), so every name is checked before it reaches a path.

#include <optional>
#include <string>

namespace platform::fileprovider {

// Longest file name, in bytes, the file systems we write to accept.
inline constexpr std::size_t kMaximumFileNameBytes = 255;

// Why `name` cannot be a file name on disk, or none when it can.
std::optional<std::string> unsafeFileNameReason(const std::string& name);

}  // namespace platform::fileprovider
