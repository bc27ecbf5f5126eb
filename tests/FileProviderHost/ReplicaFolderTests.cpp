#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "FileProvider/Host/ReplicaFolder.h"
#include "FileProvider/Host/SafeFileName.h"
#include "Foundation/Error.h"
#include "TemporaryFolder.h"

namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using tessel::testing::TemporaryFolder;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SafeFileName, RefusesNamesThatAreNotOneFileName) {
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
    TemporaryFolder folder;
    fs::path root = folder.path() / "replica";
    fs::path outside = folder.path() / "outside";
    void SetUp() override {
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "keep";
    }
};

TEST_F(ReplicaFolderTest, NeverFollowsALinkInsideTheFolder) {
    fp::ReplicaFolder replica(root);
    fs::create_directory_symlink(outside, root / "link");
    fs::create_symlink(outside / "secret", root / "file-link");

    EXPECT_THROW(replica.openDirectory("link"), platform::foundation::Error);
    EXPECT_THROW(replica.makeDirectory("link/new"), platform::foundation::Error);
    EXPECT_THROW(replica.removeFile("link/secret"), platform::foundation::Error);
    EXPECT_THROW(replica.rename("link/secret", "stolen"), platform::foundation::Error);
    EXPECT_TRUE(S_ISLNK(replica.status("file-link")->st_mode));
    replica.removeFile("file-link");  // the link goes, not what it points at

    EXPECT_FALSE(fs::exists(root / "stolen"));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(readFile(outside / "secret"), "keep");
    EXPECT_FALSE(fs::is_symlink(root / "file-link"));
}

TEST_F(ReplicaFolderTest, RefusesPathsWithComponentsThatEscapeOrAreNotNames) {
    fp::ReplicaFolder replica(root);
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
    std::ofstream(folder.path() / "tmp" / "fetch-1") << "new";
    std::ofstream(root / "taken") << "mine";
    int tmp = ::open((folder.path() / "tmp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(tmp, 0);

    EXPECT_THROW(replica.placeFile(tmp, "fetch-1", "taken", std::nullopt, false),
                 platform::foundation::Error);
    EXPECT_EQ(readFile(root / "taken"), "mine");

    const std::int64_t when = 1'700'000'000'123'456'789LL;
    auto identity = replica.placeFile(tmp, "fetch-1", "placed", when, false);
    ::close(tmp);
    EXPECT_EQ(readFile(root / "placed"), "new");
    EXPECT_EQ(identity, fp::FileIdentity::of(*replica.status("placed")));
    EXPECT_EQ(identity.modificationTimeNs, when);
    EXPECT_FALSE(fs::exists(folder.path() / "tmp" / "fetch-1"));
    EXPECT_EQ(replica.conflictName("", "taken"), "taken (conflicted copy)");
}

}  // namespace
