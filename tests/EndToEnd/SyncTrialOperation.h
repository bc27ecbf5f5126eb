#pragma once
// An operation of the randomized two-sided test: what one side does to the tree (the folder
// through the file system or the tools users use, the service through its REST API as another
// device).

#include <string>
#include <vector>

#include "SyncTrialModel.h"

namespace tessel::endtoend::trials {

enum class Side { local, remote };

// An item of a tree made outside the folder, by its path below the tree's top folder.
struct TreeItem {
    std::string path;
    bool folder = false;
    std::string bytes;
};

struct Operation {
    enum class Kind {
        createFile,
        createFolder,
        overwrite,
        append,
        editorSave,
        rename,
        move,
        remove,
        // The folder only: a tree made outside the folder (`tree`, below the folder `path`), copied
        // in with `cp -a`, or packed outside with `tar -c` and unpacked in the folder with `tar -x`.
        copyTree,
        unpackTree,
        // A file replaced by a folder of its name (holding the file `target` with `bytes` when
        // given), a folder replaced by a file of its name (with `bytes`).
        replaceByFolder,
        replaceByFile,
        // The folder only: the item moved out of the folder (held outside as `aside`) and a link
        // put at its path, to the item held outside (`outside`) or to `target` in the folder; and
        // put back: the link removed, the item moved back in.
        replaceByLink,
        putBack,
    };
    Side side = Side::local;
    Kind kind = Kind::createFile;
    std::string path;
    std::string target;  // rename, move: the new path; replaceByFolder: the file in it; replaceByLink
    std::string bytes;   // createFile, overwrite, editorSave, replace*: the contents; append: what is added
    std::string after;   // append: the whole contents after it (what another device uploads)
    // The folder's rename or move by `mv`, its editor save by `sed -i` (a new file renamed over).
    bool tool = false;
    std::vector<TreeItem> tree;  // copyTree, unpackTree
    std::string aside;           // replaceByLink, putBack
    bool outside = false;        // replaceByLink

    std::string describe() const;
};

// What the operation makes of the tree (an empty file the folder makes stays local-only: the
// service refuses it; a name the folder cannot hold stays on the service alone).
void applyOperation(ExpectedTree& tree, const Operation& operation);

}  // namespace tessel::endtoend::trials
