#include "FileProvider/Host/HostFolders.h"

#include <sys/stat.h>

#include <cerrno>

#include "FileProvider/Host/SafeFileName.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& folder, const std::error_code& error) {
    throw foundation::Error(foundation::kPosixErrorDomain, error.value(),
                            "Cannot " + what + " " + folder.string() + ": " + error.message());
}

// The folder without a trailing separator, so its name and parent are the folder's own.
fs::path normalized(const fs::path& folder) {
    auto path = fs::absolute(folder).lexically_normal();
    if (path.filename().empty() && path.has_parent_path() && path != path.root_path())
        path = path.parent_path();
    return path;
}

}  // namespace

std::optional<dev_t> HostFolders::deviceOf(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status.st_dev;
}

fs::path HostFolders::temporaryFolderFor(const fs::path& root, const fs::path& state,
                                         const DeviceOf& device) {
    const auto replica = normalized(root);
    const auto rootDevice = device(replica);
    const auto inState = state / "tmp";
    if (!rootDevice || device(state) == rootDevice) return inState;
    const auto parent = replica.parent_path();
    if (replica == replica.root_path() || replica.filename().empty() || device(parent) != rootDevice)
        return inState;
    // Cut to a name a file can have: a replica whose own name is near the limit still starts.
    return parent / fitFileName("." + replica.filename().string(), ".tmp");
}

std::vector<std::string> HostFolders::discard(const fs::path& root, const fs::path& state) {
    std::vector<std::string> problems;
    const auto replica = normalized(root);
    std::vector<fs::path> folders{state};
    // The place temporaryFolderFor() chooses beside the replica; never the replica itself.
    if (replica != replica.root_path() && !replica.filename().empty())
        folders.push_back(replica.parent_path() / ("." + replica.filename().string() + ".tmp"));
    for (const auto& folder : folders) {
        std::error_code error;
        // A link in its place is removed, never followed.
        fs::remove_all(folder, error);
        if (error) problems.push_back("cannot remove " + folder.string() + ": " + error.message());
    }
    return problems;
}

HostFolders HostFolders::prepare(const fs::path& root, const fs::path& state, const DeviceOf& device) {
    HostFolders folders{normalized(root), state, {}};
    std::error_code error;
    fs::create_directories(folders.root, error);
    if (error) fail("create the folder", folders.root, error);
    fs::create_directories(folders.state, error);
    if (error) fail("create the folder", folders.state, error);
    // The state names the user's files: no other user reads it.
    fs::permissions(folders.state, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) fail("protect the folder", folders.state, error);

    folders.temporary = temporaryFolderFor(folders.root, folders.state, device);
    // Removed as a whole and made again: a link left in its place is removed, never followed.
    fs::remove_all(folders.temporary, error);
    if (error) fail("empty the folder", folders.temporary, error);
    fs::create_directory(folders.temporary, error);
    if (error) fail("create the folder", folders.temporary, error);
    fs::permissions(folders.temporary, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) fail("protect the folder", folders.temporary, error);
    return folders;
}

}  // namespace platform::fileprovider
