/*
 * Turns the replica's present contents into a list of entries with type and identity, keeping
 * apart what is gone and what could not be read. scan() walks one subtree from a freshly opened
 * root; scanPaths() looks up single paths, calls scan() for the folders among them and merges the
 * results in a map. Callers must read `unreadableFolders` along with the entries, since an entry
 * absent below such a folder proves nothing.
 */
#include "FileProvider/Host/DiskScanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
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
    // Spans the whole walk: walkFolders() opens subfolders without a scope of its own, and the
    // scopes inside the open calls nest in this one unannounced.
    OwnFolderOpens own;
    const UniqueFd rootFd = openFolder(root_.string());
    if (!rootFd.valid())
        throw std::system_error(errno, std::generic_category(), "cannot open the replica folder");

    UniqueFd start = openFolderBelow(rootFd.get(), folder);
    if (!start.valid()) {
        if (!isGoneFolderError(errno)) result.unreadableFolders.push_back(folder);
        return result;
    }
    struct Folder {
        std::string name;
        std::string path;
    };
    auto list = [&](const UniqueFd& folderFd, const Folder& current) {
        std::vector<Folder> subfolders;
        auto names = readFolderNames(folderFd.get());
        if (!names) {
            result.unreadableFolders.push_back(current.path);
            return subfolders;
        }
        for (auto& name : *names) {
            struct statx status {};
            // Gone between the listing and the look: it is simply not there any more.
            if (!statusWithBirth(folderFd.get(), name.name.c_str(), status)) continue;
            DiskEntry entry{joinRelativePath(current.path, name.name), typeOf(status.stx_mode),
                            FileIdentity::of(status)};
            // The order matters: the entry's path is built before the name is moved out, and
            // copied before the entry is moved. The folder is recorded here, before the walk
            // enters it, so it precedes its contents.
            if (entry.isFolder()) subfolders.push_back({std::move(name.name), entry.relativePath});
            result.entries.push_back(std::move(entry));
        }
        return subfolders;
    };
    // A folder that is there but cannot be opened (no permission; no descriptor left in a tree
    // deeper than the process may hold open): what it holds is unknown, never deleted.
    auto unopened = [&](const Folder& lost, int error) {
        if (!isGoneFolderError(error)) result.unreadableFolders.push_back(lost.path);
    };
    walkFolders(std::move(start), Folder{{}, folder}, list, unopened);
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
    // Finds one entry, from the map if already known. The returned pointer stays good while more
    // entries are added, because a std::map does not move its elements.
    auto look = [&](const std::string& path) -> const DiskEntry* {
        if (auto known = entries.find(path); known != entries.end()) return &known->second;
        const std::string_view folder = parentOfRelativePath(path);
        const UniqueFd parent = openFolderBelow(rootFd.get(), folder);
        if (!parent.valid()) {
            if (!isGoneFolderError(errno)) unreadable.emplace(folder);
            return nullptr;
        }
        const std::string name(nameOfRelativePath(path));
        struct statx status {};
        if (!statusWithBirth(parent.get(), name.c_str(), status)) {
            // Only ENOENT proves the name absent; after another failure the parent folder counts
            // as unreadable.
            if (errno != ENOENT) unreadable.emplace(folder);
            return nullptr;
        }
        return &entries.emplace(path, DiskEntry{path, typeOf(status.stx_mode), FileIdentity::of(status)})
                    .first->second;
    };
    for (const auto& path : paths) {
        if (path.empty()) {
            DiskScan whole = scan();
            return whole;
        }
        // For "a/b/c" this looks at "a/b", then "a"; the map puts them in order.
        for (std::string_view above = parentOfRelativePath(path); !above.empty();
             above = parentOfRelativePath(above))
            look(std::string(above));
        const DiskEntry* entry = look(path);
        // insert() comes last, so only folders are remembered, and a folder named twice is walked
        // once. Naming "a" and "a/b" still walks "a/b" again, and the later finding replaces the
        // earlier one.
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
