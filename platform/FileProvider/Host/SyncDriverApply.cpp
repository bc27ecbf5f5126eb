// Applying the service's items to the state and the disk: updates (parents first, moves and
// renames followed on disk, items blocked by another's path retried), folders made or brought
// back, deletions that keep what has unsent changes, and the service changes that wait for a
// local change of the same item.

#include <sys/stat.h>

#include <algorithm>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/SafeFileName.h"
#include "FileProvider/Host/ServiceCall.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/Host/SyncDriverSupport.h"

namespace platform::fileprovider {

namespace {

// The identifiers of the items whose service change waits for a local one, one per line.
constexpr const char* kDeferredItemsKey = "deferredItems";

}  // namespace

void SyncDriver::applyRemoteItems(const std::vector<FileProviderItem>& items) {
    applyUpdates(items);
    std::lock_guard lock(shared_->mutex);
    shared_->downloadsRequested = true;
}

void SyncDriver::applyUpdates(const std::vector<FileProviderItem>& items) {
    // One transaction for all of them (a page of thousands of items would otherwise commit
    // thousands of times): what is lost to a kill is read and applied again from the same anchor,
    // and steps that change the disk commit on their own.
    std::vector<FileProviderItem> blocked;
    state_->batch([&] { blocked = applyUpdatesInBatch(items); });
    deferBlocked(blocked);
}

std::vector<FileProviderItem> SyncDriver::applyUpdatesInBatch(const std::vector<FileProviderItem>& items) {
    // Parents first, whatever order the items came in; an item whose path another record still
    // holds (two items swapping names) waits until the rest moved.
    std::map<ItemIdentifier, const FileProviderItem*> batch;
    for (const auto& item : items)
        if (!isContainerIdentifier(item.itemIdentifier) && item.itemIdentifier != item.parentItemIdentifier)
            batch[item.itemIdentifier] = &item;
    std::set<ItemIdentifier> visited;
    std::vector<const FileProviderItem*> blocked;
    std::function<void(const FileProviderItem&)> visit = [&](const FileProviderItem& item) {
        if (!visited.insert(item.itemIdentifier).second) return;
        auto parent = batch.find(item.parentItemIdentifier);
        if (parent != batch.end()) visit(*parent->second);
        if (applyAndMarkNewFolder(item) == Outcome::blocked) blocked.push_back(&item);
    };
    // No local pass runs in here: its records would join this open transaction, and a kill
    // before the commit would lose the records of what it had already sent. A page or a chunk of
    // a listing applies in moments; passes run between them and between downloads.
    for (const auto& [identifier, item] : batch) {
        // Cut short: the step is not recorded and runs again, blocked items with it.
        if (stopping()) return {};
        visit(*item);
    }
    std::vector<FileProviderItem> copies;
    for (const auto* item : blocked) copies.push_back(*item);
    return retryBlocked(std::move(copies));
}

std::vector<FileProviderItem> SyncDriver::retryBlocked(std::vector<FileProviderItem> blocked) {
    for (bool progress = true; progress && !blocked.empty() && !stopping();) {
        progress = false;
        std::vector<FileProviderItem> still;
        for (auto& item : blocked) {
            if (applyAndMarkNewFolder(item) == Outcome::blocked)
                still.push_back(std::move(item));
            else
                progress = true;
        }
        blocked = std::move(still);
    }
    return blocked;
}

void SyncDriver::deferBlocked(const std::vector<FileProviderItem>& blocked) {
    for (const auto& item : blocked)
        log("cannot place " + item.itemIdentifier + ": its path is held by another item");
    if (!blocked.empty()) {
        // A later complete listing places them once the other item has moved or gone. Its backoff
        // is its own: a listing that completes lifts that of failed runs, and one that ends with
        // the same item held would otherwise be followed by the next at once, for as long as it
        // stays held. Change runs go on meanwhile.
        std::lock_guard lock(shared_->mutex);
        shared_->relistDelay =
            std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->relistDelay * 2));
        shared_->relistAt = Clock::now() + shared_->relistDelay;
        shared_->notifyAll();
    }
}

bool SyncDriver::hasUnsentChanges(const HostItemRecord& record) const {
    if (record.dirtyFields.intersects(ItemFields::contents)) return true;
    if (record.isFolder || !record.path) return false;
    auto status = replica_->status(*record.path);
    if (!status) return false;
    if (!S_ISREG(status->st_mode)) return true;
    return !record.identity || FileIdentity::of(*status) != *record.identity;
}

void SyncDriver::moveAside(const std::string& path) {
    auto [parent, name] = ReplicaFolder::split(path);
    const std::string aside = ReplicaFolder::join(parent, replica_->conflictName(parent, name));
    replica_->rename(path, aside);
    log("kept both: the local " + path + " is now " + aside);
}

SyncDriver::Outcome SyncDriver::applyUpdate(const FileProviderItem& item) {
    // Read before the local side changed the item: applying it would undo that change here.
    if (changedHere_.count(item.itemIdentifier)) return defer(item.itemIdentifier);
    auto parent = state_->item(item.parentItemIdentifier);
    if (!parent) {
        log("skipped " + item.itemIdentifier + ": its folder " + item.parentItemIdentifier + " is not known");
        return Outcome::skipped;
    }
    auto existing = state_->item(item.itemIdentifier);
    if (existing && existing->isPending()) pendingApplied_ = true;
    HostItemRecord record = existing.value_or(HostItemRecord{});
    record.identifier = item.itemIdentifier;
    record.parent = parent->identifier;
    record.name = item.filename;
    record.isFolder = item.isFolder();
    if (item.itemVersion) record.version = *item.itemVersion;
    if (item.contentModificationDate && *item.contentModificationDate)
        record.contentModificationTimeNs = nanoseconds(**item.contentModificationDate);

    std::optional<std::string> reason;
    const auto unsafe = unsafeFileNameReason(item.filename);
    if (parent->excluded && parent->excludedReason == kKeptForItemsNotHeldHere && !unsafe &&
        bringBack(*parent))
        parent = state_->item(item.parentItemIdentifier);
    if (existing && existing->excluded && existing->excludedReason == kKeptForItemsNotHeldHere &&
        record.isFolder)
        reason = kKeptForItemsNotHeldHere;  // removed here: away until it holds what can be here
    else if (parent->excluded || !parent->path)
        reason = "The folder it is in is not synchronized.";
    else if (unsafe)
        reason = "The name cannot be used on this computer: " + *unsafe;
    if (reason) {
        pendingApplied_ = true;
        record.excluded = true;
        record.excludedReason = *reason;
        record.path.reset();
        record.identity.reset();
        record.downloadedContentVersion.reset();
        if (existing && existing->path) {
            removeSubtree(*existing, record);
        } else {
            state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
        }
        if (!existing || !existing->excluded) log("excluded " + item.itemIdentifier + ": " + *reason);
        return Outcome::applied;
    }
    record.excluded = false;
    record.excludedReason.clear();
    const std::string path = ReplicaFolder::join(*parent->path, item.filename);
    // A local item whose creation failed holds its path only to list it as pending: the service's
    // item of that name takes its place, in the same transaction, and what the disk holds there
    // is the download's to adopt (equal contents, or this host's own creation whose answer was
    // lost) or to keep beside. Left to wait, it would never be placed, and the local file never
    // sent: its creation would keep meeting the service's item.
    std::optional<ItemIdentifier> yielding;
    if (auto holder = state_->itemAtPath(path); holder && holder->identifier != record.identifier) {
        if (!isTemplateIdentifier(holder->identifier) || !state_->children(holder->identifier).empty())
            return Outcome::blocked;
        yielding = holder->identifier;
    }
    // The folder it goes into is not on disk where the state has it: the user moved or removed it
    // and the local side has not sent that yet. Placing anything there would make the folder
    // again; the item waits until the local change is sent.
    auto folderOnDisk = [&] {
        if (parent->path->empty()) return true;
        auto status = replica_->status(*parent->path);
        return status && S_ISDIR(status->st_mode);
    };

    if (existing && existing->path && *existing->path != path) {
        // Renamed or moved on the service: the disk copy follows, its unsent changes with it.
        state_->commitBatch();
        auto status = replica_->status(*existing->path);
        const bool placed = existing->isFolder || existing->identity;
        if (placed && (!status || S_ISDIR(status->st_mode) != record.isFolder || !folderOnDisk())) {
            // Both sides changed the item's place: the disk's change (a move, a removal, another
            // kind of item at its path) is sent first, then the service's item is read again. Its
            // version is learnt now, though: the disk's change is judged against it (an edit or a
            // removal over a version this side never had is a conflict, not an overwrite).
            learnVersion(*existing, record);
            return defer(item.itemIdentifier);
        }
        if (replica_->status(path)) moveAside(path);
        if (status) {
            const auto before = FileIdentity::of(*status);
            const bool unchanged =
                !record.isFolder && record.identity && S_ISREG(status->st_mode) && before == *record.identity;
            replica_->rename(*existing->path, path);
            // The rename changes the file's change time only. Anything else changed means the user
            // wrote to the file (or saved another in its place) as it moved: the record keeps what
            // it had, so the local side finds that edit and sends it.
            if (unchanged)
                if (auto moved = replica_->identity(path);
                    moved && moved->sameInode(before) && moved->size == before.size &&
                    moved->modificationTimeNs == before.modificationTimeNs)
                    record.identity = moved;
        }
        record.path = path;
        state_->write([&](HostStateDatabase::Transaction& t) {
            if (yielding) t.remove(*yielding);
            t.move(record.identifier, record.parent, record.name, path);
            t.put(record);
        });
        state_->commitBatch();
        undefer(record.identifier);
        return Outcome::applied;
    }
    if (!existing || !existing->path) {
        if (record.isFolder) {
            if (!folderOnDisk()) return defer(item.itemIdentifier);
            // A folder already there (made by a process killed before it recorded it) is adopted.
            auto status = replica_->status(path);
            if (status && !S_ISDIR(status->st_mode)) moveAside(path);
            replica_->makeDirectory(path);
            // Known by its inode from now on, so the local side tells its rename from a new folder.
            if (auto made = replica_->identity(path)) record.identity = made;
        }
        // A file is placed by its download, which also adopts or keeps a copy found there.
        record.path = path;
    }
    // A folder of the same place missing on disk was moved or removed by the user: the local side
    // sends that; it is never made again here.
    if (!existing || *existing != record)
        state_->write([&](HostStateDatabase::Transaction& t) {
            if (yielding) t.remove(*yielding);
            t.put(record);
        });
    undefer(record.identifier);
    return Outcome::applied;
}

bool SyncDriver::bringBack(const HostItemRecord& folder) {
    std::vector<HostItemRecord> chain{folder};
    for (;;) {
        auto above = state_->item(chain.back().parent);
        if (!above) return false;
        if (!above->excluded) {
            if (!above->path) return false;
            if (!above->path->empty()) {
                auto status = replica_->status(*above->path);
                if (!status || !S_ISDIR(status->st_mode)) return false;
            }
            break;
        }
        if (above->excludedReason != kKeptForItemsNotHeldHere) return false;
        chain.push_back(std::move(*above));
    }
    std::string at = *state_->item(chain.back().parent)->path;
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
        const std::string path = ReplicaFolder::join(at, folder->name);
        if (auto holder = state_->itemAtPath(path); holder && holder->identifier != folder->identifier)
            return false;
        auto status = replica_->status(path);
        if (status && !S_ISDIR(status->st_mode)) moveAside(path);
        replica_->makeDirectory(path);
        folder->excluded = false;
        folder->excludedReason.clear();
        folder->path = path;
        folder->identity = replica_->identity(path);
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*folder); });
        log("made " + path + " again: the service put in it what can be here");
        at = path;
    }
    return true;
}

void SyncDriver::learnVersion(HostItemRecord known, const HostItemRecord& reported) {
    if (known.version == reported.version &&
        known.contentModificationTimeNs == reported.contentModificationTimeNs)
        return;
    known.version = reported.version;
    known.contentModificationTimeNs = reported.contentModificationTimeNs;
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(known); });
}

SyncDriver::Outcome SyncDriver::applyAndMarkNewFolder(const FileProviderItem& item) {
    if (!item.isFolder()) return applyUpdate(item);
    const auto before = state_->item(item.itemIdentifier);
    const auto outcome = applyUpdate(item);
    if ((outcome == Outcome::deferred || outcome == Outcome::blocked) && before &&
        before->parent != item.parentItemIdentifier)
        unappliedFolderMoves_.insert(item.itemIdentifier);
    else
        unappliedFolderMoves_.erase(item.itemIdentifier);
    if (applyingListing_ || outcome != Outcome::applied || (before && before->path)) return outcome;
    // Made now: marked in the batch that recorded it, before anything can commit the record alone.
    if (auto made = state_->item(item.itemIdentifier); made && made->isFolder && made->path)
        state_->write([&](HostStateDatabase::Transaction& t) { t.markUnlisted(made->identifier); });
    return outcome;
}

SyncDriver::Outcome SyncDriver::defer(const ItemIdentifier& identifier) {
    if (deferred_.insert(identifier).second) {
        log("waiting with the service's change of " + identifier + ": it changed here too");
        saveDeferred();
    }
    return Outcome::deferred;
}

void SyncDriver::undefer(const ItemIdentifier& identifier) {
    if (deferred_.erase(identifier)) saveDeferred();
}

void SyncDriver::saveDeferred() {
    HostStateDatabase::Bytes bytes;
    for (const auto& identifier : deferred_) {
        for (char c : identifier) bytes.push_back(static_cast<std::byte>(c));
        bytes.push_back(std::byte{'\n'});
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (bytes.empty())
            t.removeAnchor(kDeferredItemsKey);
        else
            t.setAnchor(kDeferredItemsKey, bytes);
    });
}

void SyncDriver::loadDeferred() {
    deferred_.clear();
    auto bytes = state_->anchor(kDeferredItemsKey);
    if (!bytes) return;
    std::string identifier;
    for (auto byte : *bytes) {
        if (byte == std::byte{'\n'}) {
            if (!identifier.empty()) deferred_.insert(std::exchange(identifier, {}));
        } else {
            identifier.push_back(static_cast<char>(byte));
        }
    }
}

bool SyncDriver::readDeferredAgain() {
    // Each is read as the service has it now: the local side may have sent its own change of it
    // meanwhile (then the service's item says so), or the disk may be as the state has it again.
    // What is read now is newer than anything the local side changed before.
    changedHere_.clear();
    const std::vector<ItemIdentifier> identifiers(deferred_.begin(), deferred_.end());
    for (const auto& identifier : identifiers) {
        if (stopping()) return false;
        // Also when the state dropped it meanwhile: the local side deleted its folder while the
        // service moved it out of there, and then it is the service's to bring (a lookup of one
        // deleted here answers that it is gone).
        auto answer = std::make_shared<Awaited<std::pair<std::optional<FileProviderItem>, ErrorPtr>>>();
        extension_->item(identifier, Request::system(),
                         [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                             answer->set({std::move(item), std::move(error)});
                         });
        auto result = await(*answer);
        if (!result) return false;
        if (result->first) {
            applyUpdates({*result->first});
            // Not placed (its folder is not known here): the next change run that names it does.
            // Changed here while the answer came (a local pass ran meanwhile, and may have taken
            // its record with its folder's deletion), it waits to be read once more instead.
            if (!state_->item(identifier) && !changedHere_.count(identifier)) undefer(identifier);
        } else if (isFileProvider(result->second, FileProviderErrorCode::noSuchItem)) {
            undefer(identifier);
            applyDeletion(identifier);
        } else {
            log("lookup of " + identifier + " failed, read again later: " + describe(result->second));
        }
    }
    return true;
}

void SyncDriver::applyDeletion(const ItemIdentifier& identifier) {
    if (isContainerIdentifier(identifier)) return;
    auto record = state_->item(identifier);
    if (!record) return;
    removeSubtree(*record, std::nullopt);
}

void SyncDriver::removeSubtree(const HostItemRecord& record,
                               const std::optional<HostItemRecord>& replacement) {
    // The removals on disk are recorded at once (a kill must not leave records of files already
    // gone, which would read as removed locally and be deleted on the service).
    state_->commitBatch();
    auto descendants = state_->descendants(record.identifier);  // deepest first
    descendants.push_back(record);
    if (std::any_of(descendants.begin(), descendants.end(),
                    [](const HostItemRecord& item) { return item.isPending(); }))
        pendingApplied_ = true;
    for (const auto& item : descendants) {
        if (!item.path) continue;
        if (item.isFolder) {
            if (!replica_->removeEmptyDirectory(*item.path))
                log("kept the folder " + *item.path + ": it holds files not on the service");
        } else if (hasUnsentChanges(item)) {
            // Sent again as a new item by the local side, under a re-created folder if need be.
            log("kept " + *item.path + ": it has changes not yet sent");
        } else {
            replica_->removeFile(*item.path);
        }
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& item : descendants) t.remove(item.identifier);
        if (replacement) t.put(*replacement);
    });
    state_->commitBatch();
    for (const auto& item : descendants) unappliedFolderMoves_.erase(item.identifier);
}

}  // namespace platform::fileprovider
