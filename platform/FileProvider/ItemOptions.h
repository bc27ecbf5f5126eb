#pragma once
// The options that come with a creation, a modification or a deletion.

namespace platform::fileprovider {

struct CreateItemOptions {
    // The item may already exist on the service (an import of existing files, or a re-creation
    // after the host lost its state): the extension should look for it before creating a copy.
    bool mayAlreadyExist = false;
    // The item is re-created because the service deleted it while it had local changes.
    bool deletionConflicted = false;
};

struct ModifyItemOptions {
    bool mayAlreadyExist = false;
};

struct DeleteItemOptions {
    // A folder goes with everything in it.
    bool recursive = false;
};

}  // namespace platform::fileprovider
