#pragma once
// What changed on disk since the last sync, found by comparing a scan of the replica with the
// host's synced records: the disk-to-service half of the host's three-view model.

#include <string>
#include <string_view>
#include <vector>

#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/FileIdentity.h"

namespace platform::fileprovider {

// One item as last synced: what the service confirmed, and how the disk looked then.
struct SyncedRecord {
    std::string identifier;  // the service's
    std::string relativePath;
    bool isFolder = false;
    FileIdentity identity;
};

struct LocalChange {
    enum class Kind {
        created,   // on disk, not in the synced state
        modified,  // a file's identity changed at its path (an edit, or a file saved over it)
        moved,     // the same inode at another path (renamed, moved, or both)
        deleted,   // synced, no longer on disk
        // synced, and what is at its path now is neither a regular file nor a folder (a link, a
        // pipe, a device): nothing is sent for it (the service keeps its item) until it is again
        unsupported,
    };

    Kind kind = Kind::created;
    std::string identifier;    // of the synced item; empty for created
    std::string relativePath;  // on disk now; the last synced path for deleted
    std::string previousPath;  // moved: the last synced path
    bool isFolder = false;
    bool contentsChanged = false;  // moved files: size or modification time changed as well
    FileIdentity identity;         // on disk now; the last synced one for deleted

    friend bool operator==(const LocalChange&, const LocalChange&) = default;
};

// The changes that turn `synced` into what `scan` found, in an order that can be sent as is:
// moves, creations and modifications parents first (the scan's order), then deletions, a deleted
// folder once rather than each item it held; a deletion whose path another item takes now (a new
// folder where a file was, a file renamed over another) comes first, so the name is free when that
// item is sent, unless something was moved out of what it deletes (it stays after that move). A folder
// moved carries what it holds (no change for them unless they changed too). Synced items outside the scanned
// folder, or below a folder the scan could not read, are left alone. Links and other special files are never
// sent: at a synced item's path they make it `unsupported` (neither changed nor deleted, and neither is
// what the item held when it was a folder); elsewhere they are not there. Runs in time linear in scan and
// records.
std::vector<LocalChange> localChanges(const DiskScan& scan, const std::vector<SyncedRecord>& synced);

// Where the item at `path` (a synced path) is once the folders above it moved: below the new place
// of the nearest of them that moved. `movedFolders` maps a moved folder's synced path to its path
// now, and looks up by string_view.
template <class MovedFolders>
std::string pathAfterMoves(const std::string& path, const MovedFolders& movedFolders) {
    for (std::string_view above = parentOfRelativePath(path); !above.empty();
         above = parentOfRelativePath(above))
        if (auto moved = movedFolders.find(above); moved != movedFolders.end())
            return std::string(moved->second) + path.substr(above.size());
    return path;
}

}  // namespace platform::fileprovider
