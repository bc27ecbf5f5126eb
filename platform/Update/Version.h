#pragma once
// Release versions as the feed and the application write them: dot-separated decimal numbers
// ("1", "2.4", "10.0.3"), compared number by number, a missing number counting as 0.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::update {

class ReleaseVersion {
public:
    // None for anything else: empty parts, signs, letters, spaces, more than 6 parts or a part
    // over 9 digits.
    static std::optional<ReleaseVersion> parse(std::string_view text);

    const std::vector<std::uint32_t>& parts() const { return parts_; }
    std::string text() const;

    std::strong_ordering operator<=>(const ReleaseVersion& other) const;
    bool operator==(const ReleaseVersion& other) const { return (*this <=> other) == 0; }

private:
    std::vector<std::uint32_t> parts_;
};

}  // namespace platform::update
