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

LocalChangeSender::Verdict LocalChangeSender::removeFolder(const ServiceCall& call,
                                                           const HostItemRecord& record) {
    const std::string key = call.identifier;
    auto descendants = state_->descendants(record.identifier);  // deepest first
    ErrorPtr error;
    auto below = itemsBelow(record.identifier, error);
    std::unordered_set<ItemIdentifier> placedByLookup;
    if (below && !lookUpUnlisted(record.identifier, descendants, *below, placedByLookup, error))
        below.reset();
    if (!below) {
        if (!error) return Verdict::stopPass;
        return failed(call, key, error, record.parent);
    }
    // The removal covers what the user had in the folder on disk. What they never had there stays
    // on the service: items the host has not heard of, items the service moved in from elsewhere
    // since, files not downloaded yet, and files the service changed since the disk's copy was
    // made (all of which come down), and items this computer cannot hold (names it cannot use),
    // which keep the folders they are in on the service, away from the disk.
    std::vector<FileProviderItem> unseen;
    std::map<ItemIdentifier, std::pair<HostItemRecord, FileProviderItem>> newer;
    std::vector<ItemIdentifier> notHeld;
    std::unordered_map<ItemIdentifier, ItemIdentifier> parentOf;
    {
        std::unordered_map<ItemIdentifier, const HostItemRecord*> inside;
        for (const auto& item : descendants) inside.emplace(item.identifier, &item);
        for (const auto& item : *below) {
            parentOf.emplace(item.itemIdentifier, item.parentItemIdentifier);
            auto known = inside.find(item.itemIdentifier);
            if (known == inside.end()) {
                unseen.push_back(item);
                continue;
            }
            const HostItemRecord& had = *known->second;
            // A file only a lookup placed inside may have been answered from the extension's
            // cache, whose version can be older than the service's: it is kept, as one changed.
            if (had.excluded)
                notHeld.push_back(item.itemIdentifier);
            else if (!had.isFolder && !item.isFolder() &&
                     (!had.identity || serviceMovedOn(had, item) ||
                      placedByLookup.count(item.itemIdentifier)))
                newer.emplace(item.itemIdentifier, std::pair{had, item});
        }
    }
    if (unseen.empty() && newer.empty() && notHeld.empty()) {
        // Items the service moved out meanwhile leave the state with the folder; a change run
        // brings them where they are now.
        const bool movedOut =
            std::any_of(descendants.begin(), descendants.end(),
                        [&](const HostItemRecord& item) { return !parentOf.count(item.identifier); });
        std::vector<HostItemRecord> doomed{record};
        for (auto& item : descendants) doomed.push_back(std::move(item));
        const auto verdict = sendDeletion(call, record, std::move(doomed));
        if (movedOut && verdict == Verdict::done) driver_->signalChanges();
        return verdict;
    }

    log("not deleting the folder " + call.relativePath + ": the service holds " +
        std::to_string(unseen.size() + newer.size() + notHeld.size()) +
        " item(s) in it that were never here, changed since, or cannot be here");
    // The folders on the way to what stays, stay; everything else the user removed is deleted, a
    // removed subfolder as a whole. Those on the way to what comes down are made again on disk;
    // those that only hold what cannot be here stay away from it, excluded and listed as pending.
    std::set<ItemIdentifier> staying{record.identifier};
    std::set<ItemIdentifier> comingDown;
    auto holdsOnWayTo = [&](std::set<ItemIdentifier>& folders, const ItemIdentifier& identifier) {
        for (auto parent = parentOf.find(identifier);
             parent != parentOf.end() && folders.insert(parent->second).second;
             parent = parentOf.find(parent->second)) {
        }
    };
    for (const auto& item : unseen) {
        holdsOnWayTo(staying, item.itemIdentifier);
        holdsOnWayTo(comingDown, item.itemIdentifier);
    }
    for (const auto& [identifier, pair] : newer) {
        holdsOnWayTo(staying, identifier);
        holdsOnWayTo(comingDown, identifier);
    }
    for (const auto& identifier : notHeld) holdsOnWayTo(staying, identifier);

    std::reverse(descendants.begin(), descendants.end());  // parents first
    std::vector<HostItemRecord> remade;
    std::vector<HostItemRecord> keptAway;
    (comingDown.count(record.identifier) ? remade : keptAway).push_back(record);
    std::vector<HostItemRecord> removed;
    // What the service has moved out of the folder since (and what it holds): no removal of the
    // user's reaches it; its records go, and the service's change brings it where it is now.
    std::set<ItemIdentifier> movedOut;
    for (const auto& item : descendants) {
        if (!parentOf.count(item.identifier) || movedOut.count(item.parent)) {
            movedOut.insert(item.identifier);
            continue;
        }
        if (item.excluded || newer.count(item.identifier)) continue;
        if (staying.count(item.identifier))
            (comingDown.count(item.identifier) ? remade : keptAway).push_back(item);
        else if (staying.count(item.parent))
            removed.push_back(item);  // what it holds goes with it
    }
    for (const auto& folder : remade) {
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
        for (auto folder : remade) {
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
    for (const auto& [identifier, pair] : newer) keepForDownload(pair.first, pair.second);
    // A version a lookup answered from the extension's cache may be older than the service's,
    // and would not come down: a change run brings the service's.
    if (std::any_of(newer.begin(), newer.end(),
                    [&](const auto& entry) { return placedByLookup.count(entry.first) > 0; }))
        driver_->signalChanges();
    driver_->applyRemoteItems(unseen);
    for (const auto& item : removed) {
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
    }
    keepAway(keptAway);
    return Verdict::done;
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

bool LocalChangeSender::serviceMovedOn(const HostItemRecord& record, const FileProviderItem& current) {
    if (record.isFolder || current.isFolder()) return false;
    const ItemVersion version = current.itemVersion.value_or(record.version);
    return HostItemRecord::contentTagOf(version, sending::contentDateOf(current)) != record.baseContentTag();
}

}  // namespace platform::fileprovider
