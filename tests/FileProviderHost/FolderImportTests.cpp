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

    tessel::testing::TemporaryFolder temporary;
    const fs::path source = temporary.path() / "old sync folder";
    const fs::path temporaryFolder = temporary.path() / "host-temporary";
    std::shared_ptr<fp::ReplicaFolder> replica =
        std::make_shared<fp::ReplicaFolder>(temporary.path() / "replica");
    std::vector<std::string> log;
};

TEST_F(FolderImportTest, ASparseFileIsImportedWithItsHoles) {
    const off_t size = 64 << 20;
    {
        const int fd = ::open((source / "disk.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "boot", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
        ::close(fd);
    }
    struct stat original {};
    ASSERT_EQ(::stat((source / "disk.img").c_str(), &original), 0);
    if (original.st_blocks * 512 >= size / 2) GTEST_SKIP() << "this file system keeps no holes";

    EXPECT_EQ(import().files, 1u);
    struct stat imported {};
    ASSERT_EQ(::stat((replica->root() / "disk.img").c_str(), &imported), 0);
    EXPECT_EQ(imported.st_size, size);
    EXPECT_LE(imported.st_blocks, original.st_blocks * 2 + 64);
    const auto folder = replica->openDirectory("");
    const int sourceFolder = ::open(source.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(fp::ReplicaFolder::digest(folder.get(), "disk.img"),
              fp::ReplicaFolder::digest(sourceFolder, "disk.img"));
    ::close(sourceFolder);
}

}  // namespace folder_import_tests
