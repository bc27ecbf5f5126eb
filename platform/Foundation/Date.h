#pragma once
// A point in time as the service's payloads count it: seconds, with a fractional part, on the
// system clock. JSON date fields count from the reference date 2001-01-01 00:00:00 UTC.

#include <chrono>

namespace platform::foundation {

using Seconds = std::chrono::duration<double>;
using Date = std::chrono::time_point<std::chrono::system_clock, Seconds>;

// 2001-01-01 00:00:00 UTC, in seconds after the Unix epoch.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;

inline Date now() {
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

inline Date dateFromUnixSeconds(double seconds) {
    return Date(Seconds(seconds));
}
inline double unixSeconds(Date date) {
    return date.time_since_epoch().count();
}

inline Date dateFromReferenceSeconds(double seconds) {
    return Date(Seconds(seconds + kReferenceDateUnixSeconds));
}
inline double referenceSeconds(Date date) {
    return unixSeconds(date) - kReferenceDateUnixSeconds;
}

}  // namespace platform::foundation
