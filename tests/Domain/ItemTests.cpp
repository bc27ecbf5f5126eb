// The item record: its strict coding and the metadata and content versions that the local store
// and the system compare to notice changes.

#include <gtest/gtest.h>

#include <string>

#include "Domain/Item.h"
#include "Utils/SHA1.h"

namespace tessel {
namespace {

Item decodeItem(const std::string& json) { return coding::decodeData<Item>(json); }

std::string hex(const Bytes& bytes) { return hexString(bytes); }

const char* kTextFile = R"({"id": 42, "parentId": 7, "name": "a.txt", "modificationDate": "2024-01-02T03:04:05Z",
                            "size": 3, "mimeType": "text/plain", "isDir": false})";

TEST(ItemTest, MetadataVersionHashesTheFieldsInTheirFixedOrder) {
    struct Case {
        const char* name;
        const char* json;
        const char* digest;
    };
    const Case cases[] = {
        {"file without last version", kTextFile, "60273e8dcc9e07f5dbc2361dca672fdcfa1936dd"},
        {"file with last version 5",
         R"({"id": 42, "parentId": 7, "name": "a.txt", "modificationDate": "2024-01-02T03:04:05Z", "size": 3,
             "mimeType": "text/plain", "isDir": false, "lastVersionId": 5})",
         "ff95cc540a6db29136f2e43a8457f44f4bf372a5"},
        {"folder", R"({"id": 9, "parentId": 1, "name": "Docs", "modificationDate": "2024-01-02T03:04:05Z",
                       "size": 0, "isDir": true})",
         "8748e2344868b82fd6fe903a73233f4987e2071e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Item item = decodeItem(c.json);
        EXPECT_EQ(hex(item.metadataVersion()), c.digest);
        EXPECT_EQ(item.metadataVersion().size(), 20u);
    }
}

TEST(ItemTest, EmptyTextsFeedNothingAndUnversionedFieldsDoNotCount) {
    Item item = decodeItem(kTextFile);
    const Bytes original = item.metadataVersion();

    item.foldersCount = 3;
    item.filesCount = 4;
    item.sha1b64 = "qvTGHdzF6KLavt4PO0gs2a6pQ00=";
    EXPECT_EQ(item.metadataVersion(), original) << "counts and sha1 are not part of the metadata";

    Item withoutType = item;
    withoutType.mimeType.reset();
    Item emptyType = item;
    emptyType.mimeType = "";
    EXPECT_EQ(withoutType.metadataVersion(), emptyType.metadataVersion());

    // An empty name feeds nothing: the two ids and the date meet directly.
    Item unnamed = item;
    unnamed.name = "";
    unnamed.mimeType.reset();
    SHA1 expected;
    expected.update(std::int64_t{42}).update(std::int64_t{7}).update("2024-01-02T03:04:05Z");
    expected.update(std::int64_t{3}).update(false);
    EXPECT_EQ(unnamed.metadataVersion(), expected.digest());

    item.name = "b.txt";
    EXPECT_NE(item.metadataVersion(), original);
}

TEST(ItemTest, ContentVersionIsTheSha1WhenValidElseTheMetadataVersion) {
    struct Case {
        const char* name;
        std::optional<std::string> sha1;
        bool usesSha1;
    };
    const Case cases[] = {
        {"valid Base64 of 20 bytes", "qvTGHdzF6KLavt4PO0gs2a6pQ00=", true},
        {"valid Base64 of another length", "YWJj", true},
        {"absent", std::nullopt, false},
        {"not Base64", "not base64!", false},
        {"Base64 with a line break", "qvTGHdzF6KLavt4P\nO0gs2a6pQ00=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Item item = decodeItem(kTextFile);
        item.sha1b64 = c.sha1;
        EXPECT_EQ(item.sha1().has_value(), c.usesSha1);
        if (c.usesSha1) {
            EXPECT_EQ(item.contentVersion(), *coding::base64Decode(*c.sha1));
        } else {
            EXPECT_EQ(item.contentVersion(), item.metadataVersion());
        }
    }
}

TEST(ItemTest, DecodingIsStrictAndEncodingUsesTheServiceKeys) {
    const Item item = decodeItem(
        R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true, "modificationDate": "d",
            "sha1": "YWJj", "mimeType": null, "foldersCount": 1, "extra": [1, 2]})");
    EXPECT_EQ(item.itemId, 1);
    EXPECT_EQ(item.id(), 1);
    EXPECT_EQ(item.filename(), "n");
    EXPECT_EQ(item.sha1b64, "YWJj");
    EXPECT_FALSE(item.mimeType.has_value());

    const coding::Json encoded = coding::encode(item);
    EXPECT_EQ(encoded, coding::Json::parse(R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true,
                                               "modificationDate": "d", "sha1": "YWJj", "foldersCount": 1})"));
    EXPECT_EQ(coding::decode<Item>(encoded), item);

    for (const char* bad : {
             R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true})",
             R"({"id": 1, "parentId": 2, "name": "n", "size": "0", "isDir": true, "modificationDate": "d"})",
             R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": 1, "modificationDate": "d"})",
             R"({"itemId": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true, "modificationDate": "d"})",
             R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true, "modificationDate": "d", "sha1": 5})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decodeItem(bad), coding::DecodingError);
    }
}

}  // namespace
}  // namespace tessel
