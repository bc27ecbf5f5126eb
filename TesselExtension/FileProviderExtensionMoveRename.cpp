// Move and rename of items: both first look for the item's (new) name under its (new) folder on
// the service; the same item there means the change is already made, another one is a clash.

#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Managers/NetworkManager.h"
#include "MetadataFieldRules.h"
#include "NameRules.h"
#include "OperationLog.h"
#include "ThrowError.h"
#include "Utils/CommonError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {
// Carries a new folder or a new name from the host to the service and keeps the modification
// bookkeeping in step. With a local record at hand, moveItem and renameItem first write an
// unsynced entry; they look the name up, send the change, and then record the service's answer as
// synced or the failure as unsynced with its error. Both return the service's item plus the fields
// still to be sent, so a change of folder and name together takes two rounds. renameBeforeMove
// puts the name first when the old name is taken in the destination.
ErrorPtr currentError() {
    return foundation::Error::from(std::current_exception());
}
}  // namespace

FileProviderExtension::ItemChange FileProviderExtension::moveItem(const FileProviderItem& item,
                                                                  ItemFields fields,
                                                                  const ProgressPtr& progress,
                                                                  std::stop_token stop) {
    const SystemItem system = systemItem(item);
    // This call settles the folder only; a new name in the same change is not sent here and is
    // left for stillPendingFields to report.
    const ItemFields pending = stillPendingFields(fields - ItemFields::parentItemIdentifier);
    std::optional<LocalItem> local;
    // A failed lookup counts as no record: the move still goes ahead, only without the entries
    // that need the old folder.
    try {
        local = repository->item(item.itemIdentifier);
    } catch (...) {
    }
    std::optional<std::int64_t> oldParent;
    if (local) {
        oldParent = local->parentId();
        fileModificationUseCase->unsyncedItem(FileModificationType::fileMovedOnSystem(*oldParent), system,
                                              nullptr, stop);
    }

    auto found =
        NetworkManager::findItem(item.filename, item.parentItemIdentifier, progression(progress, 10), stop);
    if (found && found->itemIdentifier() == item.itemIdentifier) {
        if (oldParent)
            fileModificationUseCase->syncedItem(FileModificationType::fileMovedOnServer(*oldParent), *found);
        return {*found, pending};
    }
    if (!found && fields.contains(ItemFields::filename)) {
        if (auto renamed = renameBeforeMove(item, fields, progress, stop)) return *renamed;
    }
    // This clash is thrown outside the try below, so it is recorded as a conflict on the service's
    // item and not as a failed move of this one.
    if (found) {
        fileModificationUseCase->syncedItem(FileModificationType::Kind::fileConflicts, *found);
        throwError(collisionError(repository->makeLocalItem(*found).itemIdentifier()));
    }
    try {
        Item moved = NetworkManager::moveItem(item.itemIdentifier, item.parentItemIdentifier,
                                              progression(progress, 90), stop);
        if (oldParent)
            fileModificationUseCase->syncedItem(FileModificationType::fileMovedOnSystem(*oldParent), moved);
        return {moved, pending};
    } catch (...) {
        // currentError reads the exception being handled, so it has to be called inside this
        // block.
        if (oldParent)
            fileModificationUseCase->unsyncedItem(FileModificationType::fileMovedOnSystem(*oldParent), system,
                                                  currentError(), stop);
        throw;
    }
}

// Returns the finished rename, or nothing when moveItem should go on with the plain move. Example:
// a.txt in folder A is to become b.txt in folder B, and B holds another a.txt. If b.txt is free in
// A, the item becomes b.txt there and the folder comes back as pending.
std::optional<FileProviderExtension::ItemChange> FileProviderExtension::renameBeforeMove(
    const FileProviderItem& item, ItemFields fields, const ProgressPtr& progress, std::stop_token stop) {
    // The service moves an item under the name it has: where the destination holds another item
    // of that name, the move would clash there on every attempt, though the new name is free. The
    // rename goes first, in the folder the item is still in, and the move follows as pending.
    const Item current = NetworkManager::getItem(item.itemIdentifier, {}, stop);
    const fp::ItemIdentifier folderNow = current.parentItemIdentifier();
    if (current.name == item.filename || folderNow == item.parentItemIdentifier) return std::nullopt;
    auto namesake = NetworkManager::findItem(current.name, item.parentItemIdentifier, {}, stop);
    if (!namesake || namesake->itemIdentifier() == item.itemIdentifier) return std::nullopt;
    // In the example, a b.txt already in A would make the rename clash in its turn, so the plain
    // move is tried instead.
    if (NetworkManager::findItem(item.filename, folderNow, {}, stop)) return std::nullopt;
    FileProviderItem inPlace = item;
    // renameItem looks for the new name under the item's parent, so the copy must name the present
    // folder and not the destination.
    inPlace.parentItemIdentifier = folderNow;
    ItemChange renamed = renameItem(inPlace, fields - ItemFields::parentItemIdentifier, progress, stop);
    // The folder was taken out of the fields for the rename; without putting it back, the result
    // would not tell that the move is still to come.
    renamed.pending.insert(ItemFields::parentItemIdentifier);
    return renamed;
}

// Refuses a forbidden name before any request, then looks the new name up, and only then fetches
// the service's item to rename it. A failure on the way is recorded against the old name, where
// one is known, and passed on to the caller.
FileProviderExtension::ItemChange FileProviderExtension::renameItem(const FileProviderItem& item,
                                                                    ItemFields fields,
                                                                    const ProgressPtr& progress,
                                                                    std::stop_token stop) {
    const SystemItem system = systemItem(item);
    const ItemFields pending = stillPendingFields(fields - ItemFields::filename);
    const std::string& newName = item.filename;
    std::optional<LocalItem> local;
    try {
        local = repository->item(item.itemIdentifier);
    } catch (...) {
    }
    // Stays empty without a local record, and then the steps up to the fetch of the service's item
    // write no unsynced entry.
    std::optional<std::string> oldName;
    auto recordUnsynced = [&](const std::string& name, const ErrorPtr& error) {
        fileModificationUseCase->unsyncedItem(FileModificationType::fileRenamedOnSystem(name), system, error,
                                              stop);
    };
    if (local) {
        oldName = local->filename();
        recordUnsynced(*oldName, nullptr);
    }

    if (isForbiddenFileName(newName)) {
        extensionLogger().debug("rename(" + newName + "): forbidden filename, end");
        auto error = std::make_shared<CommonError>(CommonError::invalidFilename);
        if (oldName) recordUnsynced(*oldName, error);
        throw *error;
    }

    std::optional<Item> found;
    try {
        found = NetworkManager::findItem(newName, item.parentItemIdentifier, progression(progress, 10), stop);
    } catch (...) {
        if (oldName) recordUnsynced(*oldName, currentError());
        throw;
    }
    if (found && found->itemIdentifier() == item.itemIdentifier) {
        if (oldName)
            fileModificationUseCase->syncedItem(FileModificationType::fileRenamedOnServer(*oldName), *found);
        return {*found, pending};
    }
    if (found) {
        fileModificationUseCase->syncedItem(FileModificationType::Kind::fileConflicts, *found);
        auto error = std::make_shared<foundation::Error>(
            collisionError(repository->makeLocalItem(*found).itemIdentifier()));
        if (oldName) recordUnsynced(*oldName, error);
        throwError(*error);
    }

    Item current;
    try {
        current = NetworkManager::getItem(item.itemIdentifier, {}, stop);
    } catch (...) {
        if (oldName) recordUnsynced(*oldName, currentError());
        throw;
    }
    // From here the service's name serves as the old name: it can differ from the local record's,
    // and it exists even without a record. It must be saved before the next line overwrites it.
    const std::string serviceOldName = current.name;
    current.name = newName;
    recordUnsynced(serviceOldName, nullptr);
    Item renamed;
    try {
        renamed = NetworkManager::renameItem(current, progression(progress, 90), stop);
    } catch (...) {
        recordUnsynced(serviceOldName, currentError());
        throw;
    }
    fileModificationUseCase->syncedItem(FileModificationType::fileRenamedOnSystem(serviceOldName), renamed);
    return {renamed, pending};
}

}  // namespace tessel
