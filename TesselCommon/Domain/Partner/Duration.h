#pragma once
// A signed span of time as the partner configuration carries it: a 128-bit count of attoseconds
// (10^-18 s), kept as its upper (signed) and lower (unsigned) 64-bit halves, so that
// attoseconds = high × 2^64 + low. On the wire it is the JSON array [high, low].

#include <cstdint>
#include <ostream>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

struct Duration {
    std::int64_t high = 0;
    std::uint64_t low = 0;

    static constexpr __int128 kAttosecondsPerSecond = 1'000'000'000'000'000'000;

    static constexpr Duration fromAttoseconds(__int128 count) {
        const auto bits = static_cast<unsigned __int128>(count);
        return {static_cast<std::int64_t>(bits >> 64), static_cast<std::uint64_t>(bits)};
    }
    static constexpr Duration seconds(std::int64_t count) {
        return fromAttoseconds(static_cast<__int128>(count) * kAttosecondsPerSecond);
    }

    constexpr __int128 attoseconds() const {
        return static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
    }

    friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// "[high, low]", the wire form, so a failing comparison shows what was decoded.
std::ostream& operator<<(std::ostream& out, const Duration& duration);

}  // namespace tessel

namespace tessel::coding {

// The array [high, low]. Only the first two elements are read: the peer may append more, which
// carry nothing for us. A low half must be a non-negative integer, and it may exceed the signed
// 64-bit range (30 s is [1, 11553255926290448384]). Seconds as a plain number, texts and objects
// are refused.
template <>
struct Codec<Duration> {
    static Duration decode(const Json& value, const CodingPath& path);
    static Json encode(const Duration& value);
};

}  // namespace tessel::coding
