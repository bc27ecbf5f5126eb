#pragma once
// ISO 8601 text of the dates that cross the REST API (2024-01-02T03:04:05Z), written and read
// through one process-wide formatter. Dates are compared by this text elsewhere, so it must be
// exactly the service's form: UTC, whole seconds, "Z".

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Date.h"

namespace tessel {

using platform::foundation::Date;

// Absent gives absent; otherwise the date's text, truncated to the second.
std::optional<std::string> stringFromDate(const std::optional<Date>& date);
// Absent gives absent; otherwise the date the text names, or absent when the text is not of the
// form above (fractional seconds and a missing zone are refused; ±HH:MM zones are read).
std::optional<Date> dateFromString(const std::optional<std::string>& text);
std::optional<Date> dateFromString(std::string_view text);
inline std::optional<Date> dateFromString(const std::string& text) {
    return dateFromString(std::string_view(text));
}
inline std::optional<Date> dateFromString(const char* text) {
    return dateFromString(std::string_view(text));
}

}  // namespace tessel
