/*
 * Checks the conversion between dates and ISO 8601 text in both directions. Writing gives UTC in
 * whole seconds with a Z; reading also accepts a numeric zone offset but otherwise only that exact
 * form. Both functions take an optional and pass emptiness through, so the output of one can go
 * straight into the other. The last test runs the round trip on several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Utils/ISO8601Date.h"

namespace tessel {
namespace {

using platform::foundation::dateFromUnixSeconds;
using platform::foundation::unixSeconds;

// 2024-01-02T03:04:05Z
constexpr double kSample = 1704164645.0;

// Fractions are dropped towards the past on both sides of the epoch: 0.999 seconds after the
// sample still writes :05, and -0.5 becomes second -1, which is 23:59:59 of the day before.
TEST(ISO8601DateTest, WritesUtcWholeSecondsWithZ) {
    struct Case {
        const char* name;
        double unix;
        const char* text;
    };
    const Case cases[] = {
        {"sample", kSample, "2024-01-02T03:04:05Z"},
        {"fraction is truncated, not rounded", kSample + 0.999, "2024-01-02T03:04:05Z"},
        {"epoch", 0, "1970-01-01T00:00:00Z"},
        {"before the epoch floors", -0.5, "1969-12-31T23:59:59Z"},
        {"leap day", 951782400, "2000-02-29T00:00:00Z"},
        {"reference date", 978307200, "2001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stringFromDate(dateFromUnixSeconds(c.unix)), std::optional<std::string>(c.text));
    }
    EXPECT_FALSE(stringFromDate(std::nullopt).has_value());
}

// The offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z, and 23:34:05-03:30 gains
// three and a half hours and lands on the next day.
TEST(ISO8601DateTest, ReadsZonesAndRoundTrips) {
    struct Case {
        const char* text;
        double unix;
    };
    const Case cases[] = {
        {"2024-01-02T03:04:05Z", kSample},      {"2024-01-02T05:04:05+02:00", kSample},
        {"2024-01-01T23:34:05-03:30", kSample}, {"2024-01-02T03:04:05+00:00", kSample},
        {"2000-02-29T00:00:00Z", 951782400},    {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto date = dateFromString(c.text);
        ASSERT_TRUE(date.has_value());
        // Exact comparison of doubles works here because whole seconds of this size are
        // represented exactly.
        EXPECT_EQ(unixSeconds(*date), c.unix);
        // Written back, every date reads as the same instant in the canonical form.
        auto text = stringFromDate(date);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(dateFromString(*text), date);
    }
}

// Besides the layout, the values are checked: 31 April and 29 February 2023 are well formed but do
// not exist, so they must be refused rather than rolled over into the next month.
TEST(ISO8601DateTest, RefusesAnythingButTheExactForm) {
    const char* rejected[] = {
        "2024-01-02T03:04:05.123Z",   // fractional seconds
        "2024-01-02T03:04:05",        // no zone
        "2024-01-02",                 // date only
        "2024-01-02 03:04:05Z",       // blank instead of T
        "2024-01-02T03:04:05+0200",   // zone without colon
        "2024-01-02T03:04:05+02",     // zone without minutes
        "2024-01-02T03:04:05ZZ",      // trailing text
        "2024-01-02T03:04:05Z ",      // trailing blank
        " 2024-01-02T03:04:05Z",      // leading blank
        "2024-1-02T03:04:05Z",        // short month
        "2024-13-02T03:04:05Z",       // month 13
        "2023-02-29T00:00:00Z",       // not a leap year
        "2024-04-31T00:00:00Z",       // April has 30 days
        "2024-01-02T24:00:00Z",       // hour 24
        "2024-01-02T03:60:00Z",       // minute 60
        "2024-01-02T03:04:60Z",       // second 60
        "2024-01-02T03:04:05+24:00",  // zone hour 24
        "+2024-01-02T03:04:05Z",      // signed year
        "２０２４-01-02T03:04:05Z",   // non-ASCII digits
        "",
    };
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(dateFromString(text).has_value());
    }
    // No text at all is a separate input from the empty string in the table, and gives no date
    // either.
    EXPECT_FALSE(dateFromString(std::optional<std::string>()).has_value());
}

// Thread t works on the 2000 seconds from kSample + t * 100000, so the ranges do not overlap and a
// value leaking in from another thread shows up as a mismatch.
TEST(ISO8601DateTest, ConcurrentCallersGetExactResults) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // t is copied because the loop variable changes while the threads run; the atomic counter
        // is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                double unix = kSample + t * 100000 + i;
                auto text = stringFromDate(dateFromUnixSeconds(unix));
                auto back = dateFromString(text);
                // An empty result from either conversion ends up as an empty back and is counted
                // as wrong. Counting keeps the assertion on the main thread.
                if (!back || unixSeconds(*back) != unix) ++wrong;
            }
        });
    }
    // Joining first makes the count final, and a std::thread destroyed while still joinable would
    // terminate the process.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tessel
