/*
 * Converts between dates and date-time text by fixed character positions, keeping no state between
 * calls. Writing floors to the second, checks the range and formats the UTC fields; reading checks
 * the layout, then the field ranges, then the zone, and only then computes a time.
 */
#include "Foundation/ISO8601DateFormatter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace platform::foundation {

namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds: the range the text can express.
constexpr double kEarliest = -62167219200.0;
constexpr double kLatest = 253402300799.0;

// Reads exactly `count` ASCII digits, so a sign or a space fails. After a failure `value` may hold
// a partial number; use it only when the result is true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

bool isLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must be 1 to 12 because it indexes the array; date() tests the month first in its
// condition, and the short-circuit keeps a bad one from getting here.
int daysInMonth(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

}  // namespace

std::optional<std::string> ISO8601DateFormatter::string(Date date) const {
    // Rounds down rather than toward zero: -0.5 becomes -1, written as 1969-12-31T23:59:59Z, where
    // a plain cast would give 1970.
    double seconds = std::floor(unixSeconds(date));
    // The negated form also refuses NaN, for which both comparisons are false, before the cast to
    // an integer.
    if (!(seconds >= kEarliest && seconds <= kLatest)) return std::nullopt;
    auto whole = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (!gmtime_r(&whole, &fields)) return std::nullopt;
    // Room for any values of the fields (six ints of up to 11 characters), so the text is never cut;
    // the range check above keeps them to 20 characters in fact.
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
    return std::string(text);
}

std::optional<Date> ISO8601DateFormatter::date(std::string_view text) const {
    // yyyy-MM-ddTHH:mm:ss is 19 characters; the zone follows.
    int year, month, day, hour, minute, second;
    // Guarantees that the fixed positions read below exist and that at least one zone character
    // follows them.
    if (text.size() < 20) return std::nullopt;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
        !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;

    int offsetSeconds = 0;
    std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int zoneHours, zoneMinutes;
        if (!digits(zone, 1, 2, zoneHours) || !digits(zone, 4, 2, zoneMinutes) || zoneHours > 23 ||
            zoneMinutes > 59)
            return std::nullopt;
        offsetSeconds = (zoneHours * 3600 + zoneMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }

    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm takes the fields as UTC; mktime would apply the machine's own time zone.
    std::time_t utc = timegm(&fields);
    // The fields are local to the stated zone, so its offset is subtracted: 12:00:00+02:00 has an
    // offset of 7200 and names 10:00:00Z.
    return dateFromUnixSeconds(static_cast<double>(utc) - offsetSeconds);
}

}  // namespace platform::foundation
