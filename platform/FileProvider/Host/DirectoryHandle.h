#pragma once
// Folder handles for the host's walks of the replica: every folder is opened from its parent's
// handle, one name at a time and never through a link, so a link planted inside the replica (or a
// folder swapped for one mid-walk) can never lead a walk, a read or a write outside it.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fileprovider {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// The host's own opening of folders in the replica, announced while it lasts to whoever watches
// the folders for openings by the user (a file manager showing a folder): the host lists and walks
// folders all the time, and those openings must not count as the user's. Scopes nest; only the
// outermost one of a thread is announced.
class OwnFolderOpens {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void ownOpensBegin() = 0;
        virtual void ownOpensEnd() = 0;
    };

    OwnFolderOpens();
    ~OwnFolderOpens();
    OwnFolderOpens(const OwnFolderOpens&) = delete;
    OwnFolderOpens& operator=(const OwnFolderOpens&) = delete;

    // A listener hears the end of every scope whose beginning it heard, and no other end.
    static void addListener(Listener* listener);
    static void removeListener(Listener* listener);

private:
    std::vector<Listener*> told_;
    bool outermost_ = false;
};

// Opens the folder at `path` itself (the replica's root) as a handle; the last component must not
// be a link. Invalid with errno set on failure.
UniqueFd openFolder(const std::string& path);

// Opens the folder `relativePath` ("a/b", "" for `baseFd` itself) below the folder handle
// `baseFd`, component by component with O_NOFOLLOW. Invalid with errno set when a component is
// missing, is not a folder or is a link.
UniqueFd openFolderBelow(int baseFd, std::string_view relativePath);
// What `relativePath` is below the folder handle `baseFd`, reached like openFolderBelow() and
// without following a link at any step, but without opening anything (O_PATH): no watcher of
// openings hears of it. False with errno set when it cannot be reached.
bool statusBelow(int baseFd, std::string_view relativePath, struct stat& status);
// Whether a failure to open a folder (its errno) means it is no longer there as a folder: gone,
// or something else (a file, a link) in its place. Any other failure leaves what it holds unknown.
bool isGoneFolderError(int error);
// "/proc/self/fd/N": the name that leads to exactly what the descriptor is open on, for calls
// that take a name (inotify). A folder opened through handles stays itself under this name,
// however long its path and whatever is done to the path meanwhile.
std::string descriptorPath(int fd);

// One name in a folder, with what readdir says it is (DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN...).
struct FolderEntryName {
    std::string name;
    unsigned char type = 0;
};

// The names in the folder `folderFd` without "." and "..", in the order the file system gives
// them; `folderFd` stays open and owned by the caller. None with errno set when it cannot be
// read to the end: a folder that could not be listed is never taken for an empty one.
std::optional<std::vector<FolderEntryName>> readFolderNames(int folderFd);

// Walks a tree of folders depth first from the open folder `start`, each folder opened from its
// parent's handle (never by path, never through a link), so it reaches folders of any depth and
// never leaves the tree. `visit(handle, folder)` looks at one open folder and answers the
// subfolders to enter, entered in that order; each `Folder` names its subfolder in its `name`.
// `unopened(folder, error)` hears of a subfolder that could not be opened. A folder waiting to be
// entered keeps its parent's handle open, so no more handles are open than the tree is deep.
template <typename Folder, typename Visit, typename Unopened>
void walkFolders(UniqueFd start, const Folder& top, Visit visit, Unopened unopened) {
    struct Pending {
        std::shared_ptr<UniqueFd> parent;
        Folder folder;
    };
    std::vector<Pending> stack;
    auto enter = [&](const std::shared_ptr<UniqueFd>& handle, const Folder& folder) {
        std::vector<Folder> subfolders = visit(*handle, folder);
        for (auto next = subfolders.rbegin(); next != subfolders.rend(); ++next)
            stack.push_back({handle, std::move(*next)});
    };
    enter(std::make_shared<UniqueFd>(std::move(start)), top);
    while (!stack.empty()) {
        Pending next = std::move(stack.back());
        stack.pop_back();
        auto handle = std::make_shared<UniqueFd>(::openat(next.parent->get(), next.folder.name.c_str(),
                                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        next.parent.reset();
        if (!handle->valid()) {
            unopened(next.folder, errno);
            continue;
        }
        enter(handle, next.folder);
    }
}

// "a/b" + "c" -> "a/b/c"; "" + "c" -> "c".
std::string joinRelativePath(std::string_view parent, std::string_view name);
// "a/b/c" -> "a/b"; "c" -> "".
std::string_view parentOfRelativePath(std::string_view path);
// "a/b/c" -> "c".
std::string_view nameOfRelativePath(std::string_view path);
// Whether `path` names something below the root: non-empty, no leading or doubled "/", no "."
// or ".." component (a path from elsewhere is checked with this before any use).
bool isInsideRelativePath(std::string_view path);
// Whether `path` is `folder` itself or lies below it ("a" holds "a" and "a/b", not "ab").
bool isSameOrBelow(std::string_view path, std::string_view folder);

}  // namespace platform::fileprovider
