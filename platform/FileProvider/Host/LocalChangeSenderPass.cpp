// A pass over some paths (sendAll() and its steps): the disk there compared with the state, the
// changes sorted into what is settled here, what waits and what is sent, and the calls planned
// for them, sent in the plan's order.

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/LocalChange.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/Host/WatchEvent.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace sending {

// Why a synced item is pending while a link, a pipe or a device is at its path.
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kNotAFolder = "not a folder";

// Why an edit or a removal here is pending while it waits for a change run to bring the service's
// view of the item (for as long as change runs keep failing, if they do).
constexpr const char* kAwaitingServiceChanges = "Waiting for the service's changes to be read";

}  // namespace sending

// What one pass has found and decided so far, handed from step to step of sendAll().
struct LocalChangeSender::Pass {
    explicit Pass(const std::vector<std::string>& paths)
        : paths(paths), everything(std::find(paths.begin(), paths.end(), std::string()) != paths.end()) {}
    // entryAt points into scan.
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    // The records the comparison judges: those at or below the paths, and the folders above them.
    bool inScope(std::string_view path) const {
        return std::any_of(paths.begin(), paths.end(),
                           [&](const std::string& scope) { return isSameOrBelow(path, scope); });
    }

    // What is compared (readDisk(), takeSynced()).
    const std::vector<std::string>& paths;
    const bool everything;
    std::uint64_t importEpoch = 0;
    DiskScan scan;
    std::unordered_map<std::string_view, const DiskEntry*> entryAt;
    // Only these can be found changed or gone, as only their part of the disk was looked at.
    std::vector<HostItemRecord> records;
    std::vector<SyncedRecord> synced;
    std::unordered_set<std::string> awaitingDownload;
    std::vector<HostItemRecord> templates;
    std::vector<LocalChange> changes;

    // What becomes of the changes (sortChanges()).
    std::set<ItemIdentifier> claimedTemplates;
    std::vector<LocalChange> sendable;
    std::vector<HostItemRecord> refolded;
    std::vector<HostItemRecord> unsupported;
    std::vector<HostItemRecord> adopted;
    // Pending because something else stood at their place, which holds their kind again.
    std::vector<ItemIdentifier> backInPlace;

    // What is sent (planCalls(), readCreationJournal(), sendCalls()).
    std::vector<ServiceCall> calls;
    SyncDriver::RemoteRuns runs;
    std::map<std::string, HostStateDatabase::CreationUnderWay> underWay;

    // Folders created in this pass: template identifier -> the service's.
    std::unordered_map<ItemIdentifier, ItemIdentifier> createdFolders;
    // The folders that resumed creations look into, each listed once in the pass.
    std::map<ItemIdentifier, FolderListing> listings;
    // File creations under way; finished before any other call, so folders still go first and
    // deletions last.
    std::vector<std::unique_ptr<Creation>> batch;
    // An answer of the batch stopped the pass.
    bool stop = false;
    // The paths of this pass's deletions not sent (yet). A deletion whose path another item takes
    // now (made or moved there) comes before it in the plan; while it waits (for a change run, a
    // retry), the service still holds the old item under that name and would refuse the other,
    // which would end under a conflict name. That item waits with it, and is looked at again with
    // the deletion's path.
    std::unordered_set<std::string> namesHeld;
    // The driver stopped or paused, or a call stopped the pass.
    bool interrupted = false;
};

void LocalChangeSender::sendAll(const std::vector<std::string>& paths) {
    Pass pass(paths);
    readDisk(pass);
    takeSynced(pass);
    pass.changes = localChanges(pass.scan, pass.synced);
    if (!pass.everything) {
        if (auto widened = widenedScope(pass)) return sendAll(*widened);
        dropUnjudgedDeletions(pass);
    }
    sortChanges(pass);
    settleInPlace(pass);
    dropStaleTemplates(pass);
    planCalls(pass);
    readCreationJournal(pass);
    sendCalls(pass);
    finishPass(pass);
}

void LocalChangeSender::readDisk(Pass& pass) {
    pass.importEpoch = [this] {
        std::lock_guard lock(mutex_);
        return importEpoch_;
    }();
    pass.scan = DiskScanner(replica_->root()).scanPaths(pass.paths);
    pass.entryAt.reserve(pass.scan.entries.size());
    for (const auto& entry : pass.scan.entries) {
        pass.entryAt.emplace(entry.relativePath, &entry);
        if (entry.type == DiskEntry::Type::symbolicLink && linksLogged_.insert(entry.relativePath).second)
            log("kept local: " + entry.relativePath + " is a link; links are not sent");
    }
    if (pass.everything) {
        pass.records = state_->allItems();
    } else {
        std::unordered_set<ItemIdentifier> taken;
        std::set<std::string> above;
        auto take = [&](std::vector<HostItemRecord> found) {
            for (auto& record : found)
                if (taken.insert(record.identifier).second) pass.records.push_back(std::move(record));
        };
        for (const auto& path : pass.paths) {
            take(state_->itemsAtOrBelow(path));
            for (std::string_view folder = parentOfRelativePath(path); !folder.empty();
                 folder = parentOfRelativePath(folder))
                above.emplace(folder);
        }
        for (const auto& folder : above)
            if (auto record = state_->itemAtPath(folder)) take({*record});
        // Creations refused as excluded have no path; they are judged when their place is.
        for (auto& record : state_->pendingItems()) {
            if (!record.excluded || !isTemplateIdentifier(record.identifier)) continue;
            auto parent = state_->item(record.parent);
            if (parent && parent->path && pass.inScope(ReplicaFolder::join(*parent->path, record.name)))
                take({record});
        }
    }
}

void LocalChangeSender::takeSynced(Pass& pass) {
    pass.synced.reserve(pass.records.size());
    std::vector<HostItemRecord> folderIdentities;
    for (auto& record : pass.records) {
        if (isTemplateIdentifier(record.identifier)) {
            pass.templates.push_back(record);
            continue;
        }
        if (record.excluded || !record.path) continue;
        if (record.isFolder && !record.identity) {
            // Folders made by the service's side are known by the inode they have on disk.
            auto entry = pass.entryAt.find(*record.path);
            if (entry == pass.entryAt.end() || !entry->second->isFolder()) continue;
            record.identity = entry->second->identity;
            folderIdentities.push_back(record);
        }
        if (!record.identity) {
            // Not downloaded yet: whatever is at its path is the download's to adopt or keep.
            pass.awaitingDownload.insert(*record.path);
            continue;
        }
        pass.synced.push_back({record.identifier, *record.path, record.isFolder, *record.identity});
    }
    if (!folderIdentities.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : folderIdentities) t.put(record);
        });
}

std::optional<std::vector<std::string>> LocalChangeSender::widenedScope(const Pass& pass) {
    // A file found new here whose inode is a record's outside these paths was moved from
    // there: the host may have moved that record's folder for the service in the meantime,
    // so the event named its old place. Both ends are compared together, or the move would
    // go up as a creation and a deletion. Likewise a file edited here whose inode other
    // records name (one file under several names, hard links): the watcher tells only of the
    // name written through, yet every other name shows the new contents too, and is compared
    // with it so that the edit reaches each.
    std::vector<std::string> otherEnds;
    // Each inode once: a file under many names is as many changes, each with every name.
    std::unordered_set<std::uint64_t> inodesLookedUp;
    for (const auto& change : pass.changes) {
        const bool edited =
            !change.isFolder && (change.kind == LocalChange::Kind::modified ||
                                 (change.kind == LocalChange::Kind::moved && change.contentsChanged));
        if (change.kind != LocalChange::Kind::created && !edited) continue;
        if (!inodesLookedUp.insert(change.identity.inode).second) continue;
        for (const auto& record : state_->itemsWithInode(change.identity.inode))
            if (record.identifier != change.identifier && record.path && !record.excluded &&
                record.identity && record.isFolder == change.isFolder &&
                record.identity->sameInode(change.identity) && !pass.inScope(*record.path))
                otherEnds.push_back(*record.path);
    }
    // A folder above these paths made where another item was (a file replaced by a folder,
    // written in since): that item's deletion is judged with it, so that it goes first, or
    // waits with it, rather than the folder taking a name the service still holds.
    std::unordered_set<std::string_view> taken;
    for (const auto& change : pass.changes)
        if (change.kind == LocalChange::Kind::created || change.kind == LocalChange::Kind::moved)
            taken.insert(change.relativePath);
    for (const auto& change : pass.changes)
        if (change.kind == LocalChange::Kind::deleted && !pass.inScope(change.relativePath) &&
            taken.contains(change.relativePath))
            otherEnds.push_back(change.relativePath);
    if (otherEnds.empty()) return std::nullopt;
    std::vector<std::string> widened = pass.paths;
    widened.insert(widened.end(), otherEnds.begin(), otherEnds.end());
    return widened;
}

void LocalChangeSender::dropUnjudgedDeletions(Pass& pass) {
    // Only what the paths hold is judged. An item whose folder above is no longer where the
    // state has it was moved or removed with that folder: the folder's own event decides for
    // it, as only a comparison of both ends of a move can tell a move from a deletion.
    std::unordered_map<std::string_view, const HostItemRecord*> recordAt;
    for (const auto& record : pass.records)
        if (record.path) recordAt.emplace(*record.path, &record);
    // A folder moved within this pass whose new place was scanned whole: everything it held
    // was looked for there, so what was not found is gone. Copies, not views: the erasure below
    // moves the changes, and a short path's characters (held inside the change itself) with them.
    std::unordered_set<std::string> comparedMoves;
    for (const auto& change : pass.changes)
        if (change.kind == LocalChange::Kind::moved && change.isFolder && pass.inScope(change.relativePath))
            comparedMoves.insert(change.previousPath);
    auto folderMoved = [&](std::string_view path) {
        for (std::string_view above = parentOfRelativePath(path); !above.empty();
             above = parentOfRelativePath(above))
            if (comparedMoves.contains(std::string(above))) return false;
        for (std::string_view above = parentOfRelativePath(path); !above.empty();
             above = parentOfRelativePath(above)) {
            auto record = recordAt.find(above);
            if (record == recordAt.end()) continue;
            auto entry = pass.entryAt.find(above);
            if (entry == pass.entryAt.end() || !entry->second->isFolder()) return true;
            if (record->second->identity && !record->second->identity->sameInode(entry->second->identity))
                return true;
        }
        return false;
    };
    std::erase_if(pass.changes, [&](const LocalChange& change) {
        return change.kind == LocalChange::Kind::deleted &&
               (!pass.inScope(change.relativePath) || folderMoved(change.relativePath));
    });
}

void LocalChangeSender::sortChanges(Pass& pass) {
    const std::int64_t wallNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    const std::int64_t quietNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.quietInterval).count();
    for (const auto& record : pass.records) {
        if (!record.path ||
            (record.lastError != sending::kNotRegular && record.lastError != sending::kNotAFolder))
            continue;
        auto entry = pass.entryAt.find(*record.path);
        if (entry == pass.entryAt.end() ||
            entry->second->type != (record.isFolder ? DiskEntry::Type::folder : DiskEntry::Type::file))
            continue;
        pass.backInPlace.push_back(record.identifier);
    }
    std::lock_guard lock(mutex_);
    for (auto& change : pass.changes) {
        if (change.kind == LocalChange::Kind::unsupported) {
            // Listed as pending until a file or folder is there again.
            const char* reason = change.isFolder ? sending::kNotAFolder : sending::kNotRegular;
            if (auto record = state_->item(change.identifier); record && record->lastError != reason) {
                record->lastError = reason;
                pass.unsupported.push_back(*record);
            }
            continue;
        }
        if (change.kind == LocalChange::Kind::created)
            pass.claimedTemplates.insert(templateIdentifier(change.identity));
        if (quiet_.isHeld(change.relativePath) ||
            (!change.previousPath.empty() && quiet_.isHeld(change.previousPath))) {
            // Both ends of a move are compared again together, though the events held may name
            // only one (a rename made while the host was down, an edit of the file since).
            if (!change.previousPath.empty())
                quiet_.foundMoved(change.previousPath, change.relativePath, change.isFolder, Clock::now());
            continue;
        }
        if (change.kind == LocalChange::Kind::created && pass.awaitingDownload.count(change.relativePath))
            continue;
        if (change.kind == LocalChange::Kind::created && change.isFolder) {
            // A folder made here again where one removed before stays on the service for what
            // cannot be here: that folder, as a folder made by a kill before it was recorded
            // would be. What it holds is compared with it as its folder once it is recorded.
            if (auto kept = keptFolderAt(change.relativePath)) {
                kept->excluded = false;
                kept->excludedReason.clear();
                kept->path = change.relativePath;
                kept->identity = change.identity;
                pass.adopted.push_back(std::move(*kept));
                quiet_.note({WatchEvent::Kind::written, change.relativePath, {}, false}, Clock::now());
                continue;
            }
        }
        // A file still being written (a writer holding it open sends no event until it closes
        // it): its modification time says it is not quiet yet. A date in the future is not
        // waited for.
        const bool contentsSent =
            !change.isFolder && (change.kind == LocalChange::Kind::created ||
                                 change.kind == LocalChange::Kind::modified || change.contentsChanged);
        const auto age = wallNow - change.identity.modificationTimeNs;
        if (contentsSent && age >= 0 && age < quietNanoseconds) {
            quiet_.note({change.previousPath.empty() ? WatchEvent::Kind::written : WatchEvent::Kind::moved,
                         change.relativePath, change.previousPath, false},
                        Clock::now());
            continue;
        }
        if (change.kind == LocalChange::Kind::modified && change.isFolder) {
            // A folder made again under its own name: the same item, a new inode.
            if (auto record = state_->item(change.identifier)) {
                record->identity = change.identity;
                if (record->lastError == sending::kNotRegular || record->lastError == sending::kNotAFolder)
                    record->lastError.clear();
                pass.refolded.push_back(*record);
            }
            continue;
        }
        pass.sendable.push_back(std::move(change));
    }
}

void LocalChangeSender::settleInPlace(const Pass& pass) {
    if (!pass.refolded.empty() || !pass.unsupported.empty() || !pass.backInPlace.empty() ||
        !pass.adopted.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : pass.adopted) t.put(record);
            for (const auto& identifier : pass.backInPlace)
                if (auto now = state_->item(identifier); now && (now->lastError == sending::kNotRegular ||
                                                                 now->lastError == sending::kNotAFolder)) {
                    now->lastError.clear();
                    t.put(*now);
                }
            for (const auto& record : pass.refolded) t.put(record);
            for (const auto& record : pass.unsupported) t.put(record);
        });
    // A folder back in place (or made again) takes what came for it while it was away.
    if (!pass.backInPlace.empty() || !pass.refolded.empty()) driver_->requestDownload({});
    for (const auto& record : pass.unsupported)
        log("kept on the service: " + *record.path + " is " + record.lastError + " here");
    for (const auto& record : pass.adopted)
        log("made here again: " + *record.path + ", as the service keeps it");
}

void LocalChangeSender::dropStaleTemplates(const Pass& pass) {
    // Failed creations whose file went away (or changed inode) are no longer pending.
    std::vector<ItemIdentifier> stale;
    for (const auto& record : pass.templates)
        if (!pass.claimedTemplates.count(record.identifier)) stale.push_back(record.identifier);
    if (!stale.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& identifier : stale)
                if (state_->children(identifier).empty()) t.remove(identifier);
        });
}

void LocalChangeSender::planCalls(Pass& pass) {
    pass.calls = planServiceCalls(pass.sendable, pass.synced);
    // An edit or a removal of a file is judged against the service's version of it, which a
    // change run brings: one that began after the change was found here must have completed
    // before it is sent (one run for all of a pass's changes, rather than a lookup each).
    // Likewise, until a run has completed since the start, a new item here may be one the service
    // already holds at that path (a start on a state made afresh, or cut short in its first
    // sync): the run records it, and the disk's copy is adopted (a folder, or equal contents)
    // or kept beside it, rather than sent again as a clash.
    pass.runs = driver_->remoteRuns();
    // A mark whose change this pass no longer finds (sent, undone, or waiting to be quiet) is
    // dropped: found again later, the change waits for a run of its own.
    std::unordered_set<ItemIdentifier> wanting;
    for (const auto& call : pass.calls)
        if (needsServiceView(pass, call)) wanting.insert(call.identifier);
    std::vector<ItemIdentifier> noLongerAwaiting;
    for (const auto& record : pass.records) {
        if (wanting.count(record.identifier)) continue;
        awaitingRun_.erase(record.identifier);
        if (record.lastError == sending::kAwaitingServiceChanges)
            noLongerAwaiting.push_back(record.identifier);
    }
    if (!noLongerAwaiting.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& identifier : noLongerAwaiting)
                if (auto record = state_->item(identifier);
                    record && record->lastError == sending::kAwaitingServiceChanges) {
                    record->lastError.clear();
                    record->dirtyFields = ItemFields();
                    t.put(*record);
                }
        });
}

bool LocalChangeSender::needsServiceView(const Pass& pass, const ServiceCall& call) {
    return (call.kind == ServiceCall::Kind::deleteItem && !call.isFolder) ||
           (call.kind == ServiceCall::Kind::modifyItem && call.fields.contains(ItemFields::contents)) ||
           (call.kind == ServiceCall::Kind::createItem && pass.runs.completed == 0);
}

// What waits is kept in the state, so the pending list shows it (and its reason) for as long
// as it waits, across restarts too. A change already pending for a failure keeps that reason.
void LocalChangeSender::markAwaiting(const ServiceCall& call) {
    auto record = state_->item(call.identifier);
    if (!record || (!record->lastError.empty() && record->lastError != sending::kAwaitingServiceChanges))
        return;
    if (record->lastError == sending::kAwaitingServiceChanges && record->dirtyFields == call.fields) return;
    record->lastError = sending::kAwaitingServiceChanges;
    record->dirtyFields = call.fields;
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
}

// Each change waits for a run begun after it was first found, not for the latest of them: a
// file that keeps changing during every run must not hold back a single edit of another.
bool LocalChangeSender::postpone(const ServiceCall& call, std::uint64_t foundAt) {
    for (const auto& path : pathsOf(call)) {
        auto [entry, added] = postponed_.try_emplace(postponedPath(path), foundAt);
        if (!added) entry->second = std::min(entry->second, foundAt);
    }
    postponedCount_ = postponed_.size();
    if (call.kind != ServiceCall::Kind::createItem) markAwaiting(call);
    return false;
}

bool LocalChangeSender::serviceViewReady(const Pass& pass, const ServiceCall& call) {
    // Any completed run records what the service held at the start.
    if (call.kind == ServiceCall::Kind::createItem) return postpone(call, 0);
    auto mark = awaitingRun_.find(call.identifier);
    if (mark != awaitingRun_.end() && pass.runs.completed > mark->second) {
        awaitingRun_.erase(mark);
        return true;
    }
    if (mark == awaitingRun_.end()) mark = awaitingRun_.emplace(call.identifier, pass.runs.started).first;
    return postpone(call, mark->second);
}

// Creations sent before the host last stopped, whose answers it never recorded. One whose path
// holds no file any more has nothing left to tell. A file of another inode there is still the
// one sent, as an editor saves it (a new file renamed over the old): whether the service's item
// is this host's creation is told by its contents, when it comes down.
void LocalChangeSender::readCreationJournal(Pass& pass) {
    std::vector<std::string> stale;
    for (auto& creation : state_->creationsUnderWay()) {
        auto entry = pass.entryAt.find(creation.path);
        const bool present = entry != pass.entryAt.end() && entry->second->type == DiskEntry::Type::file;
        if (present)
            pass.underWay.emplace(creation.path, std::move(creation));
        else if (pass.everything || pass.inScope(creation.path))
            stale.push_back(creation.path);
    }
    if (!stale.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& path : stale) t.endCreation(path);
        });
}

void LocalChangeSender::sendCalls(Pass& pass) {
    for (const auto& call : pass.calls) {
        if (pass.stop || driver_->isStopping() || driver_->isPaused()) {
            pass.interrupted = true;
            break;
        }
        const auto parent = folderOnService(pass, call);
        if (!parent) continue;
        if (needsServiceView(pass, call) && !serviceViewReady(pass, call)) continue;
        if (call.kind == ServiceCall::Kind::createItem && !call.isFolder) {
            if (alone(call, *parent, [&] { return sendFileCreation(pass, call, *parent); }) ==
                Verdict::stopPass) {
                pass.interrupted = true;
                break;
            }
            continue;
        }
        finishBatch(pass);
        if (pass.stop) break;
        if (alone(call, *parent, [&] { return sendCall(pass, call, *parent); }) == Verdict::stopPass) {
            pass.interrupted = true;
            break;
        }
    }
    finishBatch(pass);
}

LocalChangeSender::Verdict LocalChangeSender::alone(const ServiceCall& call, const ItemIdentifier& parent,
                                                    const std::function<Verdict()>& send) {
    try {
        return send();
    } catch (...) {
        const auto thrown = std::current_exception();
        if (!sending::isDiskFailure(thrown)) throw;
        return failed(call, sending::retryKeyOf(call), foundation::Error::from(thrown), parent);
    }
}

std::optional<ItemIdentifier> LocalChangeSender::folderOnService(Pass& pass, const ServiceCall& call) {
    if (call.kind == ServiceCall::Kind::deleteItem) {
        pass.namesHeld.insert(call.relativePath);
    } else if (pass.namesHeld.contains(call.relativePath)) {
        auto& waiting = joined_[call.relativePath];
        for (auto& path : pathsOf(call)) waiting.push_back(std::move(path));
        return std::nullopt;
    }
    ItemIdentifier parent = call.parentIdentifier;
    if (!parent.empty() && isTemplateIdentifier(parent)) {
        auto found = pass.createdFolders.find(parent);
        if (found == pass.createdFolders.end()) {
            // Its folder was not made (yet): looked at again with that folder.
            auto& waiting = joined_[ReplicaFolder::split(call.relativePath).first];
            for (auto& path : pathsOf(call)) waiting.push_back(std::move(path));
            return std::nullopt;
        }
        parent = found->second;
    }
    return parent;
}

LocalChangeSender::Verdict LocalChangeSender::sendFileCreation(Pass& pass, const ServiceCall& call,
                                                               const ItemIdentifier& parent) {
    if (auto journaled = pass.underWay.find(call.relativePath); journaled != pass.underWay.end()) {
        // Still waiting out the backoff of its last attempt: nothing is asked of the
        // service for it, not even what its folder holds.
        if (backingOff("path:" + call.relativePath)) return Verdict::skipped;
        const auto verdict = resumeCreation(call, parent, journaled->second, pass.listings);
        if (verdict) return *verdict;
    }
    if (auto creation = startCreation(call, parent)) pass.batch.push_back(std::move(creation));
    if (pass.batch.size() >= std::max<std::size_t>(1, options_.parallelCreations)) finishBatch(pass);
    // Answered with the batch (see finishBatch()).
    return Verdict::skipped;
}

LocalChangeSender::Verdict LocalChangeSender::sendCall(Pass& pass, const ServiceCall& call,
                                                       const ItemIdentifier& parent) {
    Verdict verdict = Verdict::skipped;
    switch (call.kind) {
        case ServiceCall::Kind::createItem: {
            verdict = create(call, parent);
            if (verdict == Verdict::done) {
                if (auto record = state_->itemAtPath(call.relativePath))
                    pass.createdFolders[call.identifier] = record->identifier;
            }
            break;
        }
        case ServiceCall::Kind::modifyItem:
            verdict = modify(call, parent);
            break;
        case ServiceCall::Kind::deleteItem: {
            verdict = remove(call);
            // A folder made here again for what the service keeps in it holds the name still:
            // what the user put at its place went aside, and is looked at there.
            const auto holder =
                verdict == Verdict::done ? state_->itemAtPath(call.relativePath) : std::nullopt;
            if (verdict == Verdict::done &&
                (!holder || !holder->isFolder || holder->identifier != call.identifier))
                pass.namesHeld.erase(call.relativePath);
            break;
        }
    }
    return verdict;
}

void LocalChangeSender::finishBatch(Pass& pass) {
    for (auto& creation : pass.batch)
        if (alone(creation->call, creation->parent, [&] { return finishCreation(*creation); }) ==
            Verdict::stopPass)
            pass.stop = true;
    pass.batch.clear();
}

void LocalChangeSender::finishPass(const Pass& pass) {
    settleImport(pass.scan, pass.synced, pass.everything, pass.importEpoch);
    pendingChanged();
    if (pass.stop || pass.interrupted) {
        // Cut short (a pause, a stop): the paths of this pass are no longer held anywhere, so the
        // next pass compares everything, and nothing found here is dropped.
        std::lock_guard lock(mutex_);
        rescan_ = true;
    }
}

}  // namespace platform::fileprovider
