#pragma once
// An operation of the randomized two-sided test: what one side does to the tree (the folder
// through the file system, the service through its REST API as another device).

#include <string>

#include "SyncTrialModel.h"

namespace tessel::endtoend::trials {

enum class Side { local, remote };

struct Operation {
    enum class Kind { createFile, createFolder, overwrite, append, editorSave, rename, move, remove };
    Side side = Side::local;
    Kind kind = Kind::createFile;
    std::string path;
    std::string target;  // rename, move: the new path
    std::string bytes;   // createFile, overwrite, editorSave: the contents; append: what is added
    std::string after;   // append: the whole contents after it (what another device uploads)

    std::string describe() const;
};

// What the operation makes of the tree (an empty file the folder makes stays local-only: the
// service refuses it).
void applyOperation(ExpectedTree& tree, const Operation& operation);

}  // namespace tessel::endtoend::trials
