// Records without fields: any value is accepted under their key, a required one must still be
// present, an optional one is absent for null, and encoding writes {}.

#include <gtest/gtest.h>

#include <string>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/Authentication.h"
#include "Domain/Partner/ConfigPartnerFile.h"
#include "Domain/Partner/Debug.h"
#include "PartnerFixture.h"
#include "PartnerTestSupport.h"

namespace tessel {
namespace {

using coding::Json;

// Feeds every kind of JSON value to the records that have no fields, and checks presence, absence
// and encoding separately. The tests start with single records, Activation for a required member
// and MaxSize and FileSystem for optional ones, then repeat the rules at each listed place of the
// full partner document. This list is shared and constant: it holds objects, arrays, texts,
// numbers, both booleans and null, so a new entry widens several tests at once.
const Json kAnyValues[] = {Json::object(),
                           Json::parse(R"({"pattern": ".*", "n": [1, 2]})"),
                           Json::parse(R"([{"name": "/"}, 3])"),
                           Json::array(),
                           "text",
                           "",
                           42,
                           -1.5,
                           true,
                           false,
                           nullptr};

// Builds an Activation whose other members are valid, so the outcome of a decode depends on
// appPattern alone.
Json activation(const Json& appPattern) {
    auto json = Json::parse(R"({"appRedirect": "r", "issuer": "i", "loginUrl": "l", "logoutUrl": "o",
                               "maxSkewvar": 1, "verificationKey": "k"})");
    json["appPattern"] = appPattern;
    return json;
}

// Null is the telling value here: the key is present, which is enough for a required empty record,
// although null fails a required member such as applicationName.
TEST(EmptyRecordTest, ARequiredOneAcceptsAnyValueEvenNull) {
    for (const auto& value : kAnyValues) {
        SCOPED_TRACE(value.dump());
        EXPECT_NO_THROW(coding::decode<Activation>(activation(value)));
    }
}

TEST(EmptyRecordTest, ARequiredOneMustBePresent) {
    auto json = activation(Json::object());
    // Erasing the key differs from setting it to null, which the previous test accepts. Only the
    // missing key may raise keyNotFound.
    json.erase("appPattern");
    try {
        coding::decode<Activation>(json);
        ADD_FAILURE() << "decoded without appPattern";
    } catch (const coding::DecodingError& error) {
        EXPECT_EQ(error.kind(), coding::DecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.codingPath(), "appPattern");
    }
}

TEST(EmptyRecordTest, AnOptionalOneIsAbsentOnlyForNullOrNoKey) {
    const auto absent = coding::decodeData<MaxSize>(R"({"free": 1, "full": 2})");
    EXPECT_FALSE(absent.typeConfigMap.has_value());
    for (const auto& value : kAnyValues) {
        SCOPED_TRACE(value.dump());
        // A braced list made up of pairs that start with a text becomes a JSON object, so this is
        // a MaxSize document with three keys.
        Json json = {{"free", 1}, {"full", 2}, {"typeConfigMap", value}};
        // Presence follows null alone, not truthiness: false and the empty array still give a
        // present record, and of the eleven values only null gives an absent one.
        EXPECT_EQ(coding::decode<MaxSize>(json).typeConfigMap.has_value(), !value.is_null());
    }
}

// What was read under an empty record is not kept. The array under fileStores and the text under
// userPrincipalLookupService both come back as {}, while ordinary members such as separator keep
// their values.
TEST(EmptyRecordTest, EncodesAsAnEmptyObjectWhateverItWasDecodedFrom) {
    const auto fileSystem = coding::decodeData<FileSystem>(
        R"({"fileStores": [{"name": "/dev/sda1"}, {"name": "tmpfs"}], "open": true, "readOnly": false,
            "rootDirectories": [], "separator": "/", "userPrincipalLookupService": "sun.nio.fs"})");
    EXPECT_EQ(coding::encode(fileSystem),
              Json::parse(R"({"fileStores": {}, "open": true, "readOnly": false, "rootDirectories": {},
                              "separator": "/", "userPrincipalLookupService": {}})"));

    // Absent optional ones are left out, not written as null or {}.
    const auto bare = coding::decodeData<FileSystem>(
        R"({"fileStores": null, "open": false, "readOnly": true, "separator": "\\",
            "userPrincipalLookupService": null})");
    // The same null input ends in two ways: the optional fileStores disappears, while the required
    // userPrincipalLookupService is written as {}.
    EXPECT_EQ(coding::encode(bare), Json::parse(R"({"open": false, "readOnly": true, "separator": "\\",
                                                    "userPrincipalLookupService": {}})"));
}

// Eight places times eleven values. Null passes at each of them for one of two reasons: a required
// record accepts it, and an optional one becomes absent.
TEST(EmptyRecordTest, EveryEmptyRecordOfTheDocumentTakesAnyValue) {
    const char* const pointers[] = {
        "/config/authentication/activation/appPattern",
        "/config/file/maxSize/typeConfigMap",
        "/config/debug/uploadPath/fileName",
        "/config/debug/uploadPath/fileSystem/fileStores",
        "/config/debug/uploadPath/fileSystem/rootDirectories",
        "/config/debug/uploadPath/fileSystem/userPrincipalLookupService",
        "/config/debug/parent",
        "/config/debug/root",
    };
    const auto document = testing::fullPartnerDocument();
    for (const char* pointer : pointers) {
        for (const auto& value : kAnyValues) {
            SCOPED_TRACE(std::string(pointer) + " = " + value.dump());
            EXPECT_FALSE(testing::decodingFailure(testing::patched(document, pointer, value)).has_value());
        }
    }
}

// The counterpart of the test above: the key is removed instead of given a value, and now required
// and optional records differ. Three of the listed places must fail the document and five must
// not.
TEST(EmptyRecordTest, OnlyTheRequiredOnesFailTheDocumentWhenMissing) {
    const struct {
        const char* pointer;
        bool required;
    } cases[] = {
        {"/config/authentication/activation/appPattern", true},
        {"/config/debug/uploadPath/fileName", true},
        {"/config/debug/uploadPath/fileSystem/userPrincipalLookupService", true},
        {"/config/file/maxSize/typeConfigMap", false},
        {"/config/debug/uploadPath/fileSystem/fileStores", false},
        {"/config/debug/uploadPath/fileSystem/rootDirectories", false},
        {"/config/debug/parent", false},
        {"/config/debug/root", false},
    };
    const auto document = testing::fullPartnerDocument();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer);
        // Passing nullopt removes the key, whereas a JSON null would leave it in place and let the
        // required records decode.
        const auto failure = testing::decodingFailure(testing::patched(document, c.pointer, std::nullopt));
        EXPECT_EQ(failure.has_value(), c.required);
    }
}

}  // namespace
}  // namespace tessel
