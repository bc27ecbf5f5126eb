#pragma once
// Dates of tests written as local calendar times, the way the daily log files count days.

#include <ctime>

#include "Foundation/Date.h"

namespace tessel::testing {

inline platform::foundation::Date localDate(int year, int month, int day, int hour = 12, int minute = 0,
                                            int second = 0, int millis = 0) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    return platform::foundation::dateFromUnixSeconds(static_cast<double>(seconds) + millis / 1000.0);
}

}  // namespace tessel::testing
