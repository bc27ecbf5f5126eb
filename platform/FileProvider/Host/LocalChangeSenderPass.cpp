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

// One pass over some paths: the disk at and below them compared with the state, and what differs
// sent, in steps, each on what the ones before found and decided (kept here).
struct LocalChangeSender::Pass {
    Pass(LocalChangeSender& sender, const std::vector<std::string>& paths)
        : sender(sender),
          paths(paths),
          everything(std::find(paths.begin(), paths.end(), std::string()) != paths.end()) {}
    // entryAt points into scan.
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    // The steps in their order.
    void run();
    // What is on disk at the paths, and the records it is judged against: only those whose part of
    // the disk was looked at can be found changed or gone.
    void readDisk();
    // The records that stand for what was synced; those not downloaded yet leave their path to the
    // download, and a folder the service's side made is known by its inode from now on.
    void takeSynced();
    // The paths widened by what the changes name outside them (the other end of a move, the other
    // names of an edited file, a deletion where a folder is made; the whole disk where a folder was
    // made again under its name), as those are judged together; none when nothing lies outside.
    std::optional<std::vector<std::string>> widenedScope() const;
    // Deletions this pass cannot tell from moves (outside its paths, under a folder moved or
    // removed) are left to the pass that looks at the folder.
    void dropUnjudgedDeletions();
    // Which changes are sent now: the others wait to be quiet or for a download, or are settled in
    // the state without a call.
    void sortChanges();
    // Items back in place, unsupported, refolded or made again are recorded, with no call to send.
    void settleInPlace() const;
    // Failed creations whose file went away are no longer pending.
    void dropStaleTemplates() const;
    // The calls for the changes; a change no longer waiting for a change run loses its mark.
    void planCalls();
    // Whether the call is judged against the service's view of its item, which a change run brings.
    bool needsServiceView(const ServiceCall& call) const;
    // Whether a run begun after the change was found has completed; if not, the change waits.
    bool serviceViewReady(const ServiceCall& call) const;
    // The call's paths wait for the run after `foundAt` (see postponeUntilRun()); always false
    // (not ready).
    bool postpone(const ServiceCall& call, std::uint64_t foundAt) const;
    // Creations journaled before a stop whose file is still there; the others leave the journal.
    void readCreationJournal();
    // The calls in the plan's order, until the driver stops or pauses or a call ends the pass.
    void sendCalls();
    // The service's folder for the call; none when the call waits for another change at its path
    // (a deletion not sent yet, its folder not made yet), and is looked at again with it.
    std::optional<ItemIdentifier> folderOnService(const ServiceCall& call);
    // A file's creation joins the batch sent at once, unless its journaled creation is resumed.
    Verdict sendFileCreation(const ServiceCall& call, const ItemIdentifier& parent);
    // Any other call, sent alone once the batch before it is answered.
    Verdict sendCall(const ServiceCall& call, const ItemIdentifier& parent);
    // The batch's answers applied; a stop among them ends the pass.
    void finishBatch();
    // The import settled, the pending list told; a pass cut short has everything compared next.
    void finishPass() const;

    // The records the comparison judges: those at or below the paths, and the folders above them.
    bool inScope(std::string_view path) const {
        return std::any_of(paths.begin(), paths.end(),
                           [&](const std::string& scope) { return isSameOrBelow(path, scope); });
    }

    LocalChangeSender& sender;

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
    // The names this pass's deletions not sent (yet) hold, each with the deletion's path. A
    // deletion whose name another item takes now (made or moved there) comes before it in the
    // plan, unless something was moved out of the deleted folder (the deletion follows those
    // moves, or it would take what moved with it); while it waits (for a change run, a retry, its
    // turn), the service still holds the old item under that name and would refuse the other,
    // which would end under a conflict name. That item waits with it, and is looked at again with
    // the deletion's path. The name is held where the item stands on the service once the folders
    // above it are moved too, as their moves go up before the item that takes it.
    std::unordered_map<std::string, std::string> namesHeld;
    // The folders moved in this pass: synced path -> path now (copies: the plan's changes are no
    // place to point into while a pass may still reorder them).
    std::map<std::string, std::string, std::less<>> movedFolders;
    // The driver stopped or paused, or a call stopped the pass.
    bool interrupted = false;
};

void LocalChangeSender::sendAll(const std::vector<std::string>& paths) {
    Pass(*this, paths).run();
}

void LocalChangeSender::Pass::run() {
    readDisk();
    takeSynced();
    changes = localChanges(scan, synced);
    if (!everything) {
        if (auto widened = widenedScope()) return sender.sendAll(*widened);
        dropUnjudgedDeletions();
    }
    sortChanges();
    settleInPlace();
    dropStaleTemplates();
    planCalls();
    readCreationJournal();
    sendCalls();
    finishPass();
}

void LocalChangeSender::Pass::readDisk() {
    importEpoch = [this] {
        std::lock_guard lock(sender.mutex_);
        return sender.importEpoch_;
    }();
    scan = DiskScanner(sender.replica_->root()).scanPaths(paths);
    entryAt.reserve(scan.entries.size());
    for (const auto& entry : scan.entries) {
        entryAt.emplace(entry.relativePath, &entry);
        if (entry.type == DiskEntry::Type::symbolicLink &&
            sender.linksLogged_.insert(entry.relativePath).second)
            sender.log("kept local: " + entry.relativePath + " is a link; links are not sent");
    }
    if (everything) {
        records = sender.state_->allItems();
    } else {
        std::unordered_set<ItemIdentifier> taken;
        std::set<std::string> above;
        auto take = [&](std::vector<HostItemRecord> found) {
            for (auto& record : found)
                if (taken.insert(record.identifier).second) records.push_back(std::move(record));
        };
        for (const auto& path : paths) {
            take(sender.state_->itemsAtOrBelow(path));
            for (std::string_view folder = parentOfRelativePath(path); !folder.empty();
                 folder = parentOfRelativePath(folder))
                above.emplace(folder);
        }
        for (const auto& folder : above)
            if (auto record = sender.state_->itemAtPath(folder)) take({*record});
        // Creations refused as excluded have no path; they are judged when their place is.
        for (auto& record : sender.state_->pendingItems()) {
            if (!record.excluded || !isTemplateIdentifier(record.identifier)) continue;
            auto parent = sender.state_->item(record.parent);
            if (parent && parent->path && inScope(ReplicaFolder::join(*parent->path, record.name)))
                take({record});
        }
    }
}

void LocalChangeSender::Pass::takeSynced() {
    synced.reserve(records.size());
    std::vector<HostItemRecord> folderIdentities;
    for (auto& record : records) {
        if (isTemplateIdentifier(record.identifier)) {
            templates.push_back(record);
            continue;
        }
        if (record.excluded || !record.path) continue;
        if (record.isFolder && !record.identity) {
            // Folders made by the service's side are known by the inode they have on disk.
            auto entry = entryAt.find(*record.path);
            if (entry == entryAt.end() || !entry->second->isFolder()) continue;
            record.identity = entry->second->identity;
            folderIdentities.push_back(record);
        }
        if (!record.identity) {
            // Not downloaded yet: whatever is at its path is the download's to adopt or keep.
            awaitingDownload.insert(*record.path);
            continue;
        }
        synced.push_back({record.identifier, *record.path, record.isFolder, *record.identity});
    }
    if (!folderIdentities.empty())
        sender.state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : folderIdentities) t.put(record);
        });
}

std::optional<std::vector<std::string>> LocalChangeSender::Pass::widenedScope() const {
    // A folder found at its record's path under another inode (made again under that name): the
    // folder that stood there is gone with what it held, or stands elsewhere now, moved where these
    // paths do not reach. What it held cannot be judged from here, nor left to the folder's own
    // event, which this is; the whole disk is compared instead, as after a restart.
    for (const auto& change : changes)
        if (change.kind == LocalChange::Kind::modified && change.isFolder)
            return std::vector<std::string>{std::string()};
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
    for (const auto& change : changes) {
        const bool edited =
            !change.isFolder && (change.kind == LocalChange::Kind::modified ||
                                 (change.kind == LocalChange::Kind::moved && change.contentsChanged));
        if (change.kind != LocalChange::Kind::created && !edited) continue;
        if (!inodesLookedUp.insert(change.identity.inode).second) continue;
        for (const auto& record : sender.state_->itemsWithInode(change.identity.inode))
            if (record.identifier != change.identifier && record.path && !record.excluded &&
                record.identity && record.isFolder == change.isFolder &&
                record.identity->sameInode(change.identity) && !inScope(*record.path))
                otherEnds.push_back(*record.path);
    }
    // A folder above these paths made where another item was (a file replaced by a folder,
    // written in since): that item's deletion is judged with it, so that it goes first, or
    // waits with it, rather than the folder taking a name the service still holds.
    std::unordered_set<std::string_view> taken;
    for (const auto& change : changes)
        if (change.kind == LocalChange::Kind::created || change.kind == LocalChange::Kind::moved)
            taken.insert(change.relativePath);
    for (const auto& change : changes)
        if (change.kind == LocalChange::Kind::deleted && !inScope(change.relativePath) &&
            taken.contains(change.relativePath))
            otherEnds.push_back(change.relativePath);
    if (otherEnds.empty()) return std::nullopt;
    std::vector<std::string> widened = paths;
    widened.insert(widened.end(), otherEnds.begin(), otherEnds.end());
    return widened;
}

void LocalChangeSender::Pass::dropUnjudgedDeletions() {
    // Only what the paths hold is judged. An item whose folder above is no longer where the
    // state has it was moved or removed with that folder: the folder's own event decides for
    // it, as only a comparison of both ends of a move can tell a move from a deletion.
    std::unordered_map<std::string_view, const HostItemRecord*> recordAt;
    for (const auto& record : records)
        if (record.path) recordAt.emplace(*record.path, &record);
    // A folder moved within this pass whose new place was scanned whole: everything it held
    // was looked for there, so what was not found is gone. Copies, not views: the erasure below
    // moves the changes, and a short path's characters (held inside the change itself) with them.
    std::unordered_set<std::string> comparedMoves;
    for (const auto& change : changes)
        if (change.kind == LocalChange::Kind::moved && change.isFolder && inScope(change.relativePath))
            comparedMoves.insert(change.previousPath);
    auto folderMoved = [&](std::string_view path) {
        for (std::string_view above = parentOfRelativePath(path); !above.empty();
             above = parentOfRelativePath(above))
            if (comparedMoves.contains(std::string(above))) return false;
        for (std::string_view above = parentOfRelativePath(path); !above.empty();
             above = parentOfRelativePath(above)) {
            auto record = recordAt.find(above);
            if (record == recordAt.end()) continue;
            auto entry = entryAt.find(above);
            if (entry == entryAt.end() || !entry->second->isFolder()) return true;
            if (record->second->identity && !record->second->identity->sameInode(entry->second->identity))
                return true;
        }
        return false;
    };
    std::erase_if(changes, [&](const LocalChange& change) {
        return change.kind == LocalChange::Kind::deleted &&
               (!inScope(change.relativePath) || folderMoved(change.relativePath));
    });
}

void LocalChangeSender::Pass::sortChanges() {
    const std::int64_t wallNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    const std::int64_t quietNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sender.options_.quietInterval).count();
    for (const auto& record : records) {
        if (!record.path ||
            (record.lastError != sending::kNotRegular && record.lastError != sending::kNotAFolder))
            continue;
        auto entry = entryAt.find(*record.path);
        if (entry == entryAt.end() ||
            entry->second->type != (record.isFolder ? DiskEntry::Type::folder : DiskEntry::Type::file))
            continue;
        backInPlace.push_back(record.identifier);
    }
    std::lock_guard lock(sender.mutex_);
    for (auto& change : changes) {
        if (change.kind == LocalChange::Kind::unsupported) {
            // Listed as pending until a file or folder is there again.
            const char* reason = change.isFolder ? sending::kNotAFolder : sending::kNotRegular;
            if (auto record = sender.state_->item(change.identifier); record && record->lastError != reason) {
                record->lastError = reason;
                unsupported.push_back(*record);
            }
            continue;
        }
        if (change.kind == LocalChange::Kind::created)
            claimedTemplates.insert(templateIdentifier(change.identity));
        if (sender.quiet_.isHeld(change.relativePath) ||
            (!change.previousPath.empty() && sender.quiet_.isHeld(change.previousPath))) {
            // Both ends of a move are compared again together, though the events held may name
            // only one (a rename made while the host was down, an edit of the file since).
            if (!change.previousPath.empty())
                sender.quiet_.foundMoved(change.previousPath, change.relativePath, change.isFolder,
                                         Clock::now());
            continue;
        }
        if (change.kind == LocalChange::Kind::created && awaitingDownload.count(change.relativePath))
            continue;
        if (change.kind == LocalChange::Kind::created && change.isFolder) {
            // A folder made here again where one removed before stays on the service for what
            // cannot be here: that folder, as a folder made by a kill before it was recorded
            // would be. What it holds is compared with it as its folder once it is recorded.
            if (auto kept = sender.keptFolderAt(change.relativePath)) {
                kept->excluded = false;
                kept->excludedReason.clear();
                kept->path = change.relativePath;
                kept->identity = change.identity;
                adopted.push_back(std::move(*kept));
                sender.quiet_.note({WatchEvent::Kind::written, change.relativePath, {}, false}, Clock::now());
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
            sender.quiet_.note(
                {change.previousPath.empty() ? WatchEvent::Kind::written : WatchEvent::Kind::moved,
                 change.relativePath, change.previousPath, false},
                Clock::now());
            continue;
        }
        if (change.kind == LocalChange::Kind::modified && change.isFolder) {
            // A folder made again under its own name: the same item, a new inode.
            if (auto record = sender.state_->item(change.identifier)) {
                record->identity = change.identity;
                if (record->lastError == sending::kNotRegular || record->lastError == sending::kNotAFolder)
                    record->lastError.clear();
                refolded.push_back(*record);
            }
            continue;
        }
        sendable.push_back(std::move(change));
    }
}

void LocalChangeSender::Pass::settleInPlace() const {
    if (!refolded.empty() || !unsupported.empty() || !backInPlace.empty() || !adopted.empty())
        sender.state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : adopted) t.put(record);
            for (const auto& identifier : backInPlace)
                if (auto now = sender.state_->item(identifier);
                    now &&
                    (now->lastError == sending::kNotRegular || now->lastError == sending::kNotAFolder)) {
                    now->lastError.clear();
                    t.put(*now);
                }
            for (const auto& record : refolded) t.put(record);
            for (const auto& record : unsupported) t.put(record);
        });
    // A folder back in place (or made again) takes what came for it while it was away.
    if (!backInPlace.empty() || !refolded.empty()) sender.driver_->requestDownload({});
    for (const auto& record : unsupported)
        sender.log("kept on the service: " + *record.path + " is " + record.lastError + " here");
    for (const auto& record : adopted)
        sender.log("made here again: " + *record.path + ", as the service keeps it");
}

void LocalChangeSender::Pass::dropStaleTemplates() const {
    // Failed creations whose file went away (or changed inode) are no longer pending.
    std::vector<ItemIdentifier> stale;
    for (const auto& record : templates)
        if (!claimedTemplates.count(record.identifier)) stale.push_back(record.identifier);
    if (!stale.empty())
        sender.state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& identifier : stale)
                if (sender.state_->children(identifier).empty()) t.remove(identifier);
        });
}

void LocalChangeSender::Pass::planCalls() {
    calls = planServiceCalls(sendable, synced);
    for (const auto& change : sendable)
        if (change.kind == LocalChange::Kind::moved && change.isFolder)
            movedFolders.emplace(change.previousPath, change.relativePath);
    for (const auto& call : calls)
        if (call.kind == ServiceCall::Kind::deleteItem) {
            namesHeld.emplace(call.relativePath, call.relativePath);
            namesHeld.emplace(pathAfterMoves(call.relativePath, movedFolders), call.relativePath);
        }
    // An edit or a removal of a file is judged against the service's version of it, which a
    // change run brings: one that began after the change was found here must have completed
    // before it is sent (one run for all of a pass's changes, rather than a lookup each).
    // Likewise, until a run has completed since the start, a new item here may be one the service
    // already holds at that path (a start on a state made afresh, or cut short in its first
    // sync): the run records it, and the disk's copy is adopted (a folder, or equal contents)
    // or kept beside it, rather than sent again as a clash.
    runs = sender.driver_->remoteRuns();
    // A mark whose change this pass no longer finds (sent, undone, or waiting to be quiet) is
    // dropped: found again later, the change waits for a run of its own. A folder's removal keeps
    // the mark its own judging set (see removalWaitsForARun()).
    std::unordered_set<ItemIdentifier> wanting;
    for (const auto& call : calls)
        if (needsServiceView(call) || (call.kind == ServiceCall::Kind::deleteItem && call.isFolder &&
                                       sender.awaitingRun_.count(call.identifier)))
            wanting.insert(call.identifier);
    std::vector<ItemIdentifier> noLongerAwaiting;
    for (const auto& record : records) {
        if (wanting.count(record.identifier)) continue;
        sender.awaitingRun_.erase(record.identifier);
        if (record.lastError == sending::kAwaitingServiceChanges)
            noLongerAwaiting.push_back(record.identifier);
    }
    if (!noLongerAwaiting.empty())
        sender.state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& identifier : noLongerAwaiting)
                if (auto record = sender.state_->item(identifier);
                    record && record->lastError == sending::kAwaitingServiceChanges) {
                    record->lastError.clear();
                    record->dirtyFields = ItemFields();
                    t.put(*record);
                }
        });
}

bool LocalChangeSender::Pass::needsServiceView(const ServiceCall& call) const {
    return (call.kind == ServiceCall::Kind::deleteItem && !call.isFolder) ||
           (call.kind == ServiceCall::Kind::modifyItem && call.fields.contains(ItemFields::contents)) ||
           (call.kind == ServiceCall::Kind::createItem && runs.completed == 0);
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
void LocalChangeSender::postponeUntilRun(const ServiceCall& call, std::uint64_t foundAt) {
    for (const auto& path : pathsOf(call)) {
        auto [entry, added] = postponed_.try_emplace(postponedPath(path), foundAt);
        if (!added) entry->second = std::min(entry->second, foundAt);
    }
    postponedCount_ = postponed_.size();
    if (call.kind != ServiceCall::Kind::createItem) markAwaiting(call);
}

bool LocalChangeSender::Pass::postpone(const ServiceCall& call, std::uint64_t foundAt) const {
    sender.postponeUntilRun(call, foundAt);
    return false;
}

bool LocalChangeSender::removalWaitsForARun(const ServiceCall& call, const HostItemRecord& folder) {
    const auto runs = driver_->remoteRuns();
    auto [mark, added] = awaitingRun_.try_emplace(folder.identifier, runs.started);
    if (runs.completed > mark->second) {
        awaitingRun_.erase(mark);
        return false;
    }
    if (added)
        log("not deleting the folder " + call.relativePath +
            " yet: only a lookup, which the extension may answer from its cache, places what the "
            "service keeps in it there; judged again once the service's changes are read");
    postponeUntilRun(call, mark->second);
    return true;
}

bool LocalChangeSender::Pass::serviceViewReady(const ServiceCall& call) const {
    // Any completed run records what the service held at the start.
    if (call.kind == ServiceCall::Kind::createItem) return postpone(call, 0);
    auto mark = sender.awaitingRun_.find(call.identifier);
    if (mark != sender.awaitingRun_.end() && runs.completed > mark->second) {
        sender.awaitingRun_.erase(mark);
        return true;
    }
    if (mark == sender.awaitingRun_.end())
        mark = sender.awaitingRun_.emplace(call.identifier, runs.started).first;
    return postpone(call, mark->second);
}

// Creations sent before the host last stopped, whose answers it never recorded. One whose path
// holds no file any more has nothing left to tell. A file of another inode there is still the
// one sent, as an editor saves it (a new file renamed over the old): whether the service's item
// is this host's creation is told by its contents, when it comes down.
void LocalChangeSender::Pass::readCreationJournal() {
    std::vector<std::string> stale;
    for (auto& creation : sender.state_->creationsUnderWay()) {
        auto entry = entryAt.find(creation.path);
        const bool present = entry != entryAt.end() && entry->second->type == DiskEntry::Type::file;
        if (present)
            underWay.emplace(creation.path, std::move(creation));
        else if (everything || inScope(creation.path))
            stale.push_back(creation.path);
    }
    if (!stale.empty())
        sender.state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& path : stale) t.endCreation(path);
        });
}

void LocalChangeSender::Pass::sendCalls() {
    for (const auto& call : calls) {
        if (stop || sender.driver_->isStopping() || sender.driver_->isPaused()) {
            interrupted = true;
            break;
        }
        const auto parent = folderOnService(call);
        if (!parent) continue;
        if (needsServiceView(call) && !serviceViewReady(call)) continue;
        if (call.kind == ServiceCall::Kind::createItem && !call.isFolder) {
            if (sender.alone(call, *parent, [&] { return sendFileCreation(call, *parent); }) ==
                Verdict::stopPass) {
                interrupted = true;
                break;
            }
            continue;
        }
        finishBatch();
        if (stop) break;
        if (sender.alone(call, *parent, [&] { return sendCall(call, *parent); }) == Verdict::stopPass) {
            interrupted = true;
            break;
        }
    }
    finishBatch();
}

std::optional<ItemIdentifier> LocalChangeSender::Pass::folderOnService(const ServiceCall& call) {
    if (auto held = namesHeld.find(call.relativePath);
        call.kind != ServiceCall::Kind::deleteItem && held != namesHeld.end()) {
        auto& waiting = sender.joined_[held->second];
        for (auto& path : sender.pathsOf(call)) waiting.push_back(std::move(path));
        return std::nullopt;
    }
    ItemIdentifier parent = call.parentIdentifier;
    if (!parent.empty() && isTemplateIdentifier(parent)) {
        auto found = createdFolders.find(parent);
        if (found == createdFolders.end()) {
            // Its folder was not made (yet): looked at again with that folder.
            auto& waiting = sender.joined_[ReplicaFolder::split(call.relativePath).first];
            for (auto& path : sender.pathsOf(call)) waiting.push_back(std::move(path));
            return std::nullopt;
        }
        parent = found->second;
    }
    return parent;
}

LocalChangeSender::Verdict LocalChangeSender::Pass::sendFileCreation(const ServiceCall& call,
                                                                     const ItemIdentifier& parent) {
    if (auto journaled = underWay.find(call.relativePath); journaled != underWay.end()) {
        // Still waiting out the backoff of its last attempt: nothing is asked of the
        // service for it, not even what its folder holds.
        if (sender.backingOff("path:" + call.relativePath)) return Verdict::skipped;
        const auto verdict = sender.resumeCreation(call, parent, journaled->second, listings);
        if (verdict) return *verdict;
    }
    if (auto creation = sender.startCreation(call, parent)) batch.push_back(std::move(creation));
    if (batch.size() >= std::max<std::size_t>(1, sender.options_.parallelCreations)) finishBatch();
    // Answered with the batch (see finishBatch()).
    return Verdict::skipped;
}

LocalChangeSender::Verdict LocalChangeSender::Pass::sendCall(const ServiceCall& call,
                                                             const ItemIdentifier& parent) {
    Verdict verdict = Verdict::skipped;
    switch (call.kind) {
        case ServiceCall::Kind::createItem: {
            verdict = sender.create(call, parent);
            if (verdict == Verdict::done) {
                if (auto record = sender.state_->itemAtPath(call.relativePath))
                    createdFolders[call.identifier] = record->identifier;
            }
            break;
        }
        case ServiceCall::Kind::modifyItem:
            verdict = sender.modify(call, parent);
            break;
        case ServiceCall::Kind::deleteItem: {
            verdict = sender.remove(call);
            // A folder made here again for what the service keeps in it holds the name still:
            // what the user put at its place went aside, and is looked at there.
            const auto holder =
                verdict == Verdict::done ? sender.state_->itemAtPath(call.relativePath) : std::nullopt;
            if (verdict == Verdict::done &&
                (!holder || !holder->isFolder || holder->identifier != call.identifier)) {
                for (const auto& name : {call.relativePath, pathAfterMoves(call.relativePath, movedFolders)})
                    if (auto held = namesHeld.find(name);
                        held != namesHeld.end() && held->second == call.relativePath)
                        namesHeld.erase(held);
                // What waited for the name in this pass (it came before the deletion in the plan)
                // is compared again now that the name is free, not only with the next change there.
                if (sender.joined_.contains(call.relativePath)) sender.lookAgain(call.relativePath, {});
            }
            break;
        }
    }
    return verdict;
}

void LocalChangeSender::Pass::finishBatch() {
    for (auto& creation : batch)
        if (sender.alone(creation->call, creation->parent,
                         [&] { return sender.finishCreation(*creation); }) == Verdict::stopPass)
            stop = true;
    batch.clear();
}

void LocalChangeSender::Pass::finishPass() const {
    sender.settleImport(scan, synced, everything, importEpoch);
    sender.pendingChanged();
    if (stop || interrupted) {
        // Cut short (a pause, a stop): the paths of this pass are no longer held anywhere, so the
        // next pass compares everything, and nothing found here is dropped.
        std::lock_guard lock(sender.mutex_);
        sender.rescan_ = true;
    }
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

}  // namespace platform::fileprovider
