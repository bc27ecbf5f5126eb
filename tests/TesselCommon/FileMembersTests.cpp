/*
 * Checks helpers that digest files, read file attributes, format byte counts, encode text as UTF-8
 * and look up translations. Tests that need files create them in temporary folders through
 * writeFile. Failed reads must give an empty or zero result and print one line, which the tests
 * collect by pairing CaptureStdout with GetCapturedStdout. The strings table outlives a single
 * test, so the test that fills it also empties it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "Foundation/ByteCountFormatter.h"
#include "Foundation/Localization.h"
#include "NotRegularFiles.h"
#include "TemporaryFolder.h"
#include "Utils/SHA1.h"
#include "Utils/StringExtensions.h"
#include "Utils/URLExtensions.h"

namespace tessel {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The stream is a temporary, destroyed at the end of its statement, so the contents are flushed
// and the file closed before the path is returned. Opening truncates, so a path can be written
// again.
std::filesystem::path writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// Byte i holds i % 256, so the contents include every byte value, zeros among them, and are the
// same on each run.
std::string pattern(std::size_t size) {
    std::string contents(size, '\0');
    for (std::size_t i = 0; i < size; ++i) contents[i] = static_cast<char>(i % 256);
    return contents;
}

// The sizes surround the chunk limit of 262144 bytes: a file ending exactly there must not add
// data from a further read, and one byte more must be picked up by a second, short read.
TEST(FileDigestTest, DigestsMatchKnownValuesAcrossChunkBoundaries) {
    testing::TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string contents;
        const char* sha1;
    };
    const Case cases[] = {
        {"empty file", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"exactly one chunk", pattern(262144), "37ef77696fc255bf53b4cdd014b223676f2dc8bb"},
        {"one chunk and one byte", pattern(262144) + "x", "ff6b973502e51450e60e14027e956b0a555f7cce"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto digest = sha1(writeFile(folder.path() / "file", c.contents));
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(hexString(*digest), c.sha1);
    }
}

TEST(FileDigestTest, UnreadableFilesGiveNoDigestAndOneLine) {
    testing::TemporaryFolder folder;
    // Only one capture of stdout may be active, so each is collected before the next begins.
    CaptureStdout();
    EXPECT_FALSE(sha1(folder.path() / "missing").has_value());
    std::string missingOutput = GetCapturedStdout();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(missingOutput.rfind("Cannot open file: ", 0), 0u) << missingOutput;
    EXPECT_EQ(std::count(missingOutput.begin(), missingOutput.end(), '\n'), 1);

    // A folder is not a file to digest: refused at the open.
    CaptureStdout();
    EXPECT_FALSE(sha1(folder.path()).has_value());
    std::string folderOutput = GetCapturedStdout();
    EXPECT_EQ(folderOutput.rfind("Cannot open file: ", 0), 0u) << folderOutput;
    EXPECT_NE(folderOutput.find("not a regular file"), std::string::npos) << folderOutput;
}

TEST(FileDigestTest, OnlyRegularFilesAreReadNeverWaitingOnAPipeOrADevice) {
    auto folder = std::make_shared<testing::TemporaryFolder>();
    auto outside = std::make_shared<testing::TemporaryFolder>();
    for (const auto& file : testing::notRegularFiles(folder->path(), outside->path() / "secret", "abc")) {
        SCOPED_TRACE(file.name);
        // The lambda copies the path and shares ownership of both folders, so they exist for as
        // long as the lambda does, even if the wait is given up first.
        auto digest = testing::answeredWithin<bool>(
            [path = file.path, folder, outside] { return sha1(path).has_value(); });
        // The outer optional tells whether an answer came in time, the inner bool whether a digest
        // was produced.
        ASSERT_TRUE(digest) << "the read did not return";
        EXPECT_FALSE(*digest);
    }
}

TEST(FileAttributesTest, SizesDatesAndFailures) {
    testing::TemporaryFolder folder;
    auto file = writeFile(folder.path() / "five", "12345");
    EXPECT_EQ(fileSize(file), 5u);
    EXPECT_EQ(fileSizeString(file), "5 bytes");
    auto found = attributes(file);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->type, platform::foundation::FileType::regular);
    if (auto created = creationDate(file)) {  // only where the file system records birth times
        EXPECT_NEAR(platform::foundation::unixSeconds(*created),
                    platform::foundation::unixSeconds(platform::foundation::now()), 60);
    }

    // A folder answers its own entry's size.
    struct stat entry {};
    // The size of a folder entry depends on the file system, so the expected value is read here
    // instead of being written down. lstat does not follow a symbolic link.
    ASSERT_EQ(::lstat(folder.path().c_str(), &entry), 0);
    EXPECT_EQ(fileSize(folder.path()), static_cast<std::uint64_t>(entry.st_size));
    EXPECT_EQ(attributes(folder.path())->type, platform::foundation::FileType::directory);

    // Three calls read the missing file and each reports its own failure, hence three lines. The
    // size falls back to 0, which is formatted as "Zero KB".
    CaptureStdout();
    EXPECT_EQ(fileSize(folder.path() / "missing"), 0u);
    EXPECT_FALSE(creationDate(folder.path() / "missing").has_value());
    EXPECT_EQ(fileSizeString(folder.path() / "missing"), "Zero KB");
    std::string output = GetCapturedStdout();
    EXPECT_EQ(output.rfind("FileAttribute error: Error Domain=NSCocoaErrorDomain Code=260", 0), 0u) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3);  // one line per failed read
}

// Units step by 1000 and halves round up: 1499 gives 1 KB, 1500 gives 2 KB. Rounding can carry
// into the next unit, as 999500 would be 1000 KB and becomes 1 MB. Megabytes show up to one
// decimal and gigabytes up to two, without trailing zeros.
TEST(ByteCountTest, DecimalFileSizes) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    const Case cases[] = {
        {0, "Zero KB"},          {1, "1 byte"},       {999, "999 bytes"},  {1000, "1 KB"},
        {1499, "1 KB"},          {1500, "2 KB"},      {999499, "999 KB"},  {999500, "1 MB"},
        {1000000, "1 MB"},       {1250000, "1.3 MB"}, {999950000, "1 GB"}, {1234567890, "1.23 GB"},
        {2000000000000, "2 TB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(platform::foundation::fileByteCountString(c.bytes), c.text);
    }
}

// Each é takes two bytes in UTF-8, C3 A9, so the three letters give 2 + 1 + 2 = 5 bytes.
TEST(TextMembersTest, Utf8BytesAndLocalisationFallback) {
    auto bytes = utf8Data("été");
    ASSERT_EQ(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], std::byte{0xC3});
    EXPECT_EQ(bytes[1], std::byte{0xA9});

    EXPECT_EQ(localized("No translation for this key"), "No translation for this key");
    platform::foundation::setMainStringsTable({{"Quit", "Quitter"}});
    EXPECT_EQ(localized("Quit"), "Quitter");
    EXPECT_EQ(localized("Settings"), "Settings");
    // Emptied again so that later tests in the same process do not see the French entry.
    platform::foundation::setMainStringsTable({});
}

}  // namespace
}  // namespace tessel
