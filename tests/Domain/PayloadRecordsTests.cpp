// The small payload records: change-feed entries, request bodies, the search answer, the token
// response, versions and the item information document.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Domain/AccountModificationChange.h"
#include "Domain/ConflictVersion.h"
#include "Domain/CreateFolderBody.h"
#include "Domain/ItemInformationsDecodable.h"
#include "Domain/ItemTransformation.h"
#include "Domain/MoveItemBody.h"
#include "Domain/OAuthTokenDTO.h"
#include "Domain/SearchResult.h"
#include "Domain/Version.h"

namespace tessel {
namespace {

using coding::DecodingError;
using coding::Json;

// Checks the small records that travel to and from the service, mainly which keys they use and
// what they refuse. The tests decode a complete document, compare fields or the encoded form, then
// spoil one part and expect an error. A list decodes as a whole, so one bad entry fails the
// document that holds it. The property records are the exception to the strict rules: they turn
// names and values of several JSON types into display text, and drop some parts they cannot use
// where other records would throw.
TEST(AccountModificationChangeTest, FeedDecodesOnlyWhenEveryEntryIsComplete) {
    const auto feed = coding::decodeData<std::vector<AccountModificationChange>>(
        R"([{"id": 5, "changeId": 17, "recurse": false}])");
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].changeId, 17);
    EXPECT_EQ(feed[0].itemId, 5);
    EXPECT_FALSE(feed[0].recurse);
    EXPECT_EQ(feed[0].tesselId(), "5");
    EXPECT_EQ(coding::encode(feed[0]), Json::parse(R"({"id": 5, "changeId": 17, "recurse": false})"));

    // The second entry lacks recurse, and the first one is not returned on its own: a feed is
    // either complete or refused.
    EXPECT_THROW(coding::decodeData<std::vector<AccountModificationChange>>(
                     R"([{"id": 5, "changeId": 17, "recurse": false}, {"id": 6, "changeId": 18}])"),
                 DecodingError);
    EXPECT_THROW(coding::decodeData<std::vector<AccountModificationChange>>(
                     R"([{"id": 5, "changeId": 17, "recurse": 0}])"),
                 DecodingError);
}

TEST(AccountModificationChangeTest, EntriesOrderByChangeId) {
    std::vector<AccountModificationChange> entries(3);
    entries[0].changeId = 30;
    entries[1].changeId = 12;
    entries[2].changeId = 21;
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries[0].changeId, 12);
    EXPECT_EQ(entries[1].changeId, 21);
    EXPECT_EQ(entries[2].changeId, 30);
    AccountModificationChange same = entries[0];
    // Equal change ids must compare as not less in both directions, since std::sort needs a strict
    // ordering.
    EXPECT_FALSE(same < entries[0]);
    EXPECT_FALSE(entries[0] < same);
}

TEST(RequestBodiesTest, MoveBodyCarriesIdsAsTexts) {
    const MoveItemBody body{"34", {"12"}};
    EXPECT_EQ(coding::encodeData(body), R"({"destination":"34","items":["12"]})");
    EXPECT_EQ(coding::decodeData<MoveItemBody>(coding::encodeData(body)), body);
    EXPECT_THROW(coding::decodeData<MoveItemBody>(R"({"destination": 34, "items": [12]})"), DecodingError);
    // Here the destination is correct, so the refusal must come from the number inside the list;
    // the line above has both wrong.
    EXPECT_THROW(coding::decodeData<MoveItemBody>(R"({"destination": "34", "items": [12]})"), DecodingError);

    // The quotes in the name have to be escaped in the output. The expected value is a raw
    // literal, so its backslashes are really part of the text.
    EXPECT_EQ(coding::encodeData(CreateFolderBody{"New \"folder\""}), R"({"name":"New \"folder\""})");
    EXPECT_THROW(coding::decodeData<CreateFolderBody>("{}"), DecodingError);
}

TEST(SearchResultTest, EveryItemMustDecodeEvenAmongTheParents) {
    const auto empty = coding::decodeData<SearchResult>(R"({"truncated": true})");
    // A missing list stays absent and does not become an empty one, so a caller has to check it
    // before use.
    EXPECT_FALSE(empty.items.has_value());
    EXPECT_EQ(empty.truncated, true);

    const char* item =
        R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": false, "modificationDate": "d"})";
    const auto found = coding::decodeData<SearchResult>(std::string(R"({"items": [)") + item + "]}");
    ASSERT_TRUE(found.items.has_value());
    EXPECT_EQ(found.items->size(), 1u);

    // The items are valid here; the only defect is a parent that holds nothing but parentId, and
    // it fails the whole answer.
    EXPECT_THROW(coding::decodeData<SearchResult>(std::string(R"({"items": [)") + item +
                                                  R"(], "parents": [{"parentId": 1}]})"),
                 DecodingError);
}

TEST(OAuthTokenDTOTest, AllFiveSnakeCaseKeysAreRequired) {
    const Json good = Json::parse(R"({"token_type": "bearer", "scope": "all", "access_token": "a",
                                      "expires_in": 3600, "refresh_token": "r", "extra": 1})");
    const auto token = coding::decode<OAuthTokenDTO>(good);
    EXPECT_EQ(token.tokenType, "bearer");
    EXPECT_EQ(token.accessToken, "a");
    EXPECT_EQ(token.expiresIn, 3600);
    EXPECT_EQ(token.refreshToken, "r");
    EXPECT_FALSE(coding::encode(token).contains("extra"));

    for (const char* key : {"token_type", "scope", "access_token", "expires_in", "refresh_token"}) {
        SCOPED_TRACE(key);
        // Each round starts from a new copy, so exactly one key is missing, and then null, at a
        // time.
        Json doc = good;
        doc.erase(key);
        EXPECT_THROW(coding::decode<OAuthTokenDTO>(doc), DecodingError);
        doc[key] = nullptr;
        EXPECT_THROW(coding::decode<OAuthTokenDTO>(doc), DecodingError);
    }
    Json textLifetime = good;
    // The lifetime must be a number; digits inside a text are not converted.
    textLifetime["expires_in"] = "3600";
    EXPECT_THROW(coding::decode<OAuthTokenDTO>(textLifetime), DecodingError);
}

TEST(OAuthTokenDTOTest, DecodingErrorsNeverShowTheTokens) {
    // Both tokens are valid texts, so decoding fails on the lifetime. That value is marked as
    // well, so the message may quote neither the value that failed nor its neighbours.
    Json doc = Json::parse(R"({"token_type": "bearer", "scope": "all", "access_token": "SECRET-ACCESS",
                                "expires_in": "SECRET-LIFETIME", "refresh_token": "SECRET-REFRESH"})");
    try {
        coding::decode<OAuthTokenDTO>(doc);
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
}

TEST(VersionTest, ZeroAndEquality) {
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(Version::zero, (Version{0, 0}));
    EXPECT_NE(Version::zero, (Version{0, 1}));
    EXPECT_NE(Version::zero, (Version{1, 0}));
    // The two numbers differ so that swapped content and metadata would be noticed.
    EXPECT_EQ(coding::decodeData<Version>(R"({"content": 3, "metadata": 4})"), (Version{3, 4}));

    // The creation date is a number of seconds counted from the start of 2001, so 86400 is one day
    // after it. A date written as text is refused below.
    const auto conflict = coding::decodeData<ConflictVersion>(
        R"({"conflict": true, "originatorName": "mac", "creationDate": 86400, "contentVersion": 2, "baseVersion": 1})");
    EXPECT_DOUBLE_EQ(platform::foundation::unixSeconds(conflict.creationDate), 978307200.0 + 86400.0);
    EXPECT_EQ(coding::decodeData<ConflictVersion>(coding::encodeData(conflict)), conflict);
    EXPECT_THROW(coding::decodeData<ConflictVersion>(
                     R"({"conflict": true, "originatorName": "mac", "creationDate": "2024-01-01T00:00:00Z",
                         "contentVersion": 2, "baseVersion": 1})"),
                 DecodingError);
}

TEST(ItemTransformationTest, CodedUnderIdAndParentId) {
    const auto transformation = coding::decodeData<ItemTransformation>(R"({"id": 3, "parentId": 4})");
    EXPECT_EQ(transformation.itemId, 3);
    EXPECT_EQ(transformation.parentId, 4);
    EXPECT_EQ(coding::encodeData(transformation), R"({"id":3,"parentId":4})");
    // The member is called itemId but the key is id, so the member's name does not work as a key.
    EXPECT_THROW(coding::decodeData<ItemTransformation>(R"({"itemId": 3, "parentId": 4})"), DecodingError);
}

TEST(ItemInformationsTest, PropertiesFollowTheirOwnRules) {
    using Type = ItemInformationsProperties::Type;
    struct Case {
        const char* name;
        const char* json;
        std::optional<std::string> key, value;
        std::optional<Type> type;
    };
    // Keys are "metadata_" plus the name in lower case, also beyond ASCII. Sizes count in steps of
    // 1024: 1572864 / 1048576 gives 1.5 MB, and 1047552 is exactly 1,023 KB. 1048575 is one byte
    // short of a megabyte and would round to 1,024 KB, so it moves up to 1 MB. A size that was
    // formatted loses its type, while one given as text keeps both text and type.
    const Case cases[] = {
        {"text property", R"({"name": "Author", "value": "Ann", "type": "STRING"})", "metadata_author", "Ann",
         Type::STRING},
        {"size as byte count", R"({"name": "Size", "value": 2048, "type": "SIZE"})", "metadata_size", "2 KB",
         std::nullopt},
        {"size in megabytes", R"({"value": 1572864, "type": "SIZE"})", std::nullopt, "1.5 MB", std::nullopt},
        {"small size", R"({"value": 500, "type": "SIZE"})", std::nullopt, "500 bytes", std::nullopt},
        {"one byte", R"({"value": 1, "type": "SIZE"})", std::nullopt, "1 byte", std::nullopt},
        {"nothing", R"({"value": 0, "type": "SIZE"})", std::nullopt, "Zero KB", std::nullopt},
        {"rounds up into the next unit", R"({"value": 1048575, "type": "SIZE"})", std::nullopt, "1 MB",
         std::nullopt},
        {"grouped digits", R"({"value": 1047552, "type": "SIZE"})", std::nullopt, "1,023 KB", std::nullopt},
        {"size given as text", R"({"value": "big", "type": "SIZE"})", std::nullopt, "big", Type::SIZE},
        {"fractional number", R"({"value": 3.5, "type": "NUMBER"})", std::nullopt, "3.5", Type::NUMBER},
        {"integral number", R"({"value": 12, "type": "NUMBER"})", std::nullopt, "12", Type::NUMBER},
        {"tiny number", R"({"value": 0.0001, "type": "NUMBER"})", std::nullopt, "0.0001", Type::NUMBER},
        {"huge number", R"({"value": 1e20, "type": "NUMBER"})", std::nullopt, "1e+20", Type::NUMBER},
        {"boolean value is no value", R"({"value": true, "type": "BOOLEAN"})", std::nullopt, std::nullopt,
         Type::BOOLEAN},
        {"unknown type", R"({"name": "X", "value": "v", "type": "COLOR"})", "metadata_x", "v", std::nullopt},
        {"name that is no text", R"({"name": 5, "value": "v", "type": "DATE"})", std::nullopt, "v",
         Type::DATE},
        {"Unicode name lower-cased", "{\"name\": \"\xc3\x89T\xc3\x89\", \"type\": \"DATE\"}",
         "metadata_\xc3\xa9t\xc3\xa9", std::nullopt, Type::DATE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto property = coding::decodeData<ItemInformationsProperties>(c.json);
        EXPECT_EQ(property.key, c.key);
        // An absent value is compared too: a boolean must give no value at all, not "true" or "1".
        EXPECT_EQ(property.value, c.value);
        EXPECT_EQ(property.type, c.type);
    }
}

TEST(ItemInformationsTest, PropertyWithoutTypeFailsTheWholeDocument) {
    EXPECT_NO_THROW(coding::decodeData<ItemInformationsDecodable>(
        R"({"name": "doc", "properties": [{"name": "A", "value": "1", "type": "STRING"}]})"));
    // In order: a second property without a type, a type that is a number, a null type, and a
    // property that is no object. A type must be there and be text, though an unknown text only
    // leaves the property's type absent.
    for (const char* bad :
         {R"({"properties": [{"name": "A", "type": "STRING"}, {"name": "B", "value": "1"}]})",
          R"({"properties": [{"name": "A", "value": "1", "type": 3}]})",
          R"({"properties": [{"name": "A", "value": "1", "type": null}]})", R"({"properties": ["A"]})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(coding::decodeData<ItemInformationsDecodable>(bad), DecodingError);
    }
    // Decoded on its own, an unknown type name is an error; the tolerance for it belongs to the
    // property record and not to the type.
    EXPECT_THROW(coding::decodeData<ItemInformationsProperties::Type>(R"("COLOR")"), DecodingError);
    EXPECT_EQ(coding::decodeData<ItemInformationsProperties::Type>(R"("SIZE")"),
              ItemInformationsProperties::Type::SIZE);
}

}  // namespace
}  // namespace tessel
