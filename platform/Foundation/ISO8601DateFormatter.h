#pragma once
// ISO 8601 internet date-time text (2024-01-02T03:04:05Z): written in UTC without fractional
// seconds; read strictly: full date, "T", full time with colons, and a zone ("Z" or ±HH:MM).
// Anything else, including fractional seconds, a missing zone or an impossible date, is refused.

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Date.h"

namespace platform::foundation {

class ISO8601DateFormatter {
public:
    // The text of `date`, truncated to the second; absent for a date outside years 0000 to 9999
    // (or not a number), which has no text of this form.
    std::optional<std::string> string(Date date) const;
    // The date the text names; absent unless the text has exactly the form above.
    std::optional<Date> date(std::string_view text) const;
};

}  // namespace platform::foundation
