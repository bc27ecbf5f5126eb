/*
 * Tests for ContentSnapshot, run against real files in a temporary folder. A snapshot copies one
 * file of the replica into a separate temporary folder and returns the copy's path with the
 * identity of the source it matches. The fixture builds the folders, each test prepares files in
 * the replica, calls take() and compares the result with the source as it stands afterwards. The
 * afterCopy hook lets a test change the source at a fixed point between copying and acceptance, so
 * retries are tested without threads or timing. Tests that expect a refusal also check that the
 * temporary folder is left empty.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProvider/Host/ContentSnapshot.h"
#include "HostTestSupport.h"
#include "TemporaryFolder.h"

namespace content_snapshot_tests {

namespace fs = std::filesystem;
using platform::fileprovider::ContentSnapshot;
using platform::fileprovider::ContentSnapshotError;
using tessel::testing::appendFile;
using tessel::testing::identityOf;
using tessel::testing::writeFile;
using ::testing::IsEmpty;

// Reads through stream buffer iterators, so whitespace and zero bytes are kept. A file that cannot
// be opened gives an empty string.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lists one level only, and throws if the folder does not exist.
std::vector<fs::path> filesIn(const fs::path& folder) {
    return {fs::directory_iterator(folder), fs::directory_iterator()};
}

class ContentSnapshotTest : public ::testing::Test {
protected:
    ContentSnapshotTest() {
        fs::create_directories(replica / "docs");
        fs::create_directories(temporaryFolder);
        fs::create_directories(outside);
    }

    // Must stay declared before the three paths: members are initialised in declaration order, and
    // each path is built from temporary.path().
    tessel::testing::TemporaryFolder temporary;
    const fs::path replica = temporary.path() / "replica";
    const fs::path temporaryFolder = temporary.path() / "host-temporary";
    const fs::path outside = temporary.path() / "outside";
};

TEST_F(ContentSnapshotTest, CopiesTheFileAndNamesTheIdentityItMatches) {
    // 3 MiB and 17 bytes, so a copy made in mebibyte pieces ends with a short one.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    for (auto& byte : large) byte = static_cast<char>(random());
    writeFile(replica / "docs/large.bin", large);
    writeFile(replica / "docs/empty", "");

    for (const auto* name : {"docs/large.bin", "docs/empty"}) {
        SCOPED_TRACE(name);
        const auto snapshot = ContentSnapshot(replica, temporaryFolder).take(name);
        EXPECT_EQ(snapshot.path.parent_path(), temporaryFolder);
        EXPECT_EQ(contentsOf(snapshot.path), contentsOf(replica / name));
        // The identity is that of the source, not of the copy, which is a different file on disk.
        EXPECT_EQ(snapshot.identity, identityOf(replica / name));
    }
}

TEST_F(ContentSnapshotTest, AFileChangedDuringTheCopyIsCopiedAgain) {
    writeFile(replica / "docs/log.txt", "first line\n");
    int copies = 0;
    ContentSnapshot::Options options;
    options.afterCopy = [&](int attempt) {
        ++copies;
        // Only the first attempt is disturbed. The second sees a still file and is accepted, hence
        // two copies and both lines in the result.
        if (attempt == 1) appendFile(replica / "docs/log.txt", "second line\n");
    };
    const auto snapshot = ContentSnapshot(replica, temporaryFolder, options).take("docs/log.txt");
    EXPECT_EQ(copies, 2);
    EXPECT_EQ(contentsOf(snapshot.path), "first line\nsecond line\n");
    EXPECT_EQ(snapshot.identity, identityOf(replica / "docs/log.txt"));
}

TEST_F(ContentSnapshotTest, AFileThatKeepsChangingIsReportedAndLeavesNothingBehind) {
    writeFile(replica / "docs/busy.txt", "0");
    ContentSnapshot::Options options;
    options.maxAttempts = 3;
    int copies = 0;
    options.afterCopy = [&](int) {
        ++copies;
        appendFile(replica / "docs/busy.txt", "+");
    };
    try {
        ContentSnapshot(replica, temporaryFolder, options).take("docs/busy.txt");
        // FAIL() returns from the test at once, so the checks after the catch run only when the
        // error was thrown.
        FAIL() << "a snapshot of a file that never stood still";
    } catch (const ContentSnapshotError& error) {
        EXPECT_EQ(error.code(), ContentSnapshotError::Code::stillChanging);
    }
    EXPECT_EQ(copies, 3);
    EXPECT_THAT(filesIn(temporaryFolder), IsEmpty());
}

// A 64 MiB file that is mostly holes: data at the start, in the middle and just before the end.
void writeSparseFile(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "middle", 6, size / 2), 6);
    // The last write ends exactly at size, which sets the file's length: for 64 MiB it starts at
    // 67108860 and covers the final four bytes.
    ASSERT_EQ(::pwrite(fd, "tail", 4, size - 4), 4);
    ::close(fd);
}

// Whether two files hold the same bytes, read a mebibyte at a time.
bool sameContents(const fs::path& one, const fs::path& other) {
    std::ifstream a(one, std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    std::vector<char> left(1 << 20);
    std::vector<char> right(1 << 20);
    // The last read of a file comes up short and sets the end and fail flags, which ends the loop
    // after gcount() bytes have been compared.
    while (a && b) {
        a.read(left.data(), static_cast<std::streamsize>(left.size()));
        b.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (a.gcount() != b.gcount() || !std::equal(left.begin(), left.begin() + a.gcount(), right.begin()))
            return false;
    }
    // A file that could not be opened never reaches its end, so it counts as different, even from
    // another such file.
    return a.eof() && b.eof();
}

struct stat statusOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    return status;
}

TEST_F(ContentSnapshotTest, ASparseFileKeepsItsHolesAndAChangeDuringTheCopyIsStillSeen) {
    const off_t size = 64 << 20;
    const fs::path image = replica / "docs/disk.img";
    writeSparseFile(image, size);
    const struct stat original = statusOf(image);
    // st_blocks counts units of 512 bytes. With 64 MiB the limit is 32 MiB, or 65536 blocks; a
    // file holding that much has no holes worth testing.
    if (original.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";

    auto expectSameAndSparse = [&](const ContentSnapshot::Snapshot& snapshot) {
        // Taken afresh on each call, because the image has grown by the second one.
        const struct stat now = statusOf(image);
        const struct stat copy = statusOf(snapshot.path);
        EXPECT_EQ(copy.st_size, now.st_size);
        // The slack allows for a different block layout in the copy. If the image takes 24 blocks
        // the copy may take 112, while a filled copy would need 131072.
        EXPECT_LE(copy.st_blocks, now.st_blocks * 2 + 64) << "the holes were filled";
        EXPECT_TRUE(sameContents(snapshot.path, image));
        EXPECT_EQ(snapshot.identity, identityOf(image));
    };
    expectSameAndSparse(ContentSnapshot(replica, temporaryFolder).take("docs/disk.img"));

    // Data written past a new hole at the end while the first copy runs: copied again, whole.
    ContentSnapshot::Options options;
    int copies = 0;
    options.afterCopy = [&](int attempt) {
        ++copies;
        if (attempt != 1) return;
        // Opened without O_TRUNC, so the existing data and holes stay.
        const int fd = ::open(image.c_str(), O_WRONLY);
        // Writing 8 MiB past the old end leaves a new hole before the data and makes the file 72
        // MiB and 8 bytes long.
        ASSERT_EQ(::pwrite(fd, "appended", 8, size + (8 << 20)), 8);
        ::close(fd);
    };
    expectSameAndSparse(ContentSnapshot(replica, temporaryFolder, options).take("docs/disk.img"));
    EXPECT_EQ(copies, 2);
}

TEST_F(ContentSnapshotTest, RefusesWhatIsNotARegularFileOfTheReplica) {
    writeFile(outside / "secret", "never sent");
    fs::create_symlink(outside / "secret", replica / "docs/link");
    fs::create_directory_symlink(outside, replica / "linked-folder");
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(::mkfifo((replica / "docs/pipe").c_str(), 0600), 0);
    using Code = ContentSnapshotError::Code;
    struct Case {
        const char* name;
        const char* path;
        Code expected;
    };
    const Case cases[] = {
        {"a link to a file outside", "docs/link", Code::notARegularFile},
        {"a file reached through a linked folder", "linked-folder/secret", Code::notFound},
        {"a named pipe (without waiting for a writer)", "docs/pipe", Code::notARegularFile},
        {"a folder", "docs", Code::notARegularFile},
        {"a missing file", "docs/missing", Code::notFound},
        {"a path climbing out", "../outside/secret", Code::notFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ContentSnapshot(replica, temporaryFolder).take(c.path);
            // Unlike FAIL(), this does not return, so the remaining cases still run.
            ADD_FAILURE() << "a snapshot was taken";
        } catch (const ContentSnapshotError& error) {
            EXPECT_EQ(error.code(), c.expected) << error.what();
        }
    }
    EXPECT_THAT(filesIn(temporaryFolder), IsEmpty());
}

}  // namespace content_snapshot_tests
