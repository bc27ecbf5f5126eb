#pragma once
// The disk-to-service decision: which extension calls turn the local changes into service changes.
// A pure function of the changes and the synced state, so every decision can be checked in a
// table and taken again, the same, after a restart.

#include <string>
#include <string_view>
#include <vector>

#include "FileProvider/Host/FileIdentity.h"
#include "FileProvider/Host/LocalChange.h"
#include "FileProvider/ItemFields.h"
#include "FileProvider/ItemIdentifier.h"

namespace platform::fileprovider {

struct ServiceCall {
    enum class Kind { createItem, modifyItem, deleteItem };

    Kind kind = Kind::createItem;
    // createItem: the template's identifier (templateIdentifier()); otherwise the synced item's.
    ItemIdentifier identifier;
    // createItem, and modifyItem when the item changed folders: the folder it is in now, which
    // may be the template identifier of a folder created earlier in the same plan.
    ItemIdentifier parentIdentifier;
    std::string filename;  // createItem, and modifyItem when the name changed
    bool isFolder = false;
    ItemFields fields;
    std::string relativePath;  // on disk now (what a snapshot copies); the synced path for deleteItem
    FileIdentity identity;     // on disk now; the synced one for deleteItem

    friend bool operator==(const ServiceCall&, const ServiceCall&) = default;
};

// The identifier of a creation's template: a prefix the service's identifiers (canonical decimal
// integers) never have, and the inode, unique among the replica's live files.
ItemIdentifier templateIdentifier(const FileIdentity& identity);
bool isTemplateIdentifier(std::string_view identifier);

// The calls for `changes` (in the order localChanges gives: parents first, deletions last), with
// `synced` the records the changes were found against. A folder deleted with what it held is
// deleted once; a modification that changes nothing the service holds (a folder made again under
// its own name) makes no call. The host checks a folder has no child it has not seen on the
// service before it sends the folder's deletion.
std::vector<ServiceCall> planServiceCalls(const std::vector<LocalChange>& changes,
                                          const std::vector<SyncedRecord>& synced);

}  // namespace platform::fileprovider
