/*
 * Parses dotted version text into a list of numbers, prints it back and orders two versions.
 * Parsing either accepts the whole text or gives none, so text() and the comparison can rely on
 * plain numbers.
 */
#include "Update/Version.h"

#include <algorithm>

namespace platform::update {

std::optional<ReleaseVersion> ReleaseVersion::parse(std::string_view text) {
    constexpr std::size_t kMaxParts = 6;
    // Nine digits give at most 999999999, which fits in 32 bits, so the sum below cannot overflow.
    constexpr std::size_t kMaxDigits = 9;
    ReleaseVersion version;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = text.find('.', start);
        std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty part covers empty text, "1..2" and a trailing dot as in "1.".
        if (part.empty() || part.size() > kMaxDigits) return std::nullopt;
        std::uint32_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
        }
        version.parts_.push_back(value);
        if (version.parts_.size() > kMaxParts) return std::nullopt;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return version;
}

// Prints the numbers, not the original text: "1.04" comes back as "1.4".
std::string ReleaseVersion::text() const {
    std::string out;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(parts_[i]);
    }
    return out;
}

std::strong_ordering ReleaseVersion::operator<=>(const ReleaseVersion& other) const {
    const std::size_t count = std::max(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < count; ++i) {
        // Padding with 0 makes "1.4" equal "1.4.0", and comparing numbers puts 1.10 above 1.9.
        std::uint32_t mine = i < parts_.size() ? parts_[i] : 0;
        std::uint32_t theirs = i < other.parts_.size() ? other.parts_[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return std::strong_ordering::equal;
}

}  // namespace platform::update
