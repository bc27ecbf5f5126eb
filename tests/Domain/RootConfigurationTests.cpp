// The root configuration: strict coding at every depth, a faithful round trip for the stored
// copy, and the size limit by file type.

#include <gtest/gtest.h>

#include <string>

#include "Domain/RootConfiguration.h"

namespace tessel {
namespace {

using coding::Json;

// Each test starts from one small valid JSON document, changes or adds keys, and looks at what
// decoding makes of it: an object, a DecodingError or, for the limits, the number getSizeLimit
// returns. minimalConfiguration builds a fresh document on every call, so a case can edit its own
// without affecting the next. withLimits puts a limits object on top and decodes the result, which
// leaves only the differing part in the size table. The tables run in loops under SCOPED_TRACE, so
// a failure names its case, and the EXPECT macros let the remaining cases run.
Json minimalConfiguration() {
    return Json::parse(R"({"rootItemId": 100, "userId": 7,
        "rootItem": {"id": 100, "parentId": 0, "name": "", "size": 0, "isDir": true,
                     "modificationDate": "2024-01-02T03:04:05Z"}})");
}

// `limits` becomes the whole fileSizeLimits object, and the minimal document has none of its own,
// so a default or a byType left out of the text is really absent when getSizeLimit is asked.
RootConfiguration withLimits(const char* limits) {
    Json doc = minimalConfiguration();
    doc["fileSizeLimits"] = Json::parse(limits);
    return coding::decode<RootConfiguration>(doc);
}

TEST(RootConfigurationTest, OnlyTheRootAndTheUserAreRequired) {
    const auto configuration = coding::decode<RootConfiguration>(minimalConfiguration());
    EXPECT_EQ(configuration.rootItemId, 100);
    EXPECT_EQ(configuration.userId, 7);
    EXPECT_FALSE(configuration.userMail.has_value());
    EXPECT_EQ(configuration.getSizeLimit("png"), 0);

    for (const char* key : {"rootItemId", "rootItem", "userId"}) {
        SCOPED_TRACE(key);
        Json doc = minimalConfiguration();
        doc.erase(key);
        EXPECT_THROW(coding::decode<RootConfiguration>(doc), coding::DecodingError);
        // The key was just erased, so this puts it back holding a JSON null: for a required key,
        // null must fail just as absence does, while the optional userMail may be null.
        doc[key] = nullptr;
        EXPECT_THROW(coding::decode<RootConfiguration>(doc), coding::DecodingError);
    }
}

TEST(RootConfigurationTest, ValuesAreCheckedAtEveryDepth) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        bool decodes;
    };
    // Every row changes one top-level key of a valid document, so a rejection can only come from
    // that value. Undeclared keys are ignored at both levels: `userID` holds text where userId
    // needs a number, and still decodes. One bad element rejects the whole document, as the 1
    // beside "png" does.
    const Case cases[] = {
        {"null mail is absent", "userMail", "null", true},
        {"useBin as text", "useBin", "\"true\"", false},
        {"userID is not userId", "userID", "\"x\"", true},
        {"item the item coding rejects", "rootItem", R"({"id": 100})", false},
        {"limit as text", "fileSizeLimits", R"({"defaultMaxFileSize": "5"})", false},
        {"undeclared key inside the limits", "fileSizeLimits", R"({"other": "x"})", true},
        {"extension that is no text", "fileSizeLimits", R"({"byType": [{"extensions": ["png", 1]}]})", false},
        {"byType that is no array", "fileSizeLimits", R"({"byType": {}})", false},
        {"integral price", "product", R"({"price": 5})", true},
        {"price as text", "product", R"({"price": "5"})", false},
        {"product that is no object", "product", "[]", false},
        {"fractional change id", "lastModificationId", "1.5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json doc = minimalConfiguration();
        // Assignment serves both kinds of row: rootItem is overwritten, the other keys are added.
        doc[c.key] = Json::parse(c.value);
        if (c.decodes) {
            EXPECT_NO_THROW(coding::decode<RootConfiguration>(doc));
        } else {
            EXPECT_THROW(coding::decode<RootConfiguration>(doc), coding::DecodingError);
        }
    }
}

TEST(RootConfigurationTest, EncodingAndDecodingAgainGivesAnEqualConfiguration) {
    Json doc = minimalConfiguration();
    doc["userName"] = "Ann";
    doc["userMail"] = "ann@example.com";
    doc["lastModificationId"] = 123;
    doc["useBin"] = false;
    doc["product"] = Json::parse(R"({"price": 9.99, "code": "P", "sizeInGb": 100})");
    // The second byType entry is empty, so an entry without any field has to come back as {} and
    // keep its place.
    doc["fileSizeLimits"] = Json::parse(
        R"({"defaultMaxFileSize": 500, "byType": [{"typeName": "video", "maxFileSize": 100, "extensions": ["mp4"]}, {}]})");
    doc["rootItem"]["sha1"] = "YWJj";
    const auto configuration = coding::decode<RootConfiguration>(doc);

    const std::string stored = coding::encodeData(configuration);
    // Searching the whole text works only while no key or value set above contains the letters
    // "null".
    EXPECT_EQ(stored.find("null"), std::string::npos) << "absent fields are left out: " << stored;
    EXPECT_EQ(coding::decodeData<RootConfiguration>(stored), configuration);
    // Comparing with the source document catches what object equality could miss: a field that the
    // decoder or the comparison ignores would be lost here.
    EXPECT_EQ(Json::parse(stored), doc);
}

TEST(RootConfigurationTest, SizeLimitByFileType) {
    const char* video = R"({"defaultMaxFileSize": 500,
        "byType": [{"typeName": "video", "maxFileSize": 100, "extensions": ["mp4", "mov"]}]})";
    struct Case {
        const char* name;
        const char* limits;
        const char* type;
        std::int64_t expected;
    };
    // The first entry listing the extension decides, even without a maximum: with png in an entry
    // lacking maxFileSize and again in one with 20, the answer is the default 500, or 0 without a
    // default. Only the argument is lower-cased, so "JPG" is looked up as "jpg" and misses an
    // entry spelled "JPG". In the canonical equivalence row the lower-cased argument and the entry
    // still differ in bytes, so a plain byte comparison would give 0 instead of 7.
    const Case cases[] = {
        {"only a default", R"({"defaultMaxFileSize": 500})", "pdf", 500},
        {"empty byType without default", R"({"byType": []})", "pdf", 0},
        {"empty limits", "{}", "png", 0},
        {"listed type", video, "mp4", 100},
        {"argument is lower-cased", video, "MP4", 100},
        {"mixed case argument", video, "Mov", 100},
        {"unlisted type takes the default", video, "pdf", 500},
        {"entries are not lower-cased",
         R"({"defaultMaxFileSize": 500, "byType": [{"maxFileSize": 1, "extensions": ["JPG"]}]})", "jpg", 500},
        {"capitals in the entry never match",
         R"({"defaultMaxFileSize": 500, "byType": [{"maxFileSize": 1, "extensions": ["JPG"]}]})", "JPG", 500},
        {"first entry wins",
         R"({"byType": [{"maxFileSize": 10, "extensions": ["png"]}, {"maxFileSize": 20, "extensions": ["png"]}]})",
         "png", 10},
        {"first entry without maximum gives the default",
         R"({"defaultMaxFileSize": 500, "byType": [{"extensions": ["png"]}, {"maxFileSize": 20, "extensions": ["png"]}]})",
         "png", 500},
        {"first entry without maximum and no default",
         R"({"byType": [{"extensions": ["png"]}, {"maxFileSize": 20, "extensions": ["png"]}]})", "png", 0},
        {"entry without extensions is skipped",
         R"({"defaultMaxFileSize": 500, "byType": [{"maxFileSize": 1}, {"maxFileSize": 2, "extensions": ["png"]}]})",
         "png", 2},
        {"empty extensions never match",
         R"({"defaultMaxFileSize": 500, "byType": [{"maxFileSize": 1, "extensions": []}]})", "png", 500},
        {"leading dot stays", R"({"byType": [{"maxFileSize": 1, "extensions": ["png"]}]})", ".png", 0},
        {"empty type matches only the empty text",
         R"({"byType": [{"maxFileSize": 1, "extensions": ["png"]}, {"maxFileSize": 2, "extensions": [""]}]})",
         "", 2},
        {"negative maximum passes through", R"({"byType": [{"maxFileSize": -1, "extensions": ["png"]}]})",
         "png", -1},
        {"canonically equivalent texts are equal",
         "{\"byType\": [{\"maxFileSize\": 7, \"extensions\": [\"e\xcc\x81t\xc3\xa9\"]}]}",
         "\xc3\x89T\xc3\x89", 7},
        {"full Unicode lower-case mapping",
         "{\"byType\": [{\"maxFileSize\": 8, \"extensions\": [\"\xcf\x83\xce\xb1\"]}]}", "\xce\xa3\xce\x91",
         8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withLimits(c.limits).getSizeLimit(c.type), c.expected);
    }
    // withLimits always sets the key, so the missing key needs its own check; the "{}" row covers
    // limits that are present but empty.
    EXPECT_EQ(coding::decode<RootConfiguration>(minimalConfiguration()).getSizeLimit("mp4"), 0)
        << "no limits at all";
}

}  // namespace
}  // namespace tessel
