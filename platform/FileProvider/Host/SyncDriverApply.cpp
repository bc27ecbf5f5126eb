// Applying the service's items to the state and the disk: updates (parents first, moves and
// renames followed on disk, items blocked by another's path retried), folders made or brought
// back, deletions that keep what has unsent changes, and the service changes that wait for a
// local change of the same item.

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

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
// The identifiers of the items whose service change the disk refused (see setAside()).
constexpr const char* kSetAsideItemsKey = "itemsSetAside";

// Complete listings that end with an item still held from its path, after which the host lists
// the account for it no more (from the first listing, with the default backoff: relistings 2, 4,
// 8, 16 and 32 s after each other, about a minute). Another device's two items of one name may
// stand so for good; a listing of the whole account every five minutes for as long changes
// nothing.
constexpr int kListingsForABlock = 6;

// Whether the pending list reads otherwise once `before` became `after`: the item joins or leaves
// it, or something the list shows of it changed (what the sender's notice compares).
bool pendingListDiffers(const std::optional<HostItemRecord>& before,
                        const std::optional<HostItemRecord>& after) {
    const bool was = before && before->isPending();
    const bool is = after && after->isPending();
    if (was != is) return true;
    if (!was) return false;
    auto shown = [](const HostItemRecord& record) {
        std::optional<std::pair<std::int64_t, std::int64_t>> identity;
        if (record.identity)
            identity.emplace(static_cast<std::int64_t>(record.identity->size),
                             static_cast<std::int64_t>(record.identity->modificationTimeNs));
        return std::tuple(record.identifier, record.parent, record.name, record.path,
                          record.contentModificationTimeNs, identity, record.lastError, record.excludedReason,
                          record.excluded, record.dirtyFields.rawValue());
    };
    return shown(*before) != shown(*after);
}

// The record of `item` as the service reports it, over what the state knew of it (`existing`):
// where it is on disk is not decided here.
HostItemRecord reportedRecord(const FileProviderItem& item, const ItemIdentifier& parent,
                              const std::optional<HostItemRecord>& existing) {
    HostItemRecord record = existing.value_or(HostItemRecord{});
    record.identifier = item.itemIdentifier;
    record.parent = parent;
    record.name = item.filename;
    record.isFolder = item.isFolder();
    if (item.itemVersion) record.version = *item.itemVersion;
    if (auto date = contentDateOf(item)) record.contentModificationTimeNs = date;
    return record;
}

}  // namespace

void SyncDriver::applyRemoteItems(const std::vector<FileProviderItem>& items) {
    // Items the local pass created on the service, or found there in its place.
    changedFromHere_ = true;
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
    deferBlocked(blocked, false);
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
        if (applyOrSetAside(item) == Outcome::blocked) blocked.push_back(&item);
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
            if (applyOrSetAside(item) == Outcome::blocked)
                still.push_back(std::move(item));
            else
                progress = true;
        }
        blocked = std::move(still);
    }
    return blocked;
}

void SyncDriver::deferBlocked(const std::vector<FileProviderItem>& blocked, bool afterListing) {
    bool relist = false;
    std::map<ItemIdentifier, int> listings;
    for (const auto& item : blocked) {
        log("cannot place " + item.itemIdentifier + ": its path is held by another item");
        // Given up on already: what frees its path is reported by a change run.
        if (notPlaced_.count(item.itemIdentifier)) continue;
        auto known = blockedListings_.find(item.itemIdentifier);
        int count = known == blockedListings_.end() ? 0 : known->second;
        if (afterListing) ++count;
        if (count >= kListingsForABlock) {
            markNotPlaced(item);
            continue;
        }
        listings[item.itemIdentifier] = count;
        relist = true;
    }
    if (afterListing)
        blockedListings_ = std::move(listings);
    else
        blockedListings_.merge(listings);
    std::lock_guard lock(shared_->mutex);
    if (!relist) {
        // A listing that leaves nothing to relist for starts the next block's backoff afresh.
        if (afterListing) shared_->relistDelay = Milliseconds(0);
        return;
    }
    // A later complete listing places them once the other item has moved or gone. Its backoff is
    // its own: a listing that completes lifts that of failed runs, and one that ends with the same
    // item held would otherwise be followed by the next at once, for as long as it stays held.
    // Change runs go on meanwhile.
    shared_->relistDelay =
        std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->relistDelay * 2));
    shared_->relistAt = Clock::now() + shared_->relistDelay;
    shared_->notifyAll();
}

void SyncDriver::markNotPlaced(const FileProviderItem& item) {
    notPlaced_.insert(item.itemIdentifier);
    blockedListings_.erase(item.itemIdentifier);
    log("not placing " + item.itemIdentifier +
        " until its folder changes on the service: " + kNameHeldByAnotherItem);
    auto existing = state_->item(item.itemIdentifier);
    HostItemRecord record;
    if (existing && existing->path) {
        // It keeps the place it had; the service's new name waits, shown pending, unless the
        // local side shows a reason of its own there.
        if (!existing->lastError.empty()) return;
        record = *existing;
        record.lastError = kNameHeldByAnotherItem;
    } else {
        // Recorded away from the disk (a record on disk must have a path, and this one has none to
        // take), so the pending list shows it and a restart knows it.
        if (!state_->item(item.parentItemIdentifier)) return;
        record = reportedRecord(item, item.parentItemIdentifier, existing);
        record.excluded = true;
        record.excludedReason = kNameHeldByAnotherItem;
        record.path.reset();
        record.identity.reset();
        record.downloadedContentVersion.reset();
    }
    if (existing && *existing == record) return;
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    notePending(existing, record);
}

void SyncDriver::notePending(const std::optional<HostItemRecord>& before,
                             const std::optional<HostItemRecord>& after) {
    if (pendingListDiffers(before, after)) pendingApplied_ = true;
}

SyncDriver::Outcome SyncDriver::applyOrSetAside(const FileProviderItem& item) {
    try {
        const auto outcome = applyAndMarkNewFolder(item);
        settleAside(item.itemIdentifier);
        if (outcome != Outcome::blocked) {
            notPlaced_.erase(item.itemIdentifier);
            blockedListings_.erase(item.itemIdentifier);
        }
        return outcome;
    } catch (const foundation::Error& e) {
        // The state's own failures fail the step; only what the disk refused waits on its own.
        if (e.domain() != foundation::kPosixErrorDomain) throw;
        if (item.isFolder())
            if (auto known = state_->item(item.itemIdentifier);
                known && known->parent != item.parentItemIdentifier)
                unappliedFolderMoves_.insert(item.itemIdentifier);
        setAside(item.itemIdentifier, e.description());
        return Outcome::skipped;
    }
}

void SyncDriver::setAside(const ItemIdentifier& identifier, const std::string& why) {
    auto [entry, added] = setAside_.try_emplace(identifier);
    auto& aside = entry->second;
    aside.delay = std::min(options_.backoffCap, std::max(options_.backoffBase, aside.delay * 2));
    aside.at = Clock::now() + aside.delay;
    aside.reason = why;
    log("set aside the service's change of " + identifier + ", tried again in " +
        std::to_string(aside.delay.count()) + " ms: " + why);
    setAsideChanged(added);
    // Shown in the pending list on its record, unless the local side shows a reason there (or the
    // retry could not even look, and the reason shown stays).
    if (why.empty()) return;
    auto record = state_->item(identifier);
    if (!record || (!record->lastError.empty() && !isNotAppliedHereReason(record->lastError))) return;
    const std::string reason = std::string(kNotAppliedHerePrefix) + why;
    if (record->lastError == reason) return;
    auto shown = *record;
    shown.lastError = reason;
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(shown); });
    notePending(record, shown);
}

void SyncDriver::settleAside(const ItemIdentifier& identifier) {
    if (setAside_.erase(identifier) == 0) return;
    setAsideChanged(true);
    if (auto record = state_->item(identifier); record && isNotAppliedHereReason(record->lastError)) {
        auto settled = *record;
        settled.lastError.clear();
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(settled); });
        notePending(record, settled);
    }
}

void SyncDriver::setAsideChanged(bool which) {
    std::vector<ItemIdentifier> identifiers;
    std::optional<Clock::time_point> earliest;
    for (const auto& [identifier, aside] : setAside_) {
        identifiers.push_back(identifier);
        if (!earliest || aside.at < *earliest) earliest = aside.at;
    }
    if (which) saveIdentifiers(kSetAsideItemsKey, identifiers);
    std::lock_guard lock(shared_->mutex);
    shared_->setAsideAt = earliest;
    shared_->notifyAll();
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
    log("kept both: the local " + path + " is now " + replica_->moveAside(path));
}

SyncDriver::Outcome SyncDriver::applyUpdate(const FileProviderItem& item) {
    // Read before the local side changed the item: applying it would undo that change here.
    if (changedHere_.count(item.itemIdentifier)) return defer(item.itemIdentifier);
    auto parent = state_->item(item.parentItemIdentifier);
    if (!parent) {
        log("skipped " + item.itemIdentifier + ": its folder " + item.parentItemIdentifier + " is not known");
        return Outcome::skipped;
    }
    const auto existing = state_->item(item.itemIdentifier);
    HostItemRecord record = reportedRecord(item, parent->identifier, existing);
    // Why the service's change waited is over once it is applied (while it is blocked or waits,
    // nothing is written and the reason stays).
    if (isNotAppliedHereReason(record.lastError) || record.lastError == kNameHeldByAnotherItem)
        record.lastError.clear();
    if (auto reason = awayReason(item, existing, parent))
        return applyAway(existing, std::move(record), *reason);
    record.excluded = false;
    record.excludedReason.clear();
    const std::string path = ReplicaFolder::join(*parent->path, item.filename);
    std::optional<ItemIdentifier> yielding;
    if (!claimPath(record, path, yielding)) return Outcome::blocked;
    if (existing && existing->path && *existing->path != path)
        return applyMove(*existing, std::move(record), *parent, path, yielding);
    return applyInPlace(existing, std::move(record), *parent, path, yielding);
}

std::optional<std::string> SyncDriver::awayReason(const FileProviderItem& item,
                                                  const std::optional<HostItemRecord>& existing,
                                                  std::optional<HostItemRecord>& parent) {
    const auto unsafe = unsafeFileNameReason(item.filename);
    // Removed here: away until it holds what can be here.
    const bool staysKept = existing && existing->excluded &&
                           existing->excludedReason == kKeptForItemsNotHeldHere && item.isFolder();
    // Only an item this computer can hold brings the kept folders above it back: a kept folder
    // inside them stays away, and so do they.
    if (parent->excluded && parent->excludedReason == kKeptForItemsNotHeldHere && !unsafe && !staysKept &&
        bringBack(*parent))
        parent = state_->item(item.parentItemIdentifier);
    if (staysKept) return kKeptForItemsNotHeldHere;
    if (parent->excluded || !parent->path) return "The folder it is in is not synchronized.";
    if (unsafe) return "The name cannot be used on this computer: " + *unsafe;
    return std::nullopt;
}

SyncDriver::Outcome SyncDriver::applyAway(const std::optional<HostItemRecord>& existing,
                                          HostItemRecord record, const std::string& reason) {
    record.excluded = true;
    record.excludedReason = reason;
    record.path.reset();
    record.identity.reset();
    record.downloadedContentVersion.reset();
    notePending(existing, record);
    if (existing && existing->path) {
        removeSubtree(*existing, record);
    } else {
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    }
    if (!existing || !existing->excluded) log("excluded " + record.identifier + ": " + reason);
    return Outcome::applied;
}

bool SyncDriver::claimPath(const HostItemRecord& record, const std::string& path,
                           std::optional<ItemIdentifier>& yielding) {
    // A local item whose creation failed holds its path only to list it as pending: the service's
    // item of that name takes its place, in the same transaction, and what the disk holds there
    // is the download's to adopt (equal contents, or this host's own creation whose answer was
    // lost) or to keep beside. Left to wait, it would never be placed, and the local file never
    // sent: its creation would keep meeting the service's item.
    auto holder = state_->itemAtPath(path);
    if (!holder || holder->identifier == record.identifier) return true;
    if (!isTemplateIdentifier(holder->identifier) || !state_->children(holder->identifier).empty())
        return false;
    yielding = holder->identifier;
    return true;
}

// The folder an item goes into is not on disk where the state has it: the user moved or removed
// it (another folder may stand at its path now, moved there) and the local side has not sent that
// yet. Placing anything there would make the folder again, or put the item into another; the item
// waits until the local change is sent.
bool SyncDriver::folderOnDisk(const HostItemRecord& folder) const {
    if (folder.path->empty()) return true;
    auto status = replica_->status(*folder.path);
    return status && S_ISDIR(status->st_mode) &&
           (!folder.identity || folder.identity->sameInode(FileIdentity::of(*status)));
}

SyncDriver::Outcome SyncDriver::applyMove(const HostItemRecord& existing, HostItemRecord record,
                                          const HostItemRecord& parent, const std::string& path,
                                          const std::optional<ItemIdentifier>& yielding) {
    // Renamed or moved on the service: the disk copy follows, its unsent changes with it.
    state_->commitBatch();
    auto status = replica_->status(*existing.path);
    if (status && !S_ISDIR(status->st_mode) && !S_ISREG(status->st_mode) && folderOnDisk(parent))
        return placeAnew(existing, std::move(record), path, yielding);
    const bool placed = existing.isFolder || existing.identity;
    if (placed && (!status || S_ISDIR(status->st_mode) != record.isFolder || !folderOnDisk(parent))) {
        // Both sides changed the item's place: the disk's change (a move, a removal, another kind
        // of item at its path) is sent first, then the service's item is read again. Its version
        // is learnt now, though: the disk's change is judged against it (an edit or a removal over
        // a version this side never had is a conflict, not an overwrite).
        learnVersion(existing, record);
        return defer(record.identifier);
    }
    if (replica_->status(path)) moveAside(path);
    if (status) {
        const auto before = FileIdentity::of(*status);
        const bool unchanged =
            !record.isFolder && record.identity && S_ISREG(status->st_mode) && before == *record.identity;
        replica_->rename(*existing.path, path);
        // The rename changes the file's change time only. Anything else changed means the user
        // wrote to the file (or saved another in its place) as it moved: the record keeps what it
        // had, so the local side finds that edit and sends it.
        if (unchanged)
            if (auto moved = replica_->identity(path); moved && moved->sameInode(before) &&
                                                       moved->size == before.size &&
                                                       moved->modificationTimeNs == before.modificationTimeNs)
                record.identity = moved;
    }
    record.path = path;
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (yielding) t.remove(*yielding);
        t.move(record.identifier, record.parent, record.name, path);
        t.put(record);
    });
    // A failed creation that gave up its path leaves the pending list.
    if (yielding) pendingApplied_ = true;
    notePending(existing, record);
    state_->commitBatch();
    undefer(record.identifier);
    return Outcome::applied;
}

SyncDriver::Outcome SyncDriver::applyInPlace(const std::optional<HostItemRecord>& existing,
                                             HostItemRecord record, const HostItemRecord& parent,
                                             const std::string& path,
                                             const std::optional<ItemIdentifier>& yielding) {
    if (!existing || !existing->path) {
        if (record.isFolder) {
            if (!folderOnDisk(parent)) return defer(record.identifier);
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
    if (!existing || *existing != record) {
        state_->write([&](HostStateDatabase::Transaction& t) {
            if (yielding) t.remove(*yielding);
            t.put(record);
        });
        if (yielding) pendingApplied_ = true;
        notePending(existing, record);
    }
    undefer(record.identifier);
    return Outcome::applied;
}

SyncDriver::Outcome SyncDriver::placeAnew(const HostItemRecord& existing, HostItemRecord record,
                                          const std::string& path,
                                          const std::optional<ItemIdentifier>& yielding) {
    if (replica_->status(path)) moveAside(path);
    // Whatever stood for it at its old place is not it: no local change of it waits to be sent.
    record.path = path;
    record.lastError.clear();
    record.dirtyFields = ItemFields();
    record.identity.reset();
    record.downloadedContentVersion.reset();
    if (record.isFolder) {
        replica_->makeDirectory(path);
        record.identity = replica_->identity(path);
    }
    // Nothing of what it holds is on disk (it was under the link, never reached through it): its
    // folders are made at the new place, parents first, and its files come down there.
    std::vector<HostItemRecord> below;
    auto descendants = state_->descendants(record.identifier);
    for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) {
        if (!it->path) continue;
        HostItemRecord moved = *it;
        moved.path = path + it->path->substr(existing.path->size());
        moved.identity.reset();
        moved.downloadedContentVersion.reset();
        if (moved.isFolder) {
            replica_->makeDirectory(*moved.path);
            moved.identity = replica_->identity(*moved.path);
        }
        below.push_back(std::move(moved));
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (yielding) t.remove(*yielding);
        t.move(record.identifier, record.parent, record.name, path);
        t.put(record);
        for (const auto& moved : below) t.put(moved);
    });
    if (yielding) pendingApplied_ = true;
    notePending(existing, record);
    state_->commitBatch();
    log("placed " + path + " anew: what is at " + *existing.path + " here is not it, and stays");
    undefer(record.identifier);
    {
        std::lock_guard lock(shared_->mutex);
        shared_->downloadsRequested = true;
    }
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
        const auto kept = *folder;
        folder->excluded = false;
        folder->excludedReason.clear();
        folder->path = path;
        folder->identity = replica_->identity(path);
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*folder); });
        notePending(kept, *folder);
        log("made " + path + " again: the service put in it what can be here");
        at = path;
    }
    return true;
}

void SyncDriver::learnVersion(HostItemRecord known, const HostItemRecord& reported) {
    if (known.version == reported.version &&
        known.contentModificationTimeNs == reported.contentModificationTimeNs)
        return;
    const auto before = known;
    known.version = reported.version;
    known.contentModificationTimeNs = reported.contentModificationTimeNs;
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(known); });
    notePending(before, known);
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
    saveIdentifiers(kDeferredItemsKey, {deferred_.begin(), deferred_.end()});
}

void SyncDriver::saveIdentifiers(const char* key, const std::vector<ItemIdentifier>& identifiers) {
    HostStateDatabase::Bytes bytes;
    for (const auto& identifier : identifiers) {
        for (char c : identifier) bytes.push_back(static_cast<std::byte>(c));
        bytes.push_back(std::byte{'\n'});
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (bytes.empty())
            t.removeAnchor(key);
        else
            t.setAnchor(key, bytes);
    });
}

std::vector<ItemIdentifier> SyncDriver::loadIdentifiers(const char* key) const {
    std::vector<ItemIdentifier> identifiers;
    auto bytes = state_->anchor(key);
    if (!bytes) return identifiers;
    std::string identifier;
    for (auto byte : *bytes) {
        if (byte == std::byte{'\n'}) {
            if (!identifier.empty()) identifiers.push_back(std::exchange(identifier, {}));
        } else {
            identifier.push_back(static_cast<char>(byte));
        }
    }
    return identifiers;
}

void SyncDriver::loadDeferred() {
    const auto deferred = loadIdentifiers(kDeferredItemsKey);
    deferred_ = {deferred.begin(), deferred.end()};
    // What the disk refused before the stop is tried again at once: the cause may be gone.
    setAside_.clear();
    for (const auto& identifier : loadIdentifiers(kSetAsideItemsKey))
        setAside_[identifier] = {Clock::now(), Milliseconds(0), {}};
    setAsideChanged(false);
    notPlaced_.clear();
    blockedListings_.clear();
    for (const auto& record : state_->pendingItems())
        if (record.excludedReason == kNameHeldByAnotherItem || record.lastError == kNameHeldByAnotherItem)
            notPlaced_.insert(record.identifier);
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
    notPlaced_.erase(identifier);
    blockedListings_.erase(identifier);
    auto record = state_->item(identifier);
    if (!record) {
        settleAside(identifier);
        return;
    }
    try {
        removeSubtree(*record, std::nullopt);
    } catch (const foundation::Error& e) {
        // The state's own failures fail the step; only what the disk refused waits on its own.
        if (e.domain() != foundation::kPosixErrorDomain) throw;
        setAside(identifier, e.description());
        return;
    }
    settleAside(identifier);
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
    // Deepest first: what is gone from the disk when a later removal fails is recorded gone (its
    // record would read as a removal here, and be sent), and what holds it is still recorded.
    std::vector<ItemIdentifier> removed;
    // Folders holding a record still (kept on disk, or away from it): theirs stays too.
    std::set<ItemIdentifier> holding;
    try {
        for (const auto& item : descendants) {
            bool gone = false;
            if (!item.path) {
            } else if (item.isFolder) {
                gone = replica_->removeEmptyDirectory(*item.path);
                if (!gone) log("kept the folder " + *item.path + ": it holds files not on the service");
            } else if (hasUnsentChanges(item)) {
                // Sent again as a new item by the local side, under a re-created folder if need be.
                log("kept " + *item.path + ": it has changes not yet sent");
            } else {
                replica_->removeFile(*item.path);
                gone = true;
            }
            if (gone && !holding.count(item.identifier) && item.identifier != record.identifier)
                removed.push_back(item.identifier);
            else
                holding.insert(item.parent);
        }
    } catch (const foundation::Error&) {
        if (!removed.empty()) {
            state_->write([&](HostStateDatabase::Transaction& t) {
                for (const auto& identifier : removed) t.remove(identifier);
            });
            state_->commitBatch();
        }
        throw;
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& item : descendants) t.remove(item.identifier);
        if (replacement) t.put(*replacement);
    });
    state_->commitBatch();
    for (const auto& item : descendants) unappliedFolderMoves_.erase(item.identifier);
}

}  // namespace platform::fileprovider
