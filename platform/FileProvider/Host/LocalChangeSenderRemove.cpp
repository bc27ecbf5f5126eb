// Removals: a file's deletion, a folder's (which leaves on the service what the user never had in
// it), the folders kept there for items this computer cannot hold, and the deleteItem call.

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"

namespace platform::fileprovider {

LocalChangeSender::Verdict LocalChangeSender::remove(const ServiceCall& call) {
    const std::string key = call.identifier;
    if (backingOff(key)) return Verdict::skipped;
    auto record = state_->item(call.identifier);
    if (!record) return Verdict::skipped;
    if (record->isFolder) return removeFolder(call, *record);

    // The removal covers the copy the user had: a newer version on the service (another device's
    // edit the host has heard of but not brought down yet) is not the user's to lose, and comes
    // back instead.
    if (record->needsDownload()) {
        log("not deleting " + call.relativePath +
            ": the service has a newer version of it, which comes back");
        keepForDownload(*record);
        return Verdict::done;
    }
    return sendDeletion(call, *record, {*record});
}

namespace sending {

namespace {

// Whether the service's contents are no longer those the disk's copy was made from.
bool serviceMovedOn(const HostItemRecord& record, const FileProviderItem& current) {
    if (record.isFolder || current.isFolder()) return false;
    const ItemVersion version = current.itemVersion.value_or(record.version);
    return HostItemRecord::contentTagOf(version, contentDateOf(current)) != record.baseContentTag();
}

// What the service holds in a folder removed here, by what becomes of it. The removal covers what
// the user had in the folder on disk. What they never had there stays on the service: items the
// host has not heard of, items the service moved in from elsewhere since, files not downloaded
// yet, and files the service changed since the disk's copy was made (all of which come down), and
// items this computer cannot hold (names it cannot use), which keep the folders they are in on the
// service, away from the disk.
struct RemovedFolderContents {
    std::vector<FileProviderItem> unseen;
    std::map<ItemIdentifier, std::pair<HostItemRecord, FileProviderItem>> newer;
    std::vector<ItemIdentifier> notHeld;
    // Every item listed below the folder, with its folder as the service has it.
    std::unordered_map<ItemIdentifier, ItemIdentifier> parentOf;

    bool keepsNothing() const { return unseen.empty() && newer.empty() && notHeld.empty(); }
    // What keeps the folder is only what a lookup placed inside, no listing.
    bool keptByLookupsAlone(const std::unordered_set<ItemIdentifier>& placedByLookup) const {
        return !keepsNothing() && unseen.empty() && notHeld.empty() &&
               std::all_of(newer.begin(), newer.end(),
                           [&](const auto& entry) { return placedByLookup.count(entry.first) > 0; });
    }
    std::size_t kept() const { return unseen.size() + newer.size() + notHeld.size(); }
};

// `below`: the service's items below the folder; `descendants`: the state's.
RemovedFolderContents sortContents(const std::vector<HostItemRecord>& descendants,
                                   const std::vector<FileProviderItem>& below,
                                   const std::unordered_set<ItemIdentifier>& placedByLookup) {
    RemovedFolderContents contents;
    std::unordered_map<ItemIdentifier, const HostItemRecord*> inside;
    for (const auto& item : descendants) inside.emplace(item.identifier, &item);
    for (const auto& item : below) {
        contents.parentOf.emplace(item.itemIdentifier, item.parentItemIdentifier);
        auto known = inside.find(item.itemIdentifier);
        if (known == inside.end()) {
            contents.unseen.push_back(item);
            continue;
        }
        const HostItemRecord& had = *known->second;
        // A file only a lookup placed inside may have been answered from the extension's cache,
        // whose version can be older than the service's: it is kept, as one changed.
        if (had.excluded)
            contents.notHeld.push_back(item.itemIdentifier);
        else if (!had.isFolder && !item.isFolder() &&
                 (!had.identity || serviceMovedOn(had, item) || placedByLookup.count(item.itemIdentifier)))
            contents.newer.emplace(item.itemIdentifier, std::pair{had, item});
    }
    return contents;
}

// What becomes of the folder and of what the state has in it, parents first: the folders on the
// way to what stays, stay; everything else the user removed is deleted, a removed subfolder as a
// whole. Those on the way to what comes down are made again on disk; those that only hold what
// cannot be here stay away from it, excluded and listed as pending.
struct RemovalPlan {
    std::vector<HostItemRecord> remade;
    std::vector<HostItemRecord> keptAway;
    std::vector<HostItemRecord> removed;
    // What the service has moved out of the folder since (and what it holds): no removal of the
    // user's reaches it; its records go, and the service's change brings it where it is now.
    std::set<ItemIdentifier> movedOut;
};

RemovalPlan planRemoval(const HostItemRecord& folder, std::vector<HostItemRecord> descendants,
                        const RemovedFolderContents& contents) {
    std::set<ItemIdentifier> staying{folder.identifier};
    std::set<ItemIdentifier> comingDown;
    auto holdsOnWayTo = [&](std::set<ItemIdentifier>& folders, const ItemIdentifier& identifier) {
        for (auto parent = contents.parentOf.find(identifier);
             parent != contents.parentOf.end() && folders.insert(parent->second).second;
             parent = contents.parentOf.find(parent->second)) {
        }
    };
    for (const auto& item : contents.unseen) {
        holdsOnWayTo(staying, item.itemIdentifier);
        holdsOnWayTo(comingDown, item.itemIdentifier);
    }
    for (const auto& [identifier, pair] : contents.newer) {
        holdsOnWayTo(staying, identifier);
        holdsOnWayTo(comingDown, identifier);
    }
    for (const auto& identifier : contents.notHeld) holdsOnWayTo(staying, identifier);

    RemovalPlan plan;
    (comingDown.count(folder.identifier) ? plan.remade : plan.keptAway).push_back(folder);
    std::reverse(descendants.begin(), descendants.end());  // parents first
    for (auto& item : descendants) {
        if (!contents.parentOf.count(item.identifier) || plan.movedOut.count(item.parent)) {
            plan.movedOut.insert(item.identifier);
            continue;
        }
        if (item.excluded || contents.newer.count(item.identifier)) continue;
        if (staying.count(item.identifier))
            (comingDown.count(item.identifier) ? plan.remade : plan.keptAway).push_back(std::move(item));
        else if (staying.count(item.parent))
            plan.removed.push_back(std::move(item));  // what it holds goes with it
    }
    return plan;
}

}  // namespace

}  // namespace sending

LocalChangeSender::Verdict LocalChangeSender::removeFolder(const ServiceCall& call,
                                                           const HostItemRecord& record) {
    auto descendants = state_->descendants(record.identifier);  // deepest first
    ErrorPtr error;
    auto below = itemsBelow(record.identifier, error);
    std::unordered_set<ItemIdentifier> placedByLookup;
    if (below && !lookUpUnlisted(record.identifier, descendants, *below, placedByLookup, error))
        below.reset();
    if (!below) {
        if (!error) return Verdict::stopPass;
        return failed(call, call.identifier, error, record.parent);
    }
    const auto contents = sending::sortContents(descendants, *below, placedByLookup);
    // Made again here on a stale answer, the folder would stay, empty, once the service's changes
    // took the file elsewhere. (A folder kept away from the disk has no place here to wait at: it
    // is judged again when the service's changes reach what it holds.)
    if (record.path && contents.keptByLookupsAlone(placedByLookup) && removalWaitsForARun(call, record))
        return Verdict::skipped;
    awaitingRun_.erase(record.identifier);
    if (contents.keepsNothing()) {
        // Items the service moved out meanwhile leave the state with the folder; a change run
        // brings them where they are now.
        const bool movedOut = std::any_of(
            descendants.begin(), descendants.end(),
            [&](const HostItemRecord& item) { return !contents.parentOf.count(item.identifier); });
        std::vector<HostItemRecord> doomed{record};
        for (auto& item : descendants) doomed.push_back(std::move(item));
        const auto verdict = sendDeletion(call, record, std::move(doomed));
        if (movedOut && verdict == Verdict::done) driver_->signalChanges();
        return verdict;
    }

    log("not deleting the folder " + call.relativePath + ": the service holds " +
        std::to_string(contents.kept()) +
        " item(s) in it that were never here, changed since, or cannot be here");
    const auto plan = sending::planRemoval(record, std::move(descendants), contents);
    remakeFolders(plan.remade, plan.movedOut);
    for (const auto& [identifier, pair] : contents.newer) keepForDownload(pair.first, pair.second);
    // A version a lookup answered from the extension's cache may be older than the service's,
    // and would not come down: a change run brings the service's.
    if (std::any_of(contents.newer.begin(), contents.newer.end(),
                    [&](const auto& entry) { return placedByLookup.count(entry.first) > 0; }))
        driver_->signalChanges();
    driver_->applyRemoteItems(contents.unseen);
    for (const auto& item : plan.removed) {
        ServiceCall deletion;
        deletion.kind = ServiceCall::Kind::deleteItem;
        deletion.identifier = item.identifier;
        deletion.relativePath = *item.path;
        deletion.isFolder = item.isFolder;
        deletion.identity = item.identity.value_or(FileIdentity{});
        std::vector<HostItemRecord> doomed{item};
        if (item.isFolder)
            for (auto& inner : state_->descendants(item.identifier)) doomed.push_back(std::move(inner));
        if (sendDeletion(deletion, item, std::move(doomed)) == Verdict::stopPass) return Verdict::stopPass;
        // One refused for now is tried again with the folder, whose removal is judged anew. Alone,
        // its path would read as moved away with the folder, and be left to the folder's own
        // event, which this was.
        if (auto retry = retries_.find(item.identifier); retry != retries_.end())
            retry->second.paths = pathsOf(call);
    }
    keepAway(plan.keptAway);
    return Verdict::done;
}

void LocalChangeSender::remakeFolders(const std::vector<HostItemRecord>& folders,
                                      const std::set<ItemIdentifier>& movedOut) {
    for (const auto& folder : folders) {
        // A folder kept away from the disk is brought back by the driver, with what comes down.
        if (!folder.path) continue;
        // What the user put at its place since (a file made there, a file or a folder moved there
        // once the removal freed the name) goes beside under a conflict name and is sent from
        // there: the service keeps the folder under this name, for what it holds that was never
        // here.
        if (auto status = replica_->status(*folder.path); status && !S_ISDIR(status->st_mode))
            renameToConflictName(*folder.path, *folder.path);
        else if (auto there = status ? replica_->identity(*folder.path) : std::nullopt;
                 there && folder.identity && !there->sameInode(*folder.identity))
            renameToConflictName(*folder.path, *folder.path);
        replica_->makeDirectory(*folder.path);
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (auto folder : folders) {
            if (folder.path)
                if (auto found = replica_->identity(*folder.path)) folder.identity = found;
            // Made again: nothing of it waits any more (an earlier attempt's failure included).
            folder.lastError.clear();
            folder.dirtyFields = ItemFields();
            t.put(folder);
        }
        for (const auto& identifier : movedOut) t.remove(identifier);
    });
    if (!movedOut.empty()) {
        for (const auto& identifier : movedOut) driver_->noteChangedHere(identifier);
        driver_->signalChanges();
    }
}

std::optional<HostItemRecord> LocalChangeSender::keptFolderAt(const std::string& path) const {
    const auto [parentPath, name] = ReplicaFolder::split(path);
    const auto parent = state_->itemAtPath(parentPath);
    if (!parent) return std::nullopt;
    for (auto& child : state_->children(parent->identifier))
        if (child.isFolder && child.excluded && child.excludedReason == kKeptForItemsNotHeldHere &&
            child.name == name)
            return std::move(child);
    return std::nullopt;
}

bool LocalChangeSender::findEmptiedKeptFolders() {
    bool found = false;
    for (const auto& record : state_->pendingItems())
        if (record.isFolder && record.excluded && record.excludedReason == kKeptForItemsNotHeldHere &&
            state_->children(record.identifier).empty())
            found = keptToJudge_.insert(record.identifier).second || found;
    return found;
}

void LocalChangeSender::judgeKeptFolders() {
    std::vector<ItemIdentifier> work(keptToJudge_.begin(), keptToJudge_.end());
    while (!work.empty()) {
        if (driver_->isStopping() || driver_->isPaused()) return;
        const ItemIdentifier identifier = std::move(work.back());
        work.pop_back();
        if (backingOff(identifier)) continue;
        const auto record = state_->item(identifier);
        if (!record || !record->excluded || record->excludedReason != kKeptForItemsNotHeldHere ||
            !state_->children(identifier).empty()) {
            // Brought back, made here again, or holding what cannot be here: nothing to judge.
            keptToJudge_.erase(identifier);
            continue;
        }
        ServiceCall call;
        call.kind = ServiceCall::Kind::deleteItem;
        call.identifier = identifier;
        call.relativePath = placeOf(*record);
        call.isFolder = true;
        log("judging again the folder kept on the service at " + call.relativePath +
            ": nothing out of this computer's reach is known in it any more");
        if (alone(call, record->parent, [&] { return remove(call); }) == Verdict::stopPass) return;
        if (backingOff(identifier)) continue;  // tried again after its backoff
        keptToJudge_.erase(identifier);
        // Deleted on the service: the kept folder above it may hold nothing now.
        if (state_->item(identifier)) continue;
        if (auto above = state_->item(record->parent); above && above->isFolder && above->excluded &&
                                                       above->excludedReason == kKeptForItemsNotHeldHere &&
                                                       state_->children(above->identifier).empty() &&
                                                       keptToJudge_.insert(above->identifier).second)
            work.push_back(above->identifier);
    }
}

std::string LocalChangeSender::placeOf(const HostItemRecord& record) const {
    if (record.path) return *record.path;
    std::string path = record.name;
    for (auto above = state_->item(record.parent); above; above = state_->item(above->parent)) {
        if (above->path) return ReplicaFolder::join(*above->path, path);
        path = ReplicaFolder::join(above->name, path);
    }
    return path;
}

void LocalChangeSender::keepAway(const std::vector<HostItemRecord>& folders) {
    // Deepest first: a folder leaves the disk's view once nothing under it is on disk any more (a
    // removal that failed keeps its folder's record, and the next pass tries it all again).
    std::set<ItemIdentifier> away;
    std::vector<HostItemRecord> excluded;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        const auto children = state_->children(folder->identifier);
        if (!std::all_of(children.begin(), children.end(), [&](const HostItemRecord& child) {
                return child.excluded || away.count(child.identifier);
            }))
            continue;
        away.insert(folder->identifier);
        HostItemRecord kept = *folder;
        kept.excluded = true;
        kept.excludedReason = kKeptForItemsNotHeldHere;
        kept.path.reset();
        kept.identity.reset();
        kept.downloadedContentVersion.reset();
        kept.dirtyFields = ItemFields();
        kept.lastError.clear();
        excluded.push_back(std::move(kept));
    }
    if (excluded.empty()) return;
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& folder : excluded) t.put(folder);
    });
}

LocalChangeSender::Verdict LocalChangeSender::sendDeletion(const ServiceCall& call,
                                                           const HostItemRecord& record,
                                                           std::vector<HostItemRecord> doomed) {
    const std::string key = call.identifier;
    FileProviderItem deleting(record.identifier, record.parent, record.name);
    deleting.contentType =
        record.isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    const InFlight inFlight = startInFlight(deleting);
    auto answer = std::make_shared<Awaited<ErrorPtr>>();
    extension_->deleteItem(record.identifier, record.version, DeleteItemOptions{}, Request::system(),
                           [answer](ErrorPtr error) { answer->set(std::move(error)); });
    auto result = answer->wait([this] { return driver_->isStopping(); });
    if (!result) return Verdict::stopPass;
    if (*result) return failed(call, key, *result, record.parent);
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& item : doomed) t.remove(item.identifier);
    });
    for (const auto& item : doomed) driver_->noteChangedHere(item.identifier);
    retries_.erase(key);
    retryCount_ = retries_.size();
    {
        std::lock_guard lock(mutex_);
        ++statistics_.deletions;
    }
    driver_->noteProgress();
    return Verdict::done;
}

}  // namespace platform::fileprovider
