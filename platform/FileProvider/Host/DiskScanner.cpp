#include "FileProvider/Host/DiskScanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "FileProvider/Host/DirectoryHandle.h"

namespace platform::fileprovider {

namespace {

DiskEntry::Type typeOf(mode_t mode) {
    if (S_ISREG(mode)) return DiskEntry::Type::file;
    if (S_ISDIR(mode)) return DiskEntry::Type::folder;
    if (S_ISLNK(mode)) return DiskEntry::Type::symbolicLink;
    return DiskEntry::Type::other;
}

}  // namespace

DiskScanner::DiskScanner(std::filesystem::path root) : root_(std::move(root)) {}

DiskScan DiskScanner::scan(const std::string& folder) const {
    DiskScan result;
    result.folder = folder;
    OwnFolderOpens own;
    const UniqueFd rootFd = openFolder(root_.string());
    if (!rootFd.valid())
        throw std::system_error(errno, std::generic_category(), "cannot open the replica folder");

    auto start = std::make_shared<UniqueFd>(openFolderBelow(rootFd.get(), folder));
    if (!start->valid()) {
        if (errno == EACCES || errno == EPERM) result.unreadableFolders.push_back(folder);
        return result;
    }

    // Depth first, each folder opened from its parent's handle; a pending folder keeps its
    // parent's handle alive, so no more handles are open than the tree is deep.
    struct Pending {
        std::shared_ptr<UniqueFd> parent;
        std::string name;
        std::string path;
    };
    std::vector<Pending> stack;
    auto list = [&](const std::shared_ptr<UniqueFd>& folderFd, const std::string& folderPath) {
        std::vector<Pending> subfolders;
        for (auto& name : readFolderNames(folderFd->get())) {
            struct stat status {};
            // Gone between the listing and the look: it is simply not there any more.
            if (::fstatat(folderFd->get(), name.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            DiskEntry entry{joinRelativePath(folderPath, name.name), typeOf(status.st_mode),
                            FileIdentity::of(status)};
            if (entry.isFolder()) subfolders.push_back({folderFd, std::move(name.name), entry.relativePath});
            result.entries.push_back(std::move(entry));
        }
        // Reversed onto the stack, so folders are entered in listing order.
        stack.insert(stack.end(), std::make_move_iterator(subfolders.rbegin()),
                     std::make_move_iterator(subfolders.rend()));
    };

    list(start, folder);
    while (!stack.empty()) {
        Pending next = std::move(stack.back());
        stack.pop_back();
        auto folderFd = std::make_shared<UniqueFd>(
            ::openat(next.parent->get(), next.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        next.parent.reset();
        if (!folderFd->valid()) {
            if (errno == EACCES || errno == EPERM) result.unreadableFolders.push_back(next.path);
            continue;
        }
        list(folderFd, next.path);
    }
    return result;
}

DiskScan DiskScanner::scanPaths(const std::vector<std::string>& paths) const {
    const UniqueFd rootFd = openFolder(root_.string());
    if (!rootFd.valid())
        throw std::system_error(errno, std::generic_category(), "cannot open the replica folder");
    // Ordered by path: a folder sorts before everything below it.
    std::map<std::string, DiskEntry> entries;
    std::set<std::string> unreadable;
    std::set<std::string> scanned;
    auto look = [&](const std::string& path) -> const DiskEntry* {
        if (auto known = entries.find(path); known != entries.end()) return &known->second;
        const UniqueFd parent = openFolderBelow(rootFd.get(), parentOfRelativePath(path));
        if (!parent.valid()) return nullptr;
        const std::string name(nameOfRelativePath(path));
        struct stat status {};
        if (::fstatat(parent.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return nullptr;
        return &entries.emplace(path, DiskEntry{path, typeOf(status.st_mode), FileIdentity::of(status)})
                    .first->second;
    };
    for (const auto& path : paths) {
        if (path.empty()) {
            DiskScan whole = scan();
            return whole;
        }
        for (std::string_view above = parentOfRelativePath(path); !above.empty();
             above = parentOfRelativePath(above))
            look(std::string(above));
        const DiskEntry* entry = look(path);
        if (!entry || !entry->isFolder() || !scanned.insert(path).second) continue;
        DiskScan below = scan(path);
        for (auto& found : below.entries) entries.insert_or_assign(found.relativePath, std::move(found));
        unreadable.insert(below.unreadableFolders.begin(), below.unreadableFolders.end());
    }
    DiskScan result;
    result.entries.reserve(entries.size());
    for (auto& [path, entry] : entries) result.entries.push_back(std::move(entry));
    result.unreadableFolders.assign(unreadable.begin(), unreadable.end());
    return result;
}

}  // namespace platform::fileprovider
