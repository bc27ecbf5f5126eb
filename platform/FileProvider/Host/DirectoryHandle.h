#pragma once
// Folder handles for the host's walks of the replica: every folder is opened from its parent's
// handle, one name at a time and never through a link, so a link planted inside the replica (or a
// folder swapped for one mid-walk) can never lead a walk, a read or a write outside it.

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

// One name in a folder, with what readdir says it is (DT_DIR, DT_REG, DT_LNK, DT_UNKNOWN...).
struct FolderEntryName {
    std::string name;
    unsigned char type = 0;
};

// The names in the folder `folderFd` without "." and "..", in the order the file system gives
// them; `folderFd` stays open and owned by the caller. Empty with errno set when it cannot be read.
std::vector<FolderEntryName> readFolderNames(int folderFd);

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
