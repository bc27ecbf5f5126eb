// The item record: its strict coding and the metadata and content versions that the local store
// and the system compare to notice changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "Domain/Item.h"
#include "NotRegularFiles.h"
#include "TemporaryFolder.h"
#include "Utils/SHA1.h"

namespace tessel {
namespace {

// Checks the item record from three sides: its JSON form, the two version values computed from its
// fields, and the comparison of an item with a file on disk. Items mostly start from one JSON text
// and have single fields changed, so a difference in the result can be traced to that field. The
// metadata version is a SHA-1 over chosen fields, and the content version falls back to it when
// the item has no usable sha1. The file comparison tests work in a folder of their own and also
// cover pipes, devices and links, where opening the wrong thing could block.
Item decodeItem(const std::string& json) {
    return coding::decodeData<Item>(json);
}

std::string hex(const Bytes& bytes) {
    return hexString(bytes);
}

// It has neither a sha1 nor a last version, so a test that needs one of them adds it itself.
const char* kTextFile =
    R"({"id": 42, "parentId": 7, "name": "a.txt", "modificationDate": "2024-01-02T03:04:05Z",
                            "size": 3, "mimeType": "text/plain", "isDir": false})";

TEST(ItemTest, MetadataVersionHashesTheFieldsInTheirFixedOrder) {
    struct Case {
        const char* name;
        const char* json;
        const char* digest;
    };
    // The digests are fixed values, so a change in the order, choice or form of the hashed fields
    // shows up here. The first two cases differ only in lastVersionId, which therefore has to
    // change the digest; the folder has no mimeType at all.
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
        // The version is the raw 20-byte digest, not its 40-digit hex text.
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

    // A missing type and an empty one must hash alike, so moving from one to the other does not
    // look like a metadata change.
    Item withoutType = item;
    withoutType.mimeType.reset();
    Item emptyType = item;
    emptyType.mimeType = "";
    EXPECT_EQ(withoutType.metadataVersion(), emptyType.metadataVersion());

    // An empty name feeds nothing: the two ids and the date meet directly.
    Item unnamed = item;
    unnamed.name = "";
    unnamed.mimeType.reset();
    // The expected digest is rebuilt by hand from what remains: 42, 7, the date, the size 3 and
    // the folder flag. The name and type add no bytes, not even a separator or a length.
    SHA1 expected;
    expected.update(std::int64_t{42}).update(std::int64_t{7}).update("2024-01-02T03:04:05Z");
    expected.update(std::int64_t{3}).update(false);
    EXPECT_EQ(unnamed.metadataVersion(), expected.digest());

    item.name = "b.txt";
    // A changed name must give another digest, which also shows that the equalities above do not
    // come from a constant result.
    EXPECT_NE(item.metadataVersion(), original);
}

TEST(ItemTest, ContentVersionIsTheSha1WhenValidElseTheMetadataVersion) {
    struct Case {
        const char* name;
        std::optional<std::string> sha1;
        bool usesSha1;
    };
    // The length of the decoded value is not checked: "YWJj" decodes to the three bytes of "abc"
    // and is still used as the version. A line break inside otherwise valid Base64 makes the whole
    // value unusable.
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
            // The content version holds the decoded bytes, not the Base64 text. The result may be
            // dereferenced because the cases in this branch hold valid Base64.
            EXPECT_EQ(item.contentVersion(), *coding::base64Decode(*c.sha1));
        } else {
            EXPECT_EQ(item.contentVersion(), item.metadataVersion());
        }
    }
}

TEST(ItemTest, DecodingIsStrictAndEncodingUsesTheServiceKeys) {
    // The unknown key is ignored, the null type becomes an absent field, and the date "d" passes
    // because it is kept as plain text. The JSON key sha1 fills sha1b64.
    const Item item = decodeItem(
        R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true, "modificationDate": "d",
            "sha1": "YWJj", "mimeType": null, "foldersCount": 1, "extra": [1, 2]})");
    EXPECT_EQ(item.itemId, 1);
    EXPECT_EQ(item.id(), 1);
    EXPECT_EQ(item.filename(), "n");
    EXPECT_EQ(item.sha1b64, "YWJj");
    EXPECT_FALSE(item.mimeType.has_value());

    const coding::Json encoded = coding::encode(item);
    // Neither "extra" nor the null mimeType comes back, so encoding does not reproduce the input
    // key for key.
    EXPECT_EQ(encoded, coding::Json::parse(R"({"id": 1, "parentId": 2, "name": "n", "size": 0, "isDir": true,
                                               "modificationDate": "d", "sha1": "YWJj", "foldersCount": 1})"));
    EXPECT_EQ(coding::decode<Item>(encoded), item);

    // In order: a missing date, a size given as text, a flag given as 1, the member name itemId in
    // place of the key id, and a wrong type under the optional sha1.
    for (
        const char* bad : {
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

class SameContentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs and neighbouring tests out of each
        // other's folder.
        folder_ = std::filesystem::temp_directory_path() /
                  ("same-contents-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path write(const std::string& name, const std::string& contents) {
        const auto path = folder_ / name;
        // The temporary stream closes at the end of the statement, so the contents are on disk
        // before the path is returned. Binary mode keeps the bytes, and so the size and digest, as
        // given.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    static Item fileItem(std::int64_t size, std::optional<std::string> sha1) {
        Item item = decodeItem(kTextFile);
        item.size = size;
        item.sha1b64 = std::move(sha1);
        return item;
    }

    std::filesystem::path folder_;
};

// SHA-1 of "abc", Base64.
const char* kAbcSha1 = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";

TEST_F(SameContentsTest, SameSizeAndDigestMatch) {
    const auto abc = write("abc", "abc");
    const auto abd = write("abd", "abd");
    const auto empty = write("empty", "");
    struct Case {
        const char* name;
        Item item;
        std::filesystem::path file;
        bool expected;
    };
    // Most cases break one condition at a time. The invalid sha1 is the right digest without its
    // final padding character, and the item of size -1 carries the digest of empty contents, so
    // only its size can refuse the empty file. A missing file gives false and no exception.
    const Case cases[] = {
        {"same contents", fileItem(3, kAbcSha1), abc, true},
        {"same size, other contents", fileItem(3, kAbcSha1), abd, false},
        {"other size", fileItem(4, kAbcSha1), abc, false},
        {"no sha1", fileItem(3, std::nullopt), abc, false},
        {"invalid sha1", fileItem(3, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0"), abc, false},
        {"negative size against an empty file", fileItem(-1, "2jmj7l5rSw0yVb/vlWAYkK/YBwk="), empty, false},
        {"missing file", fileItem(0, "2jmj7l5rSw0yVb/vlWAYkK/YBwk="), folder_ / "missing", false},
        {"empty file", fileItem(0, "2jmj7l5rSw0yVb/vlWAYkK/YBwk="), empty, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.item.sameContents(c.file), c.expected);
    }
}

TEST_F(SameContentsTest, FileOfAnotherSizeIsNeverRead) {
    // A named pipe without a writer has size 0 and blocks whoever opens it for reading, so
    // answering at once shows that the sizes were compared before any read.
    const auto pipe = folder_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The comparison runs on another thread so that a blocked open can be noticed here instead of
    // hanging the test.
    auto answer = std::async(std::launch::async, [&] { return fileItem(3, kAbcSha1).sameContents(pipe); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Without a writer, a reader blocked on the pipe would never return, and answer.get()
        // below would wait forever. The stream closes at the end of this block, before that call.
        std::ofstream release(pipe);  // let the blocked reader see the end of the pipe
        ADD_FAILURE() << "the file was opened although the sizes differ";
    }
    EXPECT_FALSE(answer.get());
}

TEST_F(SameContentsTest, OnlyARegularFileIsComparedNeverWaitingOnAPipeOrADevice) {
    // The lambda below holds a copy of this pointer, so the outside folder still exists if a
    // comparison outlives its round of the loop.
    auto outside = std::make_shared<testing::TemporaryFolder>();
    // The link's target holds the item's very contents: following it would answer "same".
    for (const auto& file : testing::notRegularFiles(folder_, outside->path() / "abc", "abc")) {
        SCOPED_TRACE(file.name);
        // A size the file seems to have (0 for a pipe and a device, 3 through the link), so the
        // comparison gets as far as reading.
        const Item item = file.name == "a link to a file outside"
                              ? fileItem(3, kAbcSha1)
                              : fileItem(0, "2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
        // The item and path are captured by value, because a comparison that does not return in
        // time could otherwise use variables of a finished round.
        auto same = testing::answeredWithin<bool>(
            [item, path = file.path, outside] { return item.sameContents(path); });
        // An empty result means that no answer came, so it has to stop the test before the value
        // is dereferenced.
        ASSERT_TRUE(same) << "the comparison did not return";
        EXPECT_FALSE(*same);
    }
}

}  // namespace
}  // namespace tessel
