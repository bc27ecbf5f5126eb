#pragma once
// One change the folder watcher saw in the replica, named by paths relative to the replica's root
// ("a/b.txt", "/"-separated, no leading slash).

#include <string>

#include "FileProvider/Host/DirectoryHandle.h"

namespace platform::fileprovider {

struct WatchEvent {
    enum class Kind {
        created,            // a new file, folder or link (also everything moved in from outside)
        written,            // a file opened for writing was closed
        attributesChanged,  // mode, times, owner or extended attributes
        moved,              // a move inside the replica, from `previousPath` to `path`
        deleted,            // removed, or moved out of the replica
        rescanNeeded,       // events were lost: compare the whole replica with the synced state
    };

    Kind kind = Kind::created;
    std::string path;          // empty for rescanNeeded (the whole replica)
    std::string previousPath;  // moved only
    bool isFolder = false;

    friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// Whether the paths of `event` are normal: no empty, "." or ".." component, no leading, doubled or
// trailing "/" (a rescan names no path). Consumers join, split and scan by these paths, and take
// one of another shape for something else (a trailing "/" as an item of an empty name).
inline bool hasNormalPaths(const WatchEvent& event) {
    if (event.kind == WatchEvent::Kind::rescanNeeded) return event.path.empty() && event.previousPath.empty();
    if (!isInsideRelativePath(event.path)) return false;
    return event.kind == WatchEvent::Kind::moved ? isInsideRelativePath(event.previousPath)
                                                 : event.previousPath.empty();
}

}  // namespace platform::fileprovider
