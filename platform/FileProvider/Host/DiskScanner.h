#pragma once
// Lists what the replica folder holds now, for the host's comparison of the disk with its synced
// state (at start, after lost events, and periodically for folders the watcher cannot watch).

#include <filesystem>
#include <string>
#include <vector>

#include "FileProvider/Host/FileIdentity.h"

namespace platform::fileprovider {

struct DiskEntry {
    enum class Type { file, folder, symbolicLink, other };

    std::string relativePath;  // "a/b.txt", relative to the replica's root
    Type type = Type::file;
    FileIdentity identity;  // of the entry itself, never of what a link points at

    bool isFolder() const { return type == Type::folder; }
};

struct DiskScan {
    std::string folder;              // what was scanned, relative to the root ("" for everything)
    std::vector<DiskEntry> entries;  // every folder before what it holds
    // Folders that exist but could not be listed (no permission, no descriptor left, a read
    // failure): what they hold is unknown, not gone.
    std::vector<std::string> unreadableFolders;
};

// Walks through folder handles (openat, fdopendir, fstatat without following links): a link is
// reported as a link and never entered, so nothing outside the root is ever listed, even when a
// folder is swapped for a link during the walk.
class DiskScanner {
public:
    explicit DiskScanner(std::filesystem::path root);

    // Everything below `folder` ("" for the whole replica). A folder that is missing, or is no
    // longer a folder, gives an empty scan. Throws std::system_error when the root itself cannot
    // be opened: a replica that vanished must never read as one whose files were all deleted.
    DiskScan scan(const std::string& folder = {}) const;

    // Only what `paths` name: each path itself when it exists, everything below it when it is a
    // folder, and the folders above it (so a comparison knows where each item is). The answer
    // covers the whole replica ("" as its folder), every folder before what it holds, each entry
    // once. Throws like scan().
    DiskScan scanPaths(const std::vector<std::string>& paths) const;

private:
    std::filesystem::path root_;
};

}  // namespace platform::fileprovider
