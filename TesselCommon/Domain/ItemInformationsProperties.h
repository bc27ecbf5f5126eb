#pragma once
// One property of the item information document. Unlike every other payload it has a decoder of
// its own: the name becomes "metadata_<name in lower case>", the value is taken as an integer, a
// text or a number in that order, and a size is shown as a byte count.

#include <optional>
#include <string>
#include <string_view>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct ItemInformationsProperties {
    enum class Type { NUMBER, STRING, DATE, SIZE, BOOLEAN };

    std::optional<std::string> key;    // from "name"
    std::optional<std::string> value;  // from "value"
    std::optional<Type> type;          // from "type"

    bool operator==(const ItemInformationsProperties&) const = default;
};

const char* toString(ItemInformationsProperties::Type type);
std::optional<ItemInformationsProperties::Type> typeFromString(std::string_view text);

// A byte count in 1024-based units, as the number part and the unit part ("2", "KB").
struct ByteCountText {
    std::string count;
    std::string unit;
};
ByteCountText binaryByteCount(std::int64_t bytes);

// The shortest text that reads back as the same double, in the plain form for moderate
// magnitudes ("3.5", "0.0001") and the exponent form otherwise ("1e+20", "1.5e-07").
std::string shortestText(double value);

namespace coding {

// A type text decodes only into one of the five types.
template <>
struct Codec<ItemInformationsProperties::Type> {
    static ItemInformationsProperties::Type decode(const Json& value, const CodingPath& path);
    static Json encode(ItemInformationsProperties::Type type) { return toString(type); }
};

template <>
struct Codec<ItemInformationsProperties> {
    static ItemInformationsProperties decode(const Json& value, const CodingPath& path);
};

}  // namespace coding
}  // namespace tessel
