#include <gtest/gtest.h>

#include <filesystem>

#include "FileProvider/Host/ReplicaIdentity.h"
#include "Foundation/Error.h"
#include "TemporaryFolder.h"

namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using tessel::testing::TemporaryFolder;

TEST(ReplicaIdentity, AMarkedFolderIsKnownAgainAndAFolderMadeAnewAtItsPathIsNot) {
    TemporaryFolder folder;
    const auto root = folder.path() / "replica";
    fs::create_directory(root);
    const auto marked = fp::ReplicaIdentity::mark(root);
    EXPECT_TRUE(marked.recognizes(fp::ReplicaIdentity::of(root)));
    EXPECT_EQ(fp::ReplicaIdentity::decoded(marked.encoded()), marked);

    fs::rename(root, folder.path() / "moved away");
    fs::create_directory(root);
    EXPECT_FALSE(marked.recognizes(fp::ReplicaIdentity::of(root)));
    fs::remove(root);
    fs::create_directory(root);
    EXPECT_FALSE(marked.recognizes(fp::ReplicaIdentity::of(root)));
    EXPECT_THROW(fp::ReplicaIdentity::of(folder.path() / "missing"), platform::foundation::Error);
}

// The rules, on identities as the file system may report them.
TEST(ReplicaIdentity, TheMarkDecidesWhereThereIsOneAndTheDeviceWhereThereIsNone) {
    struct Case {
        const char* what;
        fp::ReplicaIdentity recorded;
        fp::ReplicaIdentity current;
        bool recognized;
    };
    const Case cases[] = {
        {"the same marked folder", {1, 5, "m1"}, {1, 5, "m1"}, true},
        // btrfs numbers a subvolume's device anew at each mount.
        {"the device numbered anew", {1, 5, "m1"}, {2, 5, "m1"}, true},
        // ext4 hands a freed inode out again at once.
        {"a new folder on the freed inode", {1, 5, "m1"}, {1, 5, ""}, false},
        {"another folder's mark", {1, 5, "m1"}, {1, 5, "m2"}, false},
        {"a copy that kept the mark", {1, 5, "m1"}, {1, 6, "m1"}, false},
        {"no mark: the same device and inode", {1, 5, ""}, {1, 5, ""}, true},
        {"no mark: another device", {1, 5, ""}, {2, 5, ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.recorded.recognizes(c.current), c.recognized);
        EXPECT_EQ(fp::ReplicaIdentity::decoded(c.recorded.encoded()), c.recorded);
    }
    EXPECT_FALSE(fp::ReplicaIdentity::decoded({}));
    EXPECT_FALSE(fp::ReplicaIdentity::decoded({std::byte{'x'}}));
}

}  // namespace
