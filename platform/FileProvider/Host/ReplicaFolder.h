#pragma once
// The domain's folder on disk, reached only through directory handles: every operation opens the
// path one component at a time from the root's handle with O_NOFOLLOW and acts on the last
// component relative to its parent's handle (openat, renameat2, mkdirat, unlinkat). A link placed
// inside the folder is therefore never followed and nothing outside the folder is ever written,
// renamed or removed. Paths are relative to the root, "/" between components; each component
// must be a safe file name (checked; an unsafe one is refused, never written).
//
// Failures throw an Error of the POSIX domain with errno as its code.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "FileProvider/Host/FileIdentity.h"

namespace platform::fileprovider {

class ReplicaFolder {
public:
    // An open descriptor, closed with the object.
    class Handle {
    public:
        Handle() = default;
        explicit Handle(int fd) : fd_(fd) {}
        ~Handle();
        Handle(Handle&& other) noexcept : fd_(other.release()) {}
        Handle& operator=(Handle&& other) noexcept;
        int get() const { return fd_; }
        int release() {
            int fd = fd_;
            fd_ = -1;
            return fd;
        }
        explicit operator bool() const { return fd_ >= 0; }

    private:
        int fd_ = -1;
    };

    // Opens the root folder (created with its parents when missing).
    explicit ReplicaFolder(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    // The folder at `path` ("" is the root); throws when a component is missing or not a folder.
    Handle openDirectory(const std::string& path) const;
    // What is at `path`, without following a link; none when nothing is.
    std::optional<struct stat> status(const std::string& path) const;
    // What is `name` in the open folder `directory`, without following a link; none when nothing is.
    static std::optional<struct stat> statusIn(int directory, const std::string& name);
    // The identity of what is at `path`, birth time included; none when nothing is.
    std::optional<FileIdentity> identity(const std::string& path) const;
    // Creates the folder at `path` (0777 less the umask); an existing folder there is fine.
    void makeDirectory(const std::string& path) const;
    // Renames within the folder; never replaces anything at `to` (EEXIST instead).
    void rename(const std::string& from, const std::string& to) const;
    // Moves the file `name` of the folder `source` (the temporary folder) to `to`, after setting
    // its modification time and its permissions, and answers the identity of the placed file.
    // With `replace`, a file at `to` is replaced in one step; otherwise EEXIST when something is
    // there. Without `permissions`, a replaced file's are kept, and a new file gets what a new
    // file of the user's gets (0666 less the umask).
    FileIdentity placeFile(int source, const std::string& name, const std::string& to,
                           std::optional<std::int64_t> modificationTimeNs, bool replace,
                           std::optional<mode_t> permissions = std::nullopt) const;
    // The same, into `toName` of the open folder `target` (a handle from openDirectory()).
    static FileIdentity placeFileIn(int source, const std::string& name, int target,
                                    const std::string& toName, std::optional<std::int64_t> modificationTimeNs,
                                    bool replace, std::optional<mode_t> permissions = std::nullopt);
    // Writes everything placed on the folder's file system so far to the disk (one flush for all
    // of it, not one per file): what a state recorded afterwards names survives a power loss.
    void synchronize() const;
    // Removes the file (or link) at `path`; a missing one is fine, and so is a folder on the way
    // that is gone or not a folder any more (a link or a file in its place): nothing is removed
    // through it.
    void removeFile(const std::string& path) const;
    // Removes the folder at `path` when it is empty; false when it holds anything. True, and
    // nothing removed, when no folder is there (nor one on the way): a file or a link in its
    // place is not the folder.
    bool removeEmptyDirectory(const std::string& path) const;
    // A free name in the folder at `parent` for a copy of `name`: "stem (conflicted copy N).ext",
    // cut to a valid name where it would be too long (see conflictCopyName).
    std::string conflictName(const std::string& parent, const std::string& name) const;
    // Renames what is at `path` to a free conflict name beside it (both kept: what stood there
    // goes aside for another item to take its name), and answers its new path.
    std::string moveAside(const std::string& path) const;

    // The SHA-256 of the regular file `name` in the folder `directory`, read in chunks (lower-case
    // hex); throws when it is not a regular file.
    static std::string digest(int directory, const std::string& name);

    // The folder part and the last component of a relative path.
    static std::pair<std::string, std::string> split(const std::string& path);
    static std::string join(const std::string& parent, const std::string& name);

private:
    // The open folder holding `path`, and its last component (the root and "." for the root); none
    // when a folder on the way no longer exists or is no longer a folder (a file, a link).
    std::optional<std::pair<Handle, std::string>> openHolderIfPresent(const std::string& path) const;
    // The folder holding `path` (`parent`/`name`, each checked); none when it no longer exists or
    // is no longer a folder (a file, a link).
    std::optional<Handle> openParentIfPresent(const std::string& path, const std::string& parent,
                                              const std::string& name) const;

    std::filesystem::path root_;
    Handle rootHandle_;
};

}  // namespace platform::fileprovider
