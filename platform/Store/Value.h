#pragma once
// One attribute value as the store keeps it: absent, integer (also Booleans), real (also dates,
// in seconds since the Unix epoch), text or bytes.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "Foundation/Date.h"

namespace platform::store {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using ValueMap = std::map<std::string, Value>;

inline Value boolValue(bool b) {
    return std::int64_t{b ? 1 : 0};
}
inline Value dateValue(foundation::Date d) {
    return foundation::unixSeconds(d);
}

}  // namespace platform::store
