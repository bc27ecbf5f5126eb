#include "FileProvider/Host/DirectoryHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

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

thread_local int ownOpensDepth = 0;

}  // namespace

OwnFolderOpens::OwnFolderOpens() {
    if (ownOpensDepth++ != 0) return;
    outermost_ = true;
    std::lock_guard lock(listenersMutex());
    told_ = listeners();
    for (auto* listener : told_) listener->ownOpensBegin();
}

OwnFolderOpens::~OwnFolderOpens() {
    --ownOpensDepth;
    if (!outermost_) return;
    std::lock_guard lock(listenersMutex());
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

UniqueFd openFolderBelow(int baseFd, std::string_view relativePath) {
    OwnFolderOpens own;
    UniqueFd current(::fcntl(baseFd, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (current.valid() && start < relativePath.size()) {
        std::size_t end = relativePath.find('/', start);
        if (end == std::string_view::npos) end = relativePath.size();
        const std::string name(relativePath.substr(start, end - start));
        start = end + 1;
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return {};
        }
        current = UniqueFd(::openat(current.get(), name.c_str(), folderFlags));
    }
    return current;
}

std::vector<FolderEntryName> readFolderNames(int folderFd) {
    std::vector<FolderEntryName> names;
    // fdopendir takes the descriptor over; a duplicate leaves the caller's handle open.
    const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    DIR* folder = ::fdopendir(copy);
    if (!folder) {
        const int error = errno;
        ::close(copy);
        errno = error;
        return names;
    }
    ::rewinddir(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.push_back({std::string(name), entry->d_type});
    }
    ::closedir(folder);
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
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

bool isSameOrBelow(std::string_view path, std::string_view folder) {
    if (folder.empty()) return true;
    if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace platform::fileprovider
