#pragma once
// Copies a folder from elsewhere on the machine (an earlier sync folder, a kept backup) into the
// replica, as the first contents of a domain. The source is the user's and is only read: walked
// through directory handles, never following a link, so a link in it can neither lead the copy
// elsewhere nor be copied as what it points at (links and special files are left out, as are
// names no file here can have). Each file is copied into the host's temporary folder and moved
// into place in one step, never over anything: a file whose name is taken by different contents
// comes in under a conflict name, equal contents are kept once, folders merge. Files and the
// folders made for the import keep their permissions (a private file stays private, a program
// stays executable) and their holes.
//
// The copy can run again over its own result (after the host was stopped in the middle) and
// arrives at the same tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "FileProvider/Host/ReplicaFolder.h"

namespace platform::fileprovider {

class FolderImport {
public:
    struct Result {
        std::size_t files = 0;
        std::size_t folders = 0;
        std::size_t leftOut = 0;
    };

    FolderImport(std::shared_ptr<ReplicaFolder> replica, std::filesystem::path temporaryFolder,
                 std::function<void(const std::string&)> log);

    // Why `source` cannot be imported into the replica at `replicaRoot`; none when it can: it must
    // be an absolute path to a folder (not a link), neither inside the replica nor holding it.
    static std::optional<std::string> refusal(const std::filesystem::path& source,
                                              const std::filesystem::path& replicaRoot);

    // The inode of an item of the import, told before it appears in the replica (or, for one
    // found there already equal, when it is found).
    using Placed = std::function<void(std::uint64_t inode)>;

    // Copies the contents of `source` into the replica's root. Throws an Error when the source
    // cannot be opened; a single entry that cannot be copied is logged and left out.
    Result copy(const std::filesystem::path& source, std::stop_token stop, const Placed& placed);

private:
    void copyFile(int sourceFolder, const std::string& name, const std::string& destination,
                  const Placed& placed, Result& result);
    struct Folder {
        std::string path;
        bool isNew = false;  // made by the import, not merged into
    };
    // The folder at `destination`, made (or found) and told. A folder made here gets
    // `permissions` with full rights for the owner (see copy()).
    Folder makeFolder(const std::string& parent, const std::string& name, mode_t permissions,
                      const Placed& placed);
    std::string temporaryName();

    std::shared_ptr<ReplicaFolder> replica_;
    std::filesystem::path temporaryFolder_;
    std::function<void(const std::string&)> log_;
    ReplicaFolder::Handle temporaryHandle_;
};

}  // namespace platform::fileprovider
