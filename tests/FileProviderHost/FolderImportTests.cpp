/*
 * Runs a folder import against real directories and inspects what lands in the replica. The
 * fixture builds a source folder, a temporary folder and a replica under one temporary root, and
 * its import helper copies the first into the last while collecting log lines. Each test prepares
 * the source beforehand, imports once, then compares the replica through stat calls and digests:
 * one checks permission bits, the other that holes survive.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FileProvider/Host/FolderImport.h"
#include "FileProvider/Host/ReplicaFolder.h"
#include "HostTestSupport.h"
#include "TemporaryFolder.h"

namespace folder_import_tests {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using tessel::testing::writeFile;

class FolderImportTest : public ::testing::Test {
protected:
    FolderImportTest() {
        fs::create_directories(source);
        fs::create_directories(temporaryFolder);
    }

    fp::FolderImport::Result import() {
        fp::FolderImport copier(replica, temporaryFolder,
                                [this](const std::string& line) { log.push_back(line); });
        return copier.copy(source, {}, [](std::uint64_t) {});
    }

    // Declared first because the paths below are derived from it: members are initialised in
    // declaration order and destroyed in reverse, so it also outlives them.
    tessel::testing::TemporaryFolder temporary;
    const fs::path source = temporary.path() / "old sync folder";
    const fs::path temporaryFolder = temporary.path() / "host-temporary";
    std::shared_ptr<fp::ReplicaFolder> replica =
        std::make_shared<fp::ReplicaFolder>(temporary.path() / "replica");
    std::vector<std::string> log;
};

// Uses lstat, so a link would give its own mode. The mask keeps the set-user-ID, set-group-ID and
// sticky bits, so a leftover 04755 cannot pass for 0755. Failure gives 0, which matches no
// expected mode, so a missing item fails the comparison.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode & 07777;
}

TEST_F(FolderImportTest, ImportedFilesAndFoldersKeepTheirPermissionsButNoSpecialBits) {
    struct Case {
        const char* path;
        bool isFolder;
        mode_t original;
        // The original with only its lowest nine bits kept, e.g. 03775 & 0777 = 0775.
        mode_t expected;
    };
    // Parents before what they hold; every mode is set after everything is made.
    const Case cases[] = {
        {"private", true, 0700, 0700},
        {"private/notes.txt", false, 0600, 0600},
        {"shared", true, 0755, 0755},
        {"shared/run.sh", false, 0755, 0755},
        {"shared/group-only", false, 0640, 0640},
        {"shared/set-user-id", false, 04755, 0755},
        {"shared/set-group-id", false, 02750, 0750},
        {"team", true, 03775, 0775},
        {"read-only", true, 0555, 0555},
        {"read-only/kept.txt", false, 0444, 0444},
    };
    for (const auto& c : cases) {
        if (c.isFolder)
            fs::create_directory(source / c.path);
        else
            writeFile(source / c.path, c.path);
    }
    // chmod sets the exact mode, whereas a mode given at creation would be narrowed by the umask.
    for (auto c = std::rbegin(cases); c != std::rend(cases); ++c)
        ASSERT_EQ(::chmod((source / c->path).c_str(), c->original), 0) << c->path;
    // A folder the replica has already is merged into and keeps its own mode.
    fs::create_directory(source / "existing");
    // Differs from the replica's 0750, so the check after the import can tell which side's mode
    // won.
    ASSERT_EQ(::chmod((source / "existing").c_str(), 0500), 0);
    fs::create_directory(replica->root() / "existing");
    ASSERT_EQ(::chmod((replica->root() / "existing").c_str(), 0750), 0);

    const auto result = import();
    EXPECT_EQ(result.leftOut, 0u) << (log.empty() ? "" : log.front());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(modeOf(replica->root() / c.path), c.expected);
    }
    EXPECT_EQ(modeOf(replica->root() / "existing"), 0750u);
    // What a read-only folder held made it in before the folder took its mode.
    EXPECT_TRUE(fs::exists(replica->root() / "read-only/kept.txt"));
    // Deleting an entry needs write permission on its folder, which 0555 denies an ordinary owner.
    for (const auto* path : {"read-only", "team"}) ::chmod((replica->root() / path).c_str(), 0755);
    for (const auto* path : {"read-only", "existing"}) ::chmod((source / path).c_str(), 0755);
}

TEST_F(FolderImportTest, ASparseFileIsImportedWithItsHoles) {
    const off_t size = 64 << 20;
    {
        const int fd = ::open((source / "disk.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "boot", 4, 0), 4);
        // Ends exactly at the last byte, so the file is 67,108,864 bytes long with almost nothing
        // written.
        ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
        ::close(fd);
    }
    struct stat original {};
    ASSERT_EQ(::stat((source / "disk.img").c_str(), &original), 0);
    // st_blocks counts 512-byte units, so 65,536 blocks or more means at least half the file is
    // allocated.
    if (original.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";

    EXPECT_EQ(import().files, 1u);
    struct stat imported {};
    ASSERT_EQ(::stat((replica->root() / "disk.img").c_str(), &imported), 0);
    EXPECT_EQ(imported.st_size, size);
    // Leaves room for different allocation: 16 original blocks allow 96, while a fully written
    // copy would take about 131,072.
    EXPECT_LE(imported.st_blocks, original.st_blocks * 2 + 64);
    const auto folder = replica->openDirectory("");
    const int sourceFolder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY);
    // Size and block count say nothing about content; equal digests show the data sits at the same
    // offsets.
    EXPECT_EQ(fp::ReplicaFolder::digest(folder.get(), "disk.img"),
              fp::ReplicaFolder::digest(sourceFolder, "disk.img"));
    ::close(sourceFolder);
}

}  // namespace folder_import_tests
