#pragma once
// The set of item properties a creation or a modification carries, and the set the extension
// hands back as still pending. Bit values are the host's wire form; the host persists them.

#include <cstdint>

namespace platform::fileprovider {

class ItemFields {
public:
    using RawValue = std::uint64_t;

    static constexpr RawValue contents = 1 << 0;
    static constexpr RawValue filename = 1 << 1;
    static constexpr RawValue parentItemIdentifier = 1 << 2;
    static constexpr RawValue lastUsedDate = 1 << 3;
    static constexpr RawValue tagData = 1 << 4;
    static constexpr RawValue favoriteRank = 1 << 5;
    static constexpr RawValue creationDate = 1 << 6;
    static constexpr RawValue contentModificationDate = 1 << 7;
    static constexpr RawValue fileSystemFlags = 1 << 8;
    static constexpr RawValue extendedAttributes = 1 << 9;
    static constexpr RawValue typeAndCreator = 1 << 10;

    constexpr ItemFields() = default;
    constexpr ItemFields(RawValue raw) : raw_(raw) {}  // NOLINT: a bit value reads as its set

    constexpr RawValue rawValue() const { return raw_; }
    constexpr bool isEmpty() const { return raw_ == 0; }
    // Every bit of `fields` is in the set.
    constexpr bool contains(ItemFields fields) const { return (raw_ & fields.raw_) == fields.raw_; }
    // Some bit of `fields` is in the set.
    constexpr bool intersects(ItemFields fields) const { return (raw_ & fields.raw_) != 0; }
    constexpr void insert(ItemFields fields) { raw_ |= fields.raw_; }
    constexpr void remove(ItemFields fields) { raw_ &= ~fields.raw_; }

    friend constexpr ItemFields operator|(ItemFields a, ItemFields b) { return ItemFields(a.raw_ | b.raw_); }
    friend constexpr ItemFields operator&(ItemFields a, ItemFields b) { return ItemFields(a.raw_ & b.raw_); }
    // The fields of `a` that are not in `b`.
    friend constexpr ItemFields operator-(ItemFields a, ItemFields b) { return ItemFields(a.raw_ & ~b.raw_); }
    friend constexpr bool operator==(ItemFields a, ItemFields b) = default;

private:
    RawValue raw_ = 0;
};

}  // namespace platform::fileprovider
