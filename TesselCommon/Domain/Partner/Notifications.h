/*
 * Holds notification settings as nested plain records: Notifications contains Periods, and a
 * Period contains one Chronology and a list of Units. Each record pairs its JSON keys with its
 * members in codingFields, so a new field needs both a declaration and an entry there.
 */
#pragma once
// The partner's account notifications, each timed by a calendar period as the service's runtime
// describes it. The period's fields are carried as sent; none is derived from the others.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Duration.h"

namespace tessel {

struct Chronology {
    std::string calendarType;
    std::string id;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("calendarType", &Chronology::calendarType),
                          required("id", &Chronology::id)};
    }
};

struct Units {
    bool dateBased = false;
    // The one optional member among these records: a unit without a duration still decodes, so
    // test it before use.
    std::optional<Duration> duration;
    bool durationEstimated = false;
    bool timeBased = false;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("dateBased", &Units::dateBased),
                          coding::optional("duration", &Units::duration),
                          required("durationEstimated", &Units::durationEstimated),
                          required("timeBased", &Units::timeBased)};
    }
};

// The flags `negative` and `zero` stand beside the counts with no rule tying them together: a
// record can hold days 3 and zero true. Code that starts to use a period has to choose which to
// rely on.
struct Period {
    Chronology chronology;
    std::int64_t days = 0;
    std::int64_t months = 0;
    bool negative = false;
    std::vector<Units> units;
    std::int64_t years = 0;
    bool zero = false;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("chronology", &Period::chronology),
                          required("days", &Period::days),
                          required("months", &Period::months),
                          required("negative", &Period::negative),
                          required("units", &Period::units),
                          required("years", &Period::years),
                          required("zero", &Period::zero)};
    }
};

// Creation has a plain flag, expired and expiring accounts have lists that can hold several
// periods, and the mobile apps mail has exactly one. That last period is not optional, so leaving
// out its key fails the decoding rather than giving a period of zeros.
struct Notifications {
    bool accountCreated = false;
    std::vector<Period> accountExpired;
    std::vector<Period> accountExpiring;
    Period sendMobileAppsMailAfterCreation;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{
            required("accountCreated", &Notifications::accountCreated),
            required("accountExpired", &Notifications::accountExpired),
            required("accountExpiring", &Notifications::accountExpiring),
            required("sendMobileAppsMailAfterCreation", &Notifications::sendMobileAppsMailAfterCreation)};
    }
};

}  // namespace tessel
