#pragma once
// What the host may do with an item (bit set), and how eagerly it keeps the contents on disk.

#include <cstdint>

namespace platform::fileprovider {

namespace ItemCapabilities {
inline constexpr std::uint64_t allowsReading = 1 << 0;
inline constexpr std::uint64_t allowsWriting = 1 << 1;
inline constexpr std::uint64_t allowsReparenting = 1 << 2;
inline constexpr std::uint64_t allowsRenaming = 1 << 3;
inline constexpr std::uint64_t allowsTrashing = 1 << 4;
inline constexpr std::uint64_t allowsDeleting = 1 << 5;
inline constexpr std::uint64_t allowsEvicting = 1 << 6;
inline constexpr std::uint64_t allowsExcludingFromSync = 1 << 7;
inline constexpr std::uint64_t allowsAddingSubItems = allowsWriting;
inline constexpr std::uint64_t allowsContentEnumerating = allowsReading;
}  // namespace ItemCapabilities

enum class ContentPolicy : int {
    inherited = 0,
    downloadLazily = 1,
    downloadLazilyAndEvictOnRemoteUpdate = 2,
    downloadEagerlyAndKeepDownloaded = 3,
};

}  // namespace platform::fileprovider
