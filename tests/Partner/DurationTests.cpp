// The duration form of the partner document: [high, low] attoseconds, high × 2^64 + low, with an
// unsigned low half that may exceed the signed 64-bit range.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Duration.h"
#include "Domain/Partner/LongPolling.h"
#include "Domain/Partner/Notifications.h"
#include "PartnerFixture.h"
#include "PartnerTestSupport.h"

namespace tessel {
namespace {

using coding::Json;

// Checks how a signed count of attoseconds splits into two 64-bit halves and how those halves pass
// through the JSON codec. The first test settles the arithmetic, and later ones build on it by
// comparing decoded values with Duration::seconds. The coding tests then go from a bare duration
// to fields of small records and end inside a full partner document, where the reported path
// matters as well as the refusal. Tables run row by row under SCOPED_TRACE, so a failure names its
// row. The tests share constants but no mutable state and can run in any order.
constexpr __int128 kTwoTo64 = static_cast<__int128>(1) << 64;
// Widened to 128 bits so that the products below do not overflow: 30 seconds is 3 × 10^19
// attoseconds, while a signed 64-bit integer ends near 9.22 × 10^18.
constexpr __int128 kAtto = Duration::kAttosecondsPerSecond;

Duration decodeDuration(const char* text) {
    return coding::decodeData<Duration>(text);
}

// The low half is the count modulo 2^64 and the high half is the quotient rounded down, so the low
// half is never negative. For 30 seconds, 30 × 10^18 − 1 × 2^64 leaves 11553255926290448384. For
// minus one second the high half becomes −1 and the low half is 2^64 − 10^18 =
// 17446744073709551616.
TEST(DurationTest, HalvesMakeOneSigned128BitCount) {
    struct Case {
        const char* name;
        __int128 attoseconds;
        std::int64_t high;
        std::uint64_t low;
    };
    const Case cases[] = {
        {"zero", 0, 0, 0},
        {"five seconds fit in the low half", 5 * kAtto, 0, 5'000'000'000'000'000'000u},
        {"thirty seconds carry into the high half", 30 * kAtto, 1, 11'553'255'926'290'448'384u},
        {"sixty seconds", 60 * kAtto, 3, 4'659'767'778'871'345'152u},
        {"minus one second borrows from the high half", -kAtto, -1, 17'446'744'073'709'551'616u},
        {"minus one attosecond", -1, -1, std::numeric_limits<std::uint64_t>::max()},
        {"largest count", std::numeric_limits<__int128>::max(), std::numeric_limits<std::int64_t>::max(),
         std::numeric_limits<std::uint64_t>::max()},
        {"smallest count", std::numeric_limits<__int128>::min(), std::numeric_limits<std::int64_t>::min(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto duration = Duration::fromAttoseconds(c.attoseconds);
        EXPECT_EQ(duration.high, c.high);
        EXPECT_EQ(duration.low, c.low);
        EXPECT_TRUE(duration.attoseconds() == c.attoseconds);
        // Rebuilds the count from the table's halves, independently of Duration. The unsigned low
        // half widens without a sign, and even the extreme rows stay in range: (2^63 − 1) × 2^64 +
        // 2^64 − 1 is exactly 2^127 − 1.
        EXPECT_TRUE(duration.attoseconds() == static_cast<__int128>(c.high) * kTwoTo64 + c.low);
    }
    // The whole-second factory has to split its count the same way, because the coding tests use
    // it for their expected values.
    EXPECT_EQ(Duration::seconds(30), Duration::fromAttoseconds(30 * kAtto));
    EXPECT_EQ(Duration::seconds(-1), Duration::fromAttoseconds(-kAtto));
}

TEST(DurationCodingTest, DecodesTheTwoElementForm) {
    struct Case {
        const char* name;
        const char* json;
        Duration expected;
    };
    // The row with low half 11553255926290448384 would fail if that half were read as a signed
    // number, since it lies above 2^63 − 1. The last two rows fix that reading stops after index
    // 1, so extra elements are neither counted nor type-checked.
    const Case cases[] = {
        {"five seconds", "[0, 5000000000000000000]", Duration::seconds(5)},
        {"a low half above the signed range", "[1, 11553255926290448384]", Duration::seconds(30)},
        {"the largest low half", "[0, 18446744073709551615]",
         Duration{0, std::numeric_limits<std::uint64_t>::max()}},
        {"minus one second", "[-1, 17446744073709551616]", Duration::seconds(-1)},
        {"the smallest high half", "[-9223372036854775808, 0]",
         Duration{std::numeric_limits<std::int64_t>::min(), 0}},
        {"a third element is not read", "[0, 5000000000000000000, 7]", Duration::seconds(5)},
        {"later elements of any type are not read", R"([0, 5, "x", null, {}])", Duration{0, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeDuration(c.json), c.expected);
    }
}

// The path tells the two kinds of refusal apart. A value that is no array is reported at the
// duration itself, with an empty path, while a bad or missing half is reported at its index. So
// [30] fails at [1]: its high half is accepted and the second element is missing. Range limits are
// exact: 2^64 is one past the unsigned low half, and 2^63 is one past the signed high half.
TEST(DurationCodingTest, RefusesEveryOtherForm) {
    struct Case {
        const char* name;
        const char* json;
        const char* path;  // where the failure is reported, inside the duration
    };
    const Case cases[] = {
        {"a number of seconds", "30", ""},
        {"a text", R"("30")", ""},
        {"an object", R"({"high": 0, "low": 5})", ""},
        {"null", "null", ""},
        {"an empty array", "[]", "[0]"},
        {"a one-element array", "[30]", "[1]"},
        {"a negative low half", "[0, -1]", "[1]"},
        {"a low half of 2^64", "[0, 18446744073709551616]", "[1]"},
        {"a high half of 2^63", "[9223372036854775808, 0]", "[0]"},
        {"a high half below -2^63", "[-1e19, 0]", "[0]"},
        {"a fractional high half", "[0.5, 0]", "[0]"},
        {"a fractional low half", "[0, 1.5]", "[1]"},
        {"a text high half", R"(["0", 5])", "[0]"},
        {"a null high half", "[null, 5]", "[0]"},
        {"a boolean low half", "[0, true]", "[1]"},
        {"a null low half", "[0, null]", "[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeDuration(c.json);
            // Reached only when decoding did not throw. The failure is non-fatal, so the remaining
            // rows still run; an exception of another type would pass the handler below and end
            // the test.
            ADD_FAILURE() << "decoded";
        } catch (const coding::DecodingError& error) {
            EXPECT_EQ(error.codingPath(), c.path);
        }
    }
}

TEST(DurationCodingTest, EncodesExactlyTwoElementsWithAnUnsignedLowHalf) {
    // These compare raw text, so they also fix the compact spelling without spaces and the low
    // half written as a positive number.
    EXPECT_EQ(coding::encodeData(Duration::seconds(30)), "[1,11553255926290448384]");
    EXPECT_EQ(coding::encodeData(Duration::seconds(-1)), "[-1,17446744073709551616]");
    EXPECT_EQ(coding::encodeData(decodeDuration("[0, 5, 9]")), "[0,5]");
    const Duration extremes[] = {
        Duration{std::numeric_limits<std::int64_t>::min(), 0},
        Duration{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()}};
    // The smallest and largest counts go out and back, which would expose a half that lost its
    // sign or precision on the way through text.
    for (const auto& duration : extremes) {
        EXPECT_EQ(coding::decodeData<Duration>(coding::encodeData(duration)), duration);
    }
}

TEST(DurationCodingTest, FieldsOfRecordsUseTheForm) {
    // The timeout shows a carry inside a record: 3 × 2^64 + 4659767778871345152 is 60 × 10^18
    // attoseconds, or 60 seconds.
    const auto polling = coding::decodeData<LongPolling>(
        R"({"retryAfter": [0, 1000000000000000000], "timeout": [3, 4659767778871345152]})");
    EXPECT_EQ(polling.retryAfter, Duration::seconds(1));
    EXPECT_EQ(polling.timeout, Duration::seconds(60));
    EXPECT_EQ(
        coding::encode(polling),
        Json::parse(R"({"retryAfter": [0, 1000000000000000000], "timeout": [3, 4659767778871345152]})"));

    // An optional duration: absent or null is no duration and is left out when encoding.
    for (const char* json :
         {R"({"dateBased": true, "durationEstimated": false, "timeBased": false})",
          R"({"dateBased": true, "duration": null, "durationEstimated": false, "timeBased": false})"}) {
        SCOPED_TRACE(json);
        const auto units = coding::decodeData<Units>(json);
        EXPECT_FALSE(units.duration.has_value());
        // Both inputs must give the same output, so a null read in does not come back as a null
        // written out.
        EXPECT_EQ(coding::encode(units),
                  Json::parse(R"({"dateBased": true, "durationEstimated": false, "timeBased": false})"));
    }
    // Optionality never turns a malformed duration into an absent one.
    EXPECT_THROW(coding::decodeData<Units>(
                     R"({"dateBased": true, "duration": 5, "durationEstimated": false, "timeBased": false})"),
                 coding::DecodingError);
}

// Each row breaks one duration of an otherwise complete document. The expected path joins the path
// of the field with the path inside the duration: a ttl of [30] lacks its second element and is
// reported at config.push.ttl[1], while a bare 30 is reported at the field. List positions,
// written /0 in the pointer, appear as [0] in the path.
TEST(DurationCodingTest, AMalformedDurationDeepInTheDocumentFailsIt) {
    const auto document = testing::fullPartnerDocument();
    const struct {
        const char* pointer;
        Json value;
        const char* path;
    } cases[] = {
        {"/config/authentication/tokenDuration", 60, "config.authentication.tokenDuration"},
        {"/config/longPolling/timeout", "60", "config.longPolling.timeout"},
        {"/config/push/ttl", Json::array({30}), "config.push.ttl[1]"},
        {"/config/security/attemptInterval", 30, "config.security.attemptInterval"},
        {"/config/notifications/accountExpired/0/units/0/duration", Json::parse("[0, -5]"),
         "config.notifications.accountExpired[0].units[0].duration[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        const auto failure = testing::decodingFailure(testing::patched(document, c.pointer, c.value));
        // Fatal on purpose of the next line: without a failure there is no path to read, and
        // dereferencing the empty optional would be undefined.
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->codingPath(), c.path);
    }
}

}  // namespace
}  // namespace tessel
