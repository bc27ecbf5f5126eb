/*
 * Walks the replica through owned folder descriptors, resolving a path one component at a time.
 * openFolderBelow() and statusBelow() share openBelow(), which refuses unwalkable names and leaves
 * the reason in errno for isGoneFolderError() to sort. openFolder() and openFolderBelow() run
 * inside an OwnFolderOpens scope, whose listeners sit in one process-wide list under one mutex.
 * The path helpers at the end work on text alone and never touch the disk.
 */
#include "FileProvider/Host/DirectoryHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

namespace platform::fileprovider {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Held while a scope is announced, so a listener that goes away is never called afterwards.
std::mutex& listenersMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<OwnFolderOpens::Listener*>& listeners() {
    static std::vector<OwnFolderOpens::Listener*> registered;
    return registered;
}

// Counted per thread, so a scope must end on the thread that began it. Two threads may each
// announce one, and a listener can then hear a second beginning before the first end.
thread_local int ownOpensDepth = 0;

}  // namespace

OwnFolderOpens::OwnFolderOpens() {
    if (ownOpensDepth++ != 0) return;
    outermost_ = true;
    std::lock_guard lock(listenersMutex());
    // The copy fixes who is owed an end: a listener added during the scope is not in it. Callbacks
    // run with the mutex held, so one that adds or removes a listener would deadlock.
    told_ = listeners();
    for (auto* listener : told_) listener->ownOpensBegin();
}

OwnFolderOpens::~OwnFolderOpens() {
    --ownOpensDepth;
    if (!outermost_) return;
    std::lock_guard lock(listenersMutex());
    // A listener removed meanwhile may be destroyed already, so its pointer is only compared, and
    // called only while still registered.
    for (auto* listener : told_)
        if (std::find(listeners().begin(), listeners().end(), listener) != listeners().end())
            listener->ownOpensEnd();
}

void OwnFolderOpens::addListener(Listener* listener) {
    std::lock_guard lock(listenersMutex());
    listeners().push_back(listener);
}

void OwnFolderOpens::removeListener(Listener* listener) {
    std::lock_guard lock(listenersMutex());
    std::erase(listeners(), listener);
}

UniqueFd openFolder(const std::string& path) {
    OwnFolderOpens own;
    return UniqueFd(::open(path.c_str(), folderFlags));
}

namespace {

// A name a walk may take: one component, not the folder itself or its parent.
bool isWalkableName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Opens `relativePath` below `baseFd` one component at a time with `flags` (never following a
// link); invalid with errno set on failure.
UniqueFd openBelow(int baseFd, std::string_view relativePath, int flags) {
    // A duplicate, because each step down closes the handle it leaves, and that must not be the
    // caller's `baseFd`.
    UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (current.valid() && start < relativePath.size()) {
        // With no slash left, find() gives npos and min() cuts it to the size. For "a/b" the ends
        // are 1 and 3, and `start` goes 0, 2, 4, which ends the loop.
        const std::size_t end = std::min(relativePath.find('/', start), relativePath.size());
        const std::string name(relativePath.substr(start, end - start));
        start = end + 1;
        if (!isWalkableName(name)) {
            errno = EINVAL;
            return {};
        }
        current = UniqueFd(::openat(current.get(), name.c_str(), flags));
    }
    return current;
}

}  // namespace

UniqueFd openFolderBelow(int baseFd, std::string_view relativePath) {
    OwnFolderOpens own;
    return openBelow(baseFd, relativePath, folderFlags);
}

bool statusBelow(int baseFd, std::string_view relativePath, struct stat& status) {
    const UniqueFd parent =
        openBelow(baseFd, parentOfRelativePath(relativePath), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!parent.valid()) return false;
    const std::string name(nameOfRelativePath(relativePath));
    if (!isWalkableName(name)) {
        errno = EINVAL;
        return false;
    }
    return ::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isGoneFolderError(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

std::string descriptorPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

std::optional<std::vector<FolderEntryName>> readFolderNames(int folderFd) {
    std::vector<FolderEntryName> names;
    // fdopendir takes the descriptor over; a duplicate leaves the caller's handle open.
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    // The duplicate shares its read position with `folderFd`, so without the rewind below a second
    // listing of one handle would begin where the first stopped.
    DIR* folder = ::fdopendir(copy);
    if (!folder) {
        // Kept because close() may overwrite the reason the caller is to read.
        const int error = errno;
        ::close(copy);
        errno = error;
        return std::nullopt;
    }
    ::rewinddir(folder);
    for (;;) {
        // readdir() answers null both at the end and on a failure; only a failure sets errno.
        errno = 0;
        const dirent* entry = ::readdir(folder);
        if (!entry) break;
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.push_back({std::string(name), entry->d_type});
    }
    const int error = errno;
    ::closedir(folder);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    return names;
}

std::string joinRelativePath(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string joined;
    joined.reserve(parent.size() + 1 + name.size());
    joined.append(parent).append("/").append(name);
    return joined;
}

std::string_view parentOfRelativePath(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view nameOfRelativePath(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isInsideRelativePath(std::string_view path) {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        // A trailing slash is caught here: "a/" gives "a", then `start` is 2, the size, and the
        // empty rest is refused.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool isSameOrBelow(std::string_view path, std::string_view folder) {
    if (folder.empty()) return true;
    // The size check keeps the index below in range. For folder "a", path "ab" has 'b' at index 1
    // and fails, while "a/b" has the slash there.
    if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace platform::fileprovider
