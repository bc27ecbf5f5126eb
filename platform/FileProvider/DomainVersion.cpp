/*
 * Turns a domain version into a fixed 13-byte archive and back, refusing bytes with another length
 * or header.
 */
#include "FileProvider/DomainVersion.h"

#include <array>

namespace platform::fileprovider {

namespace {
// "FPDV", one format byte, then the generation as 8 bytes big-endian.
constexpr std::array<unsigned char, 5> kHeader = {'F', 'P', 'D', 'V', 1};
constexpr size_t kSize = kHeader.size() + 8;
}  // namespace

std::vector<std::byte> DomainVersion::archived() const {
    std::vector<std::byte> bytes;
    bytes.reserve(kSize);
    for (unsigned char c : kHeader) bytes.push_back(static_cast<std::byte>(c));
    // The highest byte goes first: generation 258 ends in 1, 2 after six zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::byte>((generation_ >> shift) & 0xFF));
    return bytes;
}

std::optional<DomainVersion> DomainVersion::unarchived(const std::vector<std::byte>& bytes) {
    // The exact length is checked first, so the indexing below stays in range.
    if (bytes.size() != kSize) return std::nullopt;
    for (size_t i = 0; i < kHeader.size(); ++i)
        if (std::to_integer<unsigned char>(bytes[i]) != kHeader[i]) return std::nullopt;
    std::uint64_t generation = 0;
    // Each step shifts the earlier bytes up by eight bits: 1 then 2 gives 1 * 256 + 2 = 258.
    for (size_t i = kHeader.size(); i < kSize; ++i)
        generation = (generation << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    return DomainVersion(generation);
}

}  // namespace platform::fileprovider
