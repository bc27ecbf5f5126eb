/*
 * Runs ReplicaFolder against a real directory tree and checks that its operations stay inside the
 * replica and leave the user's files as they should be. The fixture puts the replica beside a
 * folder named outside, which holds a file that must survive; tests plant links, files or bad
 * paths, call the replica, then look at the disk through std::filesystem rather than through the
 * class under test. The others cover placing downloads, the modes of new files and folders, and
 * the names given to conflicted copies. A separate test covers the rule for file names.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FileProvider/Host/ReplicaFolder.h"
#include "FileProvider/Host/SafeFileName.h"
#include "Foundation/Error.h"
#include "HostTestSupport.h"
#include "TemporaryFolder.h"

namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using tessel::testing::TemporaryFolder;

// A file that cannot be opened reads as an empty string, without an error. Comparing with
// non-empty contents therefore also proves that the file is there.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SafeFileName, RefusesNamesThatAreNotOneFileName) {
    // The length is given for the name with a NUL in it, since a plain literal would end at the
    // NUL and become "a", which is allowed. The limit is tested from both sides: 256 bytes here,
    // 255 among the allowed names.
    const std::vector<std::string> refused = {"",          ".",
                                              "..",        "a/b",
                                              "/",         std::string("a\0b", 3),
                                              "tab\there", "new\nline",
                                              "del\x7f",   std::string(256, 'x')};
    for (const auto& name : refused) EXPECT_TRUE(fp::unsafeFileNameReason(name)) << name;
    const std::vector<std::string> allowed = {
        "a", "...", "Café été.txt", "a & b", " leading space", ".hidden", std::string(255, 'x'), "日本語"};
    for (const auto& name : allowed) EXPECT_FALSE(fp::unsafeFileNameReason(name)) << name;
}

class ReplicaFolderTest : public ::testing::Test {
protected:
    // Must stay the first member: root and outside are initialised from it, in the order of
    // declaration.
    TemporaryFolder folder;
    fs::path root = folder.path() / "replica";
    fs::path outside = folder.path() / "outside";
    // The replica's root is not made here. Constructing a ReplicaFolder makes it, so each test
    // does that before it puts anything under root.
    void SetUp() override {
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "keep";
    }
};

TEST_F(ReplicaFolderTest, NeverFollowsALinkInsideTheFolder) {
    fp::ReplicaFolder replica(root);
    fs::create_directory_symlink(outside, root / "link");
    fs::create_symlink(outside / "secret", root / "file-link");

    // Opening or making something through a link is an error, while the removals below pass
    // quietly: what they were asked to remove is, for the replica, already absent.
    EXPECT_THROW(replica.openDirectory("link"), platform::foundation::Error);
    EXPECT_THROW(replica.makeDirectory("link/new"), platform::foundation::Error);
    // What is under a link is not the folder's: removing it removes nothing, and fails nothing.
    EXPECT_NO_THROW(replica.removeFile("link/secret"));
    // True although the link stays, as the next line checks: the result says that no folder of the
    // replica is left at this path, not that something was deleted.
    EXPECT_TRUE(replica.removeEmptyDirectory("link"));
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    // The file does exist when the link is followed, so an empty status shows that it was not.
    EXPECT_FALSE(replica.status("link/secret"));
    EXPECT_THROW(replica.rename("link/secret", "stolen"), platform::foundation::Error);
    // The status is that of the link itself, as lstat gives it, so a caller can tell a link from a
    // file.
    EXPECT_TRUE(S_ISLNK(replica.status("file-link")->st_mode));
    replica.removeFile("file-link");  // the link goes, not what it points at

    EXPECT_FALSE(fs::exists(root / "stolen"));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(readFile(outside / "secret"), "keep");
    EXPECT_FALSE(fs::is_symlink(root / "file-link"));
}

// A folder of the state replaced here by a file, or by a link to a folder in or out of the
// replica: what the state has under it is not there, and removing it neither fails nor reaches
// anything; the file or the link in the folder's place is the user's and stays.
TEST_F(ReplicaFolderTest, WhatIsUnderAFileOrALinkInAFoldersPlaceIsNotThere) {
    fp::ReplicaFolder replica(root);
    fs::create_directories(root / "real");
    std::ofstream(root / "real" / "inside") << "inside";
    std::ofstream(root / "file") << "file";
    fs::create_directory_symlink(outside, root / "outward");
    fs::create_directory_symlink(root / "real", root / "inward");
    fs::create_symlink(root / "nowhere", root / "dangling");
    for (std::string place : {"file", "outward", "inward", "dangling"}) {
        SCOPED_TRACE(place);
        // If links were followed, outward/secret and inward/inside would reach real files; the
        // other pairs check that a missing target, a deeper path or a plain file in the way gives
        // the same answer and no error.
        for (std::string below : {"/secret", "/inside", "/deeper/inside"}) {
            EXPECT_FALSE(replica.status(place + below));
            EXPECT_FALSE(replica.identity(place + below));
            EXPECT_NO_THROW(replica.removeFile(place + below));
            EXPECT_TRUE(replica.removeEmptyDirectory(place + below));
        }
        EXPECT_TRUE(replica.removeEmptyDirectory(place));
        // symlink_status does not follow the link. A plain exists(path) would be false for
        // "dangling", whose target is missing, even with the link still in place.
        EXPECT_TRUE(fs::exists(fs::symlink_status(root / place)));
        EXPECT_THROW(replica.makeDirectory(place + "/new"), platform::foundation::Error);
    }
    EXPECT_EQ(readFile(outside / "secret"), "keep");
    EXPECT_EQ(readFile(root / "real" / "inside"), "inside");
    EXPECT_EQ(readFile(root / "file"), "file");
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

TEST_F(ReplicaFolderTest, RefusesPathsWithComponentsThatEscapeOrAreNotNames) {
    fp::ReplicaFolder replica(root);
    // Each path has a component that is empty, "." or "..": "/etc" begins with an empty one, "x/"
    // ends with one and "a//b" has one in the middle.
    for (std::string path : {"../outside/secret", "a/../../outside", "/etc", "a//b", ".", "x/"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(replica.status(path), platform::foundation::Error);
        EXPECT_THROW(replica.removeFile(path), platform::foundation::Error);
        EXPECT_THROW(replica.makeDirectory(path), platform::foundation::Error);
    }
    // Inside an open folder only one name is taken: a path, however harmless, is refused there.
    const auto rootFolder = replica.openDirectory("");
    std::ofstream(root / "fetch-1") << "new";
    for (std::string name : {"../outside/secret", "a/b", "..", "", "x/"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(fp::ReplicaFolder::statusIn(rootFolder.get(), name), platform::foundation::Error);
        // Replacing is allowed in this call, so the refusal must come from the name and not from
        // something already standing there.
        EXPECT_THROW(fp::ReplicaFolder::placeFileIn(rootFolder.get(), "fetch-1", rootFolder.get(), name,
                                                    std::nullopt, true),
                     platform::foundation::Error);
    }
    EXPECT_EQ(readFile(root / "fetch-1"), "new");
    EXPECT_EQ(readFile(outside / "secret"), "keep");
}

TEST_F(ReplicaFolderTest, PlacesADownloadWithItsTimeAndNeverReplacesUnlessAsked) {
    fp::ReplicaFolder replica(root);
    fs::create_directories(folder.path() / "tmp");
    // The unnamed stream is destroyed at the end of the statement, which writes the contents out
    // and closes the file before the next step uses it.
    std::ofstream(folder.path() / "tmp" / "fetch-1") << "new";
    std::ofstream(root / "taken") << "mine";
    int tmp = ::open((folder.path() / "tmp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(tmp, 0);

    // The refused call must also leave the download where it was: the same "fetch-1" is placed
    // successfully below.
    EXPECT_THROW(replica.placeFile(tmp, "fetch-1", "taken", std::nullopt, false),
                 platform::foundation::Error);
    EXPECT_EQ(readFile(root / "taken"), "mine");

    // Digits down to the last nanosecond, so that a time rounded to seconds or microseconds on its
    // way to the disk would fail the comparison.
    const std::int64_t when = 1'700'000'000'123'456'789LL;
    auto identity = replica.placeFile(tmp, "fetch-1", "placed", when, false);
    ::close(tmp);
    EXPECT_EQ(readFile(root / "placed"), "new");
    // The returned identity has to describe the file as it finally stands. One taken before the
    // time was set would differ from the status read here.
    EXPECT_EQ(identity, fp::FileIdentity::of(*replica.status("placed")));
    EXPECT_EQ(identity.modificationTimeNs, when);
    EXPECT_FALSE(fs::exists(folder.path() / "tmp" / "fetch-1"));
    EXPECT_EQ(replica.conflictName("", "taken"), "taken (conflicted copy)");
}

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The leading bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
        // (0x80 to 0xBF) or one from 0xF8 up matches no row and gives 0, which is refused.
        std::size_t length = byte < 0x80         ? 1
                             : (byte >> 5) == 6  ? 2
                             : (byte >> 4) == 14 ? 3
                             : (byte >> 3) == 30 ? 4
                                                 : 0;
        if (length == 0 || i + length > text.size()) return false;
        // Keeps the lead byte's payload: the mask is 0x1f for two bytes, 0x0f for three and 0x07
        // for four. For C3 A9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        std::uint32_t point = length == 1 ? byte : byte & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // Indexed by length, so entry 0 is only filler. C0 80 decodes to 0, below the 0x80 that
        // two bytes must reach, and is refused as an overlong form.
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::string times(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

TEST_F(ReplicaFolderTest, ConflictNamesOfLongNamesAreValidNamesCutBetweenCharacters) {
    fp::ReplicaFolder replica(root);
    const std::string copy = " (conflicted copy)";  // 18 bytes: 237 left for the name
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // 25 bytes
    const std::string flag = "\U0001F1EB\U0001F1F7";                                          // 8 bytes
    const std::string decomposed = "e\u0301";                                                 // 3 bytes
    struct Case {
        const char* name;
        std::string original;
        std::string expected;
    };
    // The room for the stem is 255 bytes less the suffix and the extension. With ".txt" that is
    // 255 - 18 - 4 = 233: 116 accented letters take 232 and one more would need 234. The family
    // emoji fits 9 times (225 bytes), the flag 28 times after "abc" (227). Where the extension
    // itself is too long, the stem stays and the extension gets the rest: 255 - 1 - 18 - 1 = 235
    // letters.
    const Case cases[] = {
        {"a short name", "report.pdf", "report" + copy + ".pdf"},
        {"a name that is only an extension", ".bashrc", ".bashrc" + copy},
        {"a 255-byte ASCII name without a dot", std::string(255, 'x'), std::string(237, 'x') + copy},
        {"a 255-byte name whose only dot leads", "." + std::string(254, 'x'),
         "." + std::string(236, 'x') + copy},
        {"a 251-byte extension is cut too, after the stem", "a." + std::string(250, 'e'),
         "a" + copy + "." + std::string(235, 'e')},
        {"a long extension with accents is cut between characters", "a." + times("\u00e9", 126),
         "a" + copy + "." + times("\u00e9", 117)},
        {"accents: never half a letter", times("\u00e9", 120) + ".txt", times("\u00e9", 116) + copy + ".txt"},
        {"a letter and its combining accent stay together", times(decomposed, 80) + ".txt",
         times(decomposed, 77) + copy + ".txt"},
        {"CJK", times("\u65e5", 80) + ".md", times("\u65e5", 78) + copy + ".md"},
        {"an emoji sequence stays whole", times(family, 10) + ".jpg", times(family, 9) + copy + ".jpg"},
        {"a flag stays whole", "abc" + times(flag, 30) + ".png", "abc" + times(flag, 28) + copy + ".png"},
        {"bytes that are no UTF-8 are kept as they are", std::string(240, '\xff') + ".bin",
         std::string(233, '\xff') + copy + ".bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = replica.conflictName("", c.original);
        EXPECT_EQ(name, c.expected);
        EXPECT_LE(name.size(), fp::kMaximumFileNameBytes);
        EXPECT_FALSE(fp::unsafeFileNameReason(name)) << name;
        // Only a valid original promises a valid result; the row of 0xff bytes is cut by bytes and
        // stays as invalid as it was.
        if (isValidUtf8(c.original)) {
            EXPECT_TRUE(isValidUtf8(name)) << name;
        }
    }
    // The next free copy number, cut the same way, is a name the folder can take.
    const std::string taken = std::string(237, 'x') + copy;
    std::ofstream(root / taken) << "first copy";
    const std::string second = replica.conflictName("", std::string(255, 'x'));
    // The numbered suffix is 20 bytes, two more than the first, so the stem has to be cut again,
    // to 235.
    EXPECT_EQ(second, std::string(235, 'x') + " (conflicted copy 2)");
    std::ofstream(root / second) << "second copy";
    // The stream reports no failure by itself; this is what shows that the file system accepted a
    // name of the full 255 bytes.
    EXPECT_TRUE(fs::exists(root / second));
}

TEST_F(ReplicaFolderTest, PlacedDownloadsAndMadeFoldersGetTheUsersModesNotTheHosts) {
    const mode_t umask = tessel::testing::currentUmask();
    fp::ReplicaFolder replica(root);
    fs::create_directories(folder.path() / "tmp");
    const int tmp = ::open((folder.path() / "tmp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(tmp, 0);
    // A transfer writes its file private to the host, as mkstemp does.
    auto download = [&](const std::string& name) {
        const int fd = ::openat(tmp, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        // A failed ASSERT returns from the lambda only, not from the test, and needs a function
        // that returns nothing.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "new", 3), 3);
        ::close(fd);
    };
    // st_mode also holds the file type; the mask keeps the permission bits and the set-id and
    // sticky bits.
    auto modeOf = [&](const std::string& path) { return replica.status(path)->st_mode & 07777; };

    download("fetch-1");
    replica.placeFile(tmp, "fetch-1", "new.txt", std::nullopt, false);
    // What an ordinary program's new file would get, 0644 under a umask of 022, and not the 0600
    // the download was written with.
    EXPECT_EQ(modeOf("new.txt"), 0666 & ~umask);

    // A new version of a file the user made executable stays executable.
    std::ofstream(root / "run.sh") << "old";
    // 0750 can come neither from the download's 0600 nor from 0666 with a umask taken off, which
    // never has an execute bit, so finding it later proves that it was carried over from the old
    // file.
    fs::permissions(root / "run.sh", static_cast<fs::perms>(0750), fs::perm_options::replace);
    download("fetch-2");
    replica.placeFile(tmp, "fetch-2", "run.sh", std::nullopt, true);
    EXPECT_EQ(modeOf("run.sh"), 0750u);
    EXPECT_EQ(readFile(root / "run.sh"), "new");

    replica.makeDirectory("made");
    EXPECT_EQ(modeOf("made"), 0777 & ~umask);
    ::close(tmp);
}

}  // namespace
