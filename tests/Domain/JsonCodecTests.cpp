// The strict payload coding: every value type against every wrong JSON type, null and absence,
// under a required and under an optional key, plus the shapes shared by all records.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Domain/Coding/JsonCodec.h"

namespace tessel::coding {
namespace {

using platform::foundation::Date;

// Exercises the codec that maps JSON to records through the table each record returns from
// codingFields. A sample record pairs a required and an optional field for each value type, and
// one list of good and wrong values drives the tests of both halves. Those tests start from a
// document that is known to decode and change one key, so a failure belongs to that key. Later
// tests cover number ranges, dates, Base64, error paths and broken text, and the last one plugs a
// codec with its own rules into the same kind of table.
struct Inner {
    std::int64_t n = 0;
    static constexpr auto codingFields() { return std::tuple{required("n", &Inner::n)}; }
};

// One required and one optional field of every type the codec knows.
struct Sample {
    std::int64_t integer = 0;
    bool flag = false;
    std::string text;
    double real = 0;
    Date date{};
    Bytes data;
    Inner inner;
    std::vector<std::string> list;

    std::optional<std::int64_t> optInteger;
    std::optional<bool> optFlag;
    std::optional<std::string> optText;
    std::optional<double> optReal;
    std::optional<Date> optDate;
    std::optional<Bytes> optData;
    std::optional<Inner> optInner;
    std::optional<std::vector<std::string>> optList;

    // Each optional key must be "opt" followed by the required key with a capital first letter,
    // since optionalKey builds it that way. A new type needs a field and an entry in both halves
    // and a row in typeCases.
    static constexpr auto codingFields() {
        return std::tuple{
            required("integer", &Sample::integer),
            required("flag", &Sample::flag),
            required("text", &Sample::text),
            required("real", &Sample::real),
            required("date", &Sample::date),
            required("data", &Sample::data),
            required("inner", &Sample::inner),
            required("list", &Sample::list),
            optional("optInteger", &Sample::optInteger),
            optional("optFlag", &Sample::optFlag),
            optional("optText", &Sample::optText),
            optional("optReal", &Sample::optReal),
            optional("optDate", &Sample::optDate),
            optional("optData", &Sample::optData),
            optional("optInner", &Sample::optInner),
            optional("optList", &Sample::optList),
        };
    }
};

// Holds the required keys only, so the optional fields start out absent. The data text "AAE="
// stands for the two bytes 0 and 1.
Json validSample() {
    return Json::parse(R"({"integer": 1, "flag": true, "text": "t", "real": 1.5, "date": 0,
                           "data": "AAE=", "inner": {"n": 2}, "list": ["a"]})");
}

// Each value type with one valid value and the values of other JSON types it must refuse.
struct TypeCase {
    // This is the required key; the optional test derives its own key from it.
    const char* field;
    Json good;
    std::vector<Json> wrong;
};

// Nothing is converted between types: true is no integer and 1 is no flag, though a whole number
// such as 2 is a valid real. Some wrong values have the right JSON type and fail on their
// contents, such as 7.5 for an integer, "AAE" without its padding, or a list holding null.
std::vector<TypeCase> typeCases() {
    return {
        {"integer", 7, {true, "7", 7.5, Json::object(), Json::array({7})}},
        {"flag", false, {0, 1, "true", Json::object(), Json::array()}},
        {"text", "x", {1, true, Json::array({"x"}), Json::object()}},
        {"real", 2, {"2.0", false, Json::array()}},
        {"date", 12.5, {"2024-01-02T03:04:05Z", true, Json::object()}},
        {"data", "", {1, Json::array(), "AAE", "AA E=", "AAE=\n"}},
        {"inner", Json::object({{"n", 1}}), {1, "{}", Json::array(), Json::object({{"n", "1"}})}},
        {"list", Json::array(), {"a", Json::object(), Json::array({1}), Json::array({nullptr})}},
    };
}

std::string optionalKey(const char* field) {
    std::string key = std::string("opt") + field;
    // Index 3 is the first letter after "opt", so "integer" becomes "optinteger" and then
    // "optInteger". The cast to unsigned char is needed because toupper is undefined for negative
    // values other than EOF.
    key[3] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[3])));
    return key;
}

TEST(JsonCodecTest, RequiredFieldsRefuseWrongTypesNullAndAbsence) {
    for (const auto& c : typeCases()) {
        SCOPED_TRACE(c.field);
        Json doc = validSample();
        doc[c.field] = c.good;
        // This must pass first, or the refusals below could come from some other part of the
        // document.
        EXPECT_NO_THROW(decode<Sample>(doc));

        for (const auto& wrong : c.wrong) {
            SCOPED_TRACE(wrong.dump());
            doc[c.field] = wrong;
            EXPECT_THROW(decode<Sample>(doc), DecodingError);
        }

        // Null and absence are told apart: a key holding null reports valueNotFound, and a key
        // that is gone reports keyNotFound, both with the key as the path. The errors are caught
        // by hand because their contents are checked too.
        doc[c.field] = nullptr;
        try {
            decode<Sample>(doc);
            ADD_FAILURE() << "null accepted";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::valueNotFound);
            EXPECT_EQ(e.codingPath(), c.field);
        }

        doc.erase(c.field);
        try {
            decode<Sample>(doc);
            ADD_FAILURE() << "absence accepted";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::keyNotFound);
            EXPECT_EQ(e.codingPath(), c.field);
        }
    }
}

TEST(JsonCodecTest, OptionalFieldsTakeNullAndAbsenceButStillRefuseWrongTypes) {
    for (const auto& c : typeCases()) {
        const std::string key = optionalKey(c.field);
        SCOPED_TRACE(key);
        Json doc = validSample();
        doc[key] = c.good;
        // The field cannot be reached by a key held in a string, so its presence is read from the
        // encoded document. Good values such as false, empty data and an empty list must still be
        // written, as presence does not depend on the value.
        const Json encodedGood = encode(decode<Sample>(doc));
        EXPECT_TRUE(encodedGood.contains(key));

        for (const auto& wrong : c.wrong) {
            SCOPED_TRACE(wrong.dump());
            doc[key] = wrong;
            EXPECT_THROW(decode<Sample>(doc), DecodingError);
        }

        doc[key] = nullptr;
        const Json encodedNull = encode(decode<Sample>(doc));
        EXPECT_FALSE(encodedNull.contains(key)) << "an absent field is left out, never written as null";

        doc.erase(key);
        EXPECT_FALSE(encode(decode<Sample>(doc)).contains(key));
    }
}

TEST(JsonCodecTest, IntegersAreWholeNumbersInTheSigned64BitRange) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<std::int64_t> expected;
    };
    // Whole numbers may be written as 5.0 or 1e3, but the accepted range for such spellings ends
    // at 2^53, which is 9007199254740992. Above it doubles lie two apart, so 9007199254740995.0
    // would arrive as 9007199254740996, and such values are refused rather than guessed. Plain
    // integers keep the full 64-bit range and are refused, not wrapped, one step outside it.
    const Case cases[] = {
        {"zero", "0", 0},
        {"negative", "-5", -5},
        {"largest", "9223372036854775807", INT64_MAX},
        {"smallest", "-9223372036854775808", INT64_MIN},
        {"one past the largest", "9223372036854775808", std::nullopt},
        {"one below the smallest", "-9223372036854775809", std::nullopt},
        {"past the unsigned range", "18446744073709551616", std::nullopt},
        {"whole number written with a fraction", "5.0", 5},
        {"whole number written with an exponent", "1e3", 1000},
        {"negative zero", "-0.0", 0},
        {"largest exact whole double", "9007199254740992.0", 9007199254740992},
        {"whole double the parser may have rounded", "9007199254740994.0", std::nullopt},
        {"fraction", "5.5", std::nullopt},
        {"tiny fraction", "1e-300", std::nullopt},
        {"huge exponent", "1e400", std::nullopt},
        {"boolean", "true", std::nullopt},
        {"text", "\"5\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The number is spliced in as text so that the parser sees the exact spelling; a C++
        // literal would lose the difference between 5 and 5.0.
        const std::string doc = std::string(R"({"n": )") + c.json + "}";
        if (c.expected) {
            EXPECT_EQ(decodeData<Inner>(doc).n, *c.expected);
        } else {
            EXPECT_THROW(decodeData<Inner>(doc), DecodingError);
        }
    }
}

TEST(JsonCodecTest, UnsignedIntegersRefuseNegativeValues) {
    // This is 2^64 - 1, which no signed 64-bit integer can hold. The value stands alone as the
    // document, so decoding also works without a surrounding object.
    EXPECT_EQ(decodeData<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(decodeData<std::uint64_t>("0"), 0u);
    EXPECT_THROW(decodeData<std::uint64_t>("-1"), DecodingError);
    EXPECT_THROW(decodeData<std::uint64_t>("18446744073709551616"), DecodingError);
    EXPECT_THROW(decodeData<std::uint64_t>("1.5"), DecodingError);
}

TEST(JsonCodecTest, DatesCountSecondsFrom2001) {
    const Date date = decodeData<Date>("86400");
    // 978307200 is the Unix time of the start of 2001 in UTC, so 86400 means one day later,
    // 978393600.
    EXPECT_DOUBLE_EQ(platform::foundation::unixSeconds(date), 978307200.0 + 86400.0);
    // A date is written as a floating number, so a whole count of seconds gains ".0".
    EXPECT_EQ(encodeData(date), "86400.0");
    EXPECT_DOUBLE_EQ(platform::foundation::referenceSeconds(decodeData<Date>("-0.5")), -0.5);
}

TEST(JsonCodecTest, BytesAreStrictBase64) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> expected;
    };
    // "+/+/" uses the last two letters of the alphabet, values 62 and 63, and gives the bytes fb
    // ff bf. The refused cases include texts that lenient decoders accept, such as missing
    // padding, line breaks and the URL alphabet.
    const Case cases[] = {
        {"empty", "", std::string()},
        {"one byte", "YQ==", std::string("a")},
        {"two bytes", "YWI=", std::string("ab")},
        {"three bytes", "YWJj", std::string("abc")},
        {"all alphabet edges", "+/+/", std::string("\xfb\xff\xbf", 3)},
        {"missing padding", "YQ", std::nullopt},
        {"line break", "YWJj\nYWJj", std::nullopt},
        {"trailing line break", "YWJj\n", std::nullopt},
        {"blank", "YW Jj", std::nullopt},
        {"padding inside", "YQ==YWJj", std::nullopt},
        {"three padding characters", "Y===", std::nullopt},
        {"only padding", "====", std::nullopt},
        {"URL alphabet", "-_-_", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = base64Decode(c.text);
        // This must stop the test on a mismatch, because the lines below dereference both values.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value());
        if (!decoded) continue;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded->data()), decoded->size()), *c.expected);
        EXPECT_EQ(base64Encode(*c.expected), c.text) << "encoding gives the canonical form back";
    }
}

TEST(JsonCodecTest, UndeclaredKeysAreIgnoredAndLettersCaseMatters) {
    Json doc = validSample();
    doc["unknown"] = Json::object({{"deep", nullptr}});
    // The value has the wrong type for optText on purpose: if case were ignored, decoding would
    // throw instead of leaving the field absent.
    doc["OPTTEXT"] = 5;  // not the key "optText"
    const Sample sample = decode<Sample>(doc);
    EXPECT_FALSE(sample.optText.has_value());
    EXPECT_FALSE(encode(sample).contains("unknown"));
}

TEST(JsonCodecTest, ErrorsNameTheKeyPathAndAreCocoaCoderErrors) {
    Json doc = validSample();
    // The number is the third element, so the path ends in the zero-based index 2.
    doc["optList"] = Json::array({"a", "b", 3});
    try {
        decode<Sample>(doc);
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(e.codingPath(), "optList[2]");
        EXPECT_EQ(e.domain(), platform::foundation::kCocoaErrorDomain);
        EXPECT_EQ(e.code(), kCoderReadCorruptError);
        EXPECT_NE(std::string(e.what()).find("optList[2]"), std::string::npos);
    }

    doc = validSample();
    // The optional object is present, so its own required key must be there too. The path joins
    // both keys with a dot, and the missing key carries the value-not-found code.
    doc["optInner"] = Json::object();
    try {
        decode<Sample>(doc);
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.codingPath(), "optInner.n");
        EXPECT_EQ(e.code(), kCoderValueNotFoundError);
    }
}

TEST(JsonCodecTest, TextThatIsNotJsonIsCorruptedData) {
    // The texts are empty, cut off, end in a stray comma, break off inside a literal, hold a byte
    // that is not UTF-8, or go on after a complete object. Each must surface as a DecodingError
    // and not as an error of the parser's own.
    for (const char* text : {"", "{", "{\"n\": 1,}", "nul", "\"\xff\"", "{\"n\": 1} x"}) {
        SCOPED_TRACE(text);
        try {
            decodeData<Inner>(text);
            ADD_FAILURE();
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
        }
    }
}

TEST(JsonCodecTest, NonFiniteNumbersCannotBeEncoded) {
    // JSON has no spelling for these values, so encoding has to fail.
    EXPECT_THROW(encode(std::numeric_limits<double>::quiet_NaN()), EncodingError);
    EXPECT_THROW(encode(std::numeric_limits<double>::infinity()), EncodingError);
}

TEST(JsonCodecTest, RoundTripKeepsEveryPresentField) {
    Json doc = validSample();
    doc["optInteger"] = -3;
    doc["optFlag"] = false;
    // Empty text and the false above are present values and must survive, unlike null.
    doc["optText"] = "";
    doc["optReal"] = 0.25;
    doc["optDate"] = 1.5;
    doc["optData"] = "YWJj";
    doc["optInner"] = Json::object({{"n", 4}});
    doc["optList"] = Json::array({"x", "y"});
    const Json encoded = encode(decode<Sample>(doc));
    // Numbers compare by value: the date goes in as the integer 0 and comes back as a floating
    // zero.
    EXPECT_EQ(encoded, doc);
    EXPECT_EQ(encode(decodeData<Sample>((encodeData(decode<Sample>(doc))))), doc);
}

// A codec of its own, as records with special wire forms plug in: it takes null under a required
// key and any value at all.
struct Anything {
    // With this set, null under a required key goes to decode instead of being refused as a
    // missing value.
    static constexpr bool acceptsNull = true;
    static bool decode(const Json&, const CodingPath&) { return true; }
    // The value is ignored, so whatever was read is written back as an empty object.
    static Json encode(bool) { return Json::object(); }
};

struct WithCustom {
    bool any = false;
    std::optional<bool> maybe;
    static constexpr auto codingFields() {
        return std::tuple{required<Anything>("any", &WithCustom::any),
                          optional<Anything>("maybe", &WithCustom::maybe)};
    }
};

TEST(JsonCodecTest, CustomCodecsPlugIntoTheFieldTable) {
    EXPECT_TRUE(decodeData<WithCustom>((R"({"any": null})")).any);
    EXPECT_THROW(decodeData<WithCustom>(("{}")), DecodingError) << "a required key must still be there";
    // Under an optional key null still means absent, even for a codec that accepts null.
    EXPECT_FALSE(decodeData<WithCustom>((R"({"any": 1, "maybe": null})")).maybe.has_value());
    EXPECT_TRUE(decodeData<WithCustom>((R"({"any": 1, "maybe": "x"})")).maybe.has_value());
    EXPECT_EQ(encodeData(decodeData<WithCustom>((R"({"any": []})"))), R"({"any":{}})");
}

}  // namespace
}  // namespace tessel::coding
