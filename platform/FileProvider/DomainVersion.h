#pragma once
// The version of a File Provider domain: a counter that only moves forward. A domain's version is
// bumped when something that changes how the domain presents its items (a feature flag) changes.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::fileprovider {

class DomainVersion {
public:
    // The version of a newly created domain.
    DomainVersion() = default;

    // The version that follows this one.
    DomainVersion next() const { return DomainVersion(generation_ + 1); }

    // Its archived form, and back; bytes that are not an archived version give none.
    std::vector<std::byte> archived() const;
    static std::optional<DomainVersion> unarchived(const std::vector<std::byte>& bytes);

    auto operator<=>(const DomainVersion&) const = default;

private:
    explicit DomainVersion(std::uint64_t generation) : generation_(generation) {}
    std::uint64_t generation_ = 0;
};

}  // namespace platform::fileprovider
