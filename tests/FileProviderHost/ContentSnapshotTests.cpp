#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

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

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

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

    tessel::testing::TemporaryFolder temporary;
    const fs::path replica = temporary.path() / "replica";
    const fs::path temporaryFolder = temporary.path() / "host-temporary";
    const fs::path outside = temporary.path() / "outside";
};

TEST_F(ContentSnapshotTest, CopiesTheFileAndNamesTheIdentityItMatches) {
    std::string large(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 random(7);
    for (auto& byte : large) byte = static_cast<char>(random());
    writeFile(replica / "docs/large.bin", large);
    writeFile(replica / "docs/empty", "");

    for (const auto* name : {"docs/large.bin", "docs/empty"}) {
        SCOPED_TRACE(name);
        const auto snapshot = ContentSnapshot(replica, temporaryFolder).take(name);
        EXPECT_EQ(snapshot.path.parent_path(), temporaryFolder);
        EXPECT_EQ(contentsOf(snapshot.path), contentsOf(replica / name));
        EXPECT_EQ(snapshot.identity, identityOf(replica / name));
    }
}

TEST_F(ContentSnapshotTest, AFileChangedDuringTheCopyIsCopiedAgain) {
    writeFile(replica / "docs/log.txt", "first line\n");
    int copies = 0;
    ContentSnapshot::Options options;
    options.afterCopy = [&](int attempt) {
        ++copies;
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
        FAIL() << "a snapshot of a file that never stood still";
    } catch (const ContentSnapshotError& error) {
        EXPECT_EQ(error.code(), ContentSnapshotError::Code::stillChanging);
    }
    EXPECT_EQ(copies, 3);
    EXPECT_THAT(filesIn(temporaryFolder), IsEmpty());
}

TEST_F(ContentSnapshotTest, RefusesWhatIsNotARegularFileOfTheReplica) {
    writeFile(outside / "secret", "never sent");
    fs::create_symlink(outside / "secret", replica / "docs/link");
    fs::create_directory_symlink(outside, replica / "linked-folder");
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
            ADD_FAILURE() << "a snapshot was taken";
        } catch (const ContentSnapshotError& error) {
            EXPECT_EQ(error.code(), c.expected) << error.what();
        }
    }
    EXPECT_THAT(filesIn(temporaryFolder), IsEmpty());
}

}  // namespace content_snapshot_tests
