#include "FileProvider/Host/LocalChangeSender.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/LocalChange.h"
#include "FileProvider/Host/SyncDriver.h"
#include "Foundation/Error.h"
#include "SystemLog/SystemLogger.h"

namespace platform::fileprovider {

// Named, not anonymous: a Creation holds one of these, and unity builds put this file beside
// others with helpers of the same names.
namespace sending {

using Milliseconds = std::chrono::milliseconds;

constexpr std::int64_t kCocoaUnsupportedChange = 3328;
// Rounds of a modification whose answer leaves fields pending (contents first, then the move,
// then the rename, one road per call).
constexpr int kModifyRounds = 4;

// The watcher's log lines go to the host's log.
class ForwardingLogger final : public systemlog::SystemLogger {
public:
    explicit ForwardingLogger(std::function<void(const std::string&)> log)
        : SystemLogger("host", "watcher"), log_(std::move(log)) {}
    bool isEnabled(systemlog::Level level) const override { return level != systemlog::Level::debug; }
    void log(systemlog::Level, std::string_view message) const override {
        if (log_) log_(std::string(message));
    }

private:
    std::function<void(const std::string&)> log_;
};

std::string describe(const ErrorPtr& error) {
    if (!error) return "no error";
    std::string text = error->domain() + " " + std::to_string(error->code());
    if (!error->description().empty()) text += " (" + error->description() + ")";
    if (error->underlying() && !error->underlying()->description().empty())
        text += ": " + error->underlying()->description();
    return text;
}

// What the pending list shows for a failure.
std::string reasonOf(const ErrorPtr& error) {
    if (!error) return "Unknown error";
    std::string reason = error->description();
    if (error->underlying() && !error->underlying()->description().empty() &&
        error->underlying()->description() != reason)
        reason +=
            reason.empty() ? error->underlying()->description() : ": " + error->underlying()->description();
    return reason.empty() ? describe(error) : reason;
}

foundation::Date dateOf(std::int64_t nanoseconds) {
    return foundation::Date(foundation::Seconds(static_cast<double>(nanoseconds) / 1e9));
}

std::int64_t nanosecondsOf(const foundation::Date& date) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

std::optional<std::int64_t> contentDateOf(const FileProviderItem& item) {
    if (item.contentModificationDate && *item.contentModificationDate)
        return nanosecondsOf(**item.contentModificationDate);
    return std::nullopt;
}

// Why a synced item is pending while a link, a pipe or a device is at its path.
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kNotAFolder = "not a folder";

// Why an edit or a removal here is pending while it waits for a change run to bring the service's
// view of the item (for as long as change runs keep failing, if they do).
constexpr const char* kAwaitingServiceChanges = "Waiting for the service's changes to be read";

// The least time between two notices that the pending list changed.
constexpr Milliseconds kPendingNoticeInterval{500};

// Fields the host sends and understands in an answer's pending set.
constexpr ItemFields::RawValue kSentFields =
    ItemFields::contents | ItemFields::filename | ItemFields::parentItemIdentifier;

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second) return false;
    std::vector<char> left(1 << 16), right(1 << 16);
    for (;;) {
        first.read(left.data(), static_cast<std::streamsize>(left.size()));
        second.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(left.begin(), left.begin() + first.gcount(), right.begin()))
            return false;
        if (first.gcount() == 0) return first.eof() && second.eof();
    }
}

}  // namespace sending

LocalChangeSender::LocalChangeSender(std::shared_ptr<HostStateDatabase> state,
                                     std::shared_ptr<ReplicaFolder> replica, Options options)
    : state_(std::move(state)),
      replica_(std::move(replica)),
      options_(std::move(options)),
      quiet_(options_.quietInterval) {}

LocalChangeSender::~LocalChangeSender() {
    stop();
}

void LocalChangeSender::log(const std::string& line) const {
    if (options_.log)
        options_.log(line);
    else
        std::cerr << "host: " << line << std::endl;
}

void LocalChangeSender::start(SyncDriver& driver, std::shared_ptr<ReplicatedExtension> extension) {
    driver_ = &driver;
    extension_ = std::move(extension);
    logger_ = std::make_unique<sending::ForwardingLogger>(options_.log);
    FolderWatcher::Options watcherOptions;
    watcherOptions.watchLimit = options_.watchLimit;
    watcherOptions.folderOpened = options_.folderOpened;
    watcher_ = std::make_unique<FolderWatcher>(
        replica_->root(), [this](std::vector<WatchEvent> events) { onEvents(std::move(events)); }, *logger_,
        watcherOptions);
}

void LocalChangeSender::stop() {
    watcher_.reset();
}

FolderWatcher::Expectation LocalChangeSender::expectWrite(const std::string& path) {
    return watcher_ ? watcher_->expectWrite(path) : FolderWatcher::Expectation();
}

class LocalChangeSender::InFlight {
public:
    InFlight(LocalChangeSender& sender, ItemIdentifier identifier)
        : sender_(&sender), identifier_(std::move(identifier)) {}
    InFlight(InFlight&& other) noexcept
        : sender_(std::exchange(other.sender_, nullptr)), identifier_(std::move(other.identifier_)) {}
    InFlight& operator=(InFlight&&) = delete;
    ~InFlight() {
        if (sender_) sender_->endInFlight(identifier_);
    }

private:
    LocalChangeSender* sender_;
    ItemIdentifier identifier_;
};

LocalChangeSender::InFlight LocalChangeSender::startInFlight(const FileProviderItem& item) {
    {
        std::lock_guard lock(mutex_);
        inFlight_.insert_or_assign(item.itemIdentifier, item);
    }
    pendingChanged();
    return InFlight(*this, item.itemIdentifier);
}

void LocalChangeSender::endInFlight(const ItemIdentifier& identifier) {
    {
        std::lock_guard lock(mutex_);
        inFlight_.erase(identifier);
    }
    pendingChanged();
}

std::vector<FileProviderItem> LocalChangeSender::itemsInFlight() const {
    std::lock_guard lock(mutex_);
    std::vector<FileProviderItem> items;
    items.reserve(inFlight_.size());
    for (const auto& [identifier, item] : inFlight_) items.push_back(item);
    return items;
}

void LocalChangeSender::pendingChanged() {
    // Not while stopping: the extension is about to be invalidated, and a pass of its own started
    // now could outlive it (the next start compares and notifies anyway).
    if (!extension_ || !driver_ || driver_->isStopping()) return;
    const auto now = Clock::now();
    if (lastPendingNotice_ && now - *lastPendingNotice_ < sending::kPendingNoticeInterval) {
        pendingNoticeDue_ = *lastPendingNotice_ + sending::kPendingNoticeInterval;
        return;
    }
    pendingNoticeDue_.reset();
    lastPendingNotice_ = now;
    notifyPendingIfChanged();
}

LocalChangeSender::Statistics LocalChangeSender::statistics() const {
    std::lock_guard lock(mutex_);
    return statistics_;
}

bool LocalChangeSender::isQuiet() const {
    std::lock_guard lock(mutex_);
    return quiet_.empty() && !rescan_ && retryCount_ == 0 && postponedCount_ == 0;
}

bool LocalChangeSender::holds(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return quiet_.isHeld(path);
}

void LocalChangeSender::onEvents(std::vector<WatchEvent> events) {
    std::optional<Clock::time_point> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (const auto& event : events) {
            if (event.kind == WatchEvent::Kind::rescanNeeded)
                rescan_ = true;
            else
                quiet_.note(event, now);
        }
        due = rescan_ ? now : quiet_.nextDeadline().value_or(now);
    }
    if (driver_) driver_->scheduleLocalPass(*due);
}

void LocalChangeSender::compareAgain(const std::string& path) {
    onEvents({{WatchEvent::Kind::written, path, {}, false}});
}

std::optional<LocalChangeSender::Clock::time_point> LocalChangeSender::pass() {
    const auto now = Clock::now();
    // A pass that takes a retry due takes those coming due within a moment with it: changes that
    // failed together (a burst of creations over quota, failed one after the other) are tried
    // again together, and the creations among them share one look at their folder on the service,
    // instead of one pass and one listing each.
    retriesDueBy_ = now;
    if (std::any_of(retries_.begin(), retries_.end(),
                    [&](const auto& entry) { return entry.second.at <= now; }))
        retriesDueBy_ += options_.backoffBase / 2;
    // What to compare with the state: the paths the watcher reported and that are quiet now, the
    // paths whose retry is due, and the folders the watcher cannot watch when their rescan is due;
    // the whole replica at start and after lost events.
    std::vector<std::string> paths;
    bool everything = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& ready : quiet_.takeReady(now)) {
            paths.push_back(std::move(ready.path));
            if (!ready.previousPath.empty()) paths.push_back(std::move(ready.previousPath));
        }
        everything = rescan_;
        rescan_ = false;
    }
    for (const auto& [key, retry] : retries_)
        if (retry.at <= retriesDueBy_) paths.insert(paths.end(), retry.paths.begin(), retry.paths.end());
    if (!postponed_.empty()) {
        auto taken = takePostponed(driver_->remoteRuns().completed);
        paths.insert(paths.end(), std::make_move_iterator(taken.begin()),
                     std::make_move_iterator(taken.end()));
    }
    // A retry's paths are the two ends of one unfinished change: a pass that looks at or below one
    // of them compares them all. Alone, the disk's end would read as a change of its own (a folder
    // renamed here and not yet on the service as a new folder, what it held as moved into it).
    if (!paths.empty()) {
        auto touches = [&](const std::vector<std::string>& ends) {
            return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
                return std::any_of(ends.begin(), ends.end(), [&](const std::string& end) {
                    return isSameOrBelow(path, end) || isSameOrBelow(end, path);
                });
            });
        };
        for (const auto& [key, retry] : retries_)
            if (retry.at > retriesDueBy_ && retry.paths.size() > 1 && touches(retry.paths))
                paths.insert(paths.end(), retry.paths.begin(), retry.paths.end());
    }
    const auto unwatched = watcher_ ? watcher_->foldersToRescan() : std::vector<std::string>{""};
    if (!unwatched.empty()) {
        // Also with every other pass: an item moved into an unwatched folder is found there, and
        // its move is not taken for a deletion.
        if (!paths.empty() || !nextRescan_ || *nextRescan_ <= now) {
            paths.insert(paths.end(), unwatched.begin(), unwatched.end());
            nextRescan_ = now + options_.rescanInterval;
        }
    } else {
        nextRescan_.reset();
    }
    // Changes that waited for a folder still to be made (or for a name to be freed) go with the
    // next look at that path, so both ends of a move into it are compared together.
    for (auto it = joined_.begin(); it != joined_.end();) {
        const bool taken =
            everything || std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
                return isSameOrBelow(it->first, path);
            });
        if (!taken) {
            ++it;
            continue;
        }
        paths.insert(paths.end(), it->second.begin(), it->second.end());
        it = joined_.erase(it);
    }
    if (everything || !paths.empty()) {
        if (everything) paths = {""};
        try {
            sendAll(paths);
        } catch (...) {
            // The paths taken for this pass would be lost: everything is compared next time.
            std::lock_guard lock(mutex_);
            rescan_ = true;
            throw;
        }
        // A retry the pass did not take up again has nothing left to retry (its change is gone).
        std::erase_if(retries_, [this](const auto& entry) { return entry.second.at <= retriesDueBy_; });
        retryCount_ = retries_.size();
    }
    if (!postponed_.empty()) {
        // The run that brings the change found first, and a pass after it for those it brought;
        // the later ones ask again then.
        std::uint64_t first = postponed_.begin()->second;
        for (const auto& [path, foundAt] : postponed_) first = std::min(first, foundAt);
        driver_->requestChangesBeforeLocalPass(first + 1);
    }

    std::optional<Clock::time_point> next;
    auto consider = [&next](std::optional<Clock::time_point> at) {
        if (at && (!next || *at < *next)) next = at;
    };
    {
        std::lock_guard lock(mutex_);
        consider(quiet_.nextDeadline());
        // A file that was still changing, or a name the pass changed: look again shortly.
        if (rescan_) consider(Clock::now() + options_.quietInterval);
    }
    for (const auto& [key, retry] : retries_) consider(retry.at);
    consider(nextRescan_);
    if (pendingNoticeDue_ && *pendingNoticeDue_ <= Clock::now()) pendingChanged();
    consider(pendingNoticeDue_);
    return next;
}

void LocalChangeSender::sendAll(const std::vector<std::string>& paths) {
    const bool everything = std::find(paths.begin(), paths.end(), std::string()) != paths.end();
    const auto importEpoch = [this] {
        std::lock_guard lock(mutex_);
        return importEpoch_;
    }();
    const DiskScan scan = DiskScanner(replica_->root()).scanPaths(paths);
    std::unordered_map<std::string_view, const DiskEntry*> entryAt;
    entryAt.reserve(scan.entries.size());
    for (const auto& entry : scan.entries) {
        entryAt.emplace(entry.relativePath, &entry);
        if (entry.type == DiskEntry::Type::symbolicLink && linksLogged_.insert(entry.relativePath).second)
            log("kept local: " + entry.relativePath + " is a link; links are not sent");
    }

    // The records the comparison judges: those at or below the paths, and the folders above them.
    auto inScope = [&](std::string_view path) {
        return std::any_of(paths.begin(), paths.end(),
                           [&](const std::string& scope) { return isSameOrBelow(path, scope); });
    };
    // Only these can be found changed or gone, as only their part of the disk was looked at.
    std::vector<HostItemRecord> records;
    if (everything) {
        records = state_->allItems();
    } else {
        std::unordered_set<ItemIdentifier> taken;
        std::set<std::string> above;
        auto take = [&](std::vector<HostItemRecord> found) {
            for (auto& record : found)
                if (taken.insert(record.identifier).second) records.push_back(std::move(record));
        };
        for (const auto& path : paths) {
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
            if (parent && parent->path && inScope(ReplicaFolder::join(*parent->path, record.name)))
                take({record});
        }
    }
    std::vector<SyncedRecord> synced;
    synced.reserve(records.size());
    std::unordered_set<std::string> awaitingDownload;
    std::vector<HostItemRecord> templates;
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
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : folderIdentities) t.put(record);
        });

    auto changes = localChanges(scan, synced);
    if (!everything) {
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
            for (const auto& record : state_->itemsWithInode(change.identity.inode))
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
        if (!otherEnds.empty()) {
            std::vector<std::string> widened = paths;
            widened.insert(widened.end(), otherEnds.begin(), otherEnds.end());
            return sendAll(widened);
        }
        // Only what the paths hold is judged. An item whose folder above is no longer where the
        // state has it was moved or removed with that folder: the folder's own event decides for
        // it, as only a comparison of both ends of a move can tell a move from a deletion.
        std::unordered_map<std::string_view, const HostItemRecord*> recordAt;
        for (const auto& record : records)
            if (record.path) recordAt.emplace(*record.path, &record);
        // A folder moved within this pass whose new place was scanned whole: everything it held
        // was looked for there, so what was not found is gone.
        std::unordered_set<std::string_view> comparedMoves;
        for (const auto& change : changes)
            if (change.kind == LocalChange::Kind::moved && change.isFolder && inScope(change.relativePath))
                comparedMoves.insert(change.previousPath);
        auto folderMoved = [&](std::string_view path) {
            for (std::string_view above = parentOfRelativePath(path); !above.empty();
                 above = parentOfRelativePath(above))
                if (comparedMoves.contains(above)) return false;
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
    const std::int64_t wallNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    const std::int64_t quietNanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(options_.quietInterval).count();
    std::set<ItemIdentifier> claimedTemplates;
    std::vector<LocalChange> sendable;
    std::vector<HostItemRecord> refolded;
    std::vector<HostItemRecord> unsupported;
    std::vector<HostItemRecord> adopted;
    // Pending because something else stood at their place, which holds their kind again.
    std::vector<ItemIdentifier> backInPlace;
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
    {
        std::lock_guard lock(mutex_);
        for (auto& change : changes) {
            if (change.kind == LocalChange::Kind::unsupported) {
                // Listed as pending until a file or folder is there again.
                const char* reason = change.isFolder ? sending::kNotAFolder : sending::kNotRegular;
                if (auto record = state_->item(change.identifier); record && record->lastError != reason) {
                    record->lastError = reason;
                    unsupported.push_back(*record);
                }
                continue;
            }
            if (change.kind == LocalChange::Kind::created)
                claimedTemplates.insert(templateIdentifier(change.identity));
            if (quiet_.isHeld(change.relativePath) ||
                (!change.previousPath.empty() && quiet_.isHeld(change.previousPath))) {
                // Both ends of a move are compared again together, though the events held may name
                // only one (a rename made while the host was down, an edit of the file since).
                if (!change.previousPath.empty())
                    quiet_.foundMoved(change.previousPath, change.relativePath, change.isFolder,
                                      Clock::now());
                continue;
            }
            if (change.kind == LocalChange::Kind::created && awaitingDownload.count(change.relativePath))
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
                    adopted.push_back(std::move(*kept));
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
                quiet_.note(
                    {change.previousPath.empty() ? WatchEvent::Kind::written : WatchEvent::Kind::moved,
                     change.relativePath, change.previousPath, false},
                    Clock::now());
                continue;
            }
            if (change.kind == LocalChange::Kind::modified && change.isFolder) {
                // A folder made again under its own name: the same item, a new inode.
                if (auto record = state_->item(change.identifier)) {
                    record->identity = change.identity;
                    if (record->lastError == sending::kNotRegular ||
                        record->lastError == sending::kNotAFolder)
                        record->lastError.clear();
                    refolded.push_back(*record);
                }
                continue;
            }
            sendable.push_back(std::move(change));
        }
    }
    if (!refolded.empty() || !unsupported.empty() || !backInPlace.empty() || !adopted.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : adopted) t.put(record);
            for (const auto& identifier : backInPlace)
                if (auto now = state_->item(identifier); now && (now->lastError == sending::kNotRegular ||
                                                                 now->lastError == sending::kNotAFolder)) {
                    now->lastError.clear();
                    t.put(*now);
                }
            for (const auto& record : refolded) t.put(record);
            for (const auto& record : unsupported) t.put(record);
        });
    for (const auto& record : unsupported)
        log("kept on the service: " + *record.path + " is " + record.lastError + " here");
    for (const auto& record : adopted) log("made here again: " + *record.path + ", as the service keeps it");
    // Failed creations whose file went away (or changed inode) are no longer pending.
    std::vector<ItemIdentifier> stale;
    for (const auto& record : templates)
        if (!claimedTemplates.count(record.identifier)) stale.push_back(record.identifier);
    if (!stale.empty())
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& identifier : stale)
                if (state_->children(identifier).empty()) t.remove(identifier);
        });

    auto calls = planServiceCalls(sendable, synced);
    // An edit or a removal of a file is judged against the service's version of it, which a
    // change run brings: one that began after the change was found here must have completed
    // before it is sent (one run for all of a pass's changes, rather than a lookup each).
    // Likewise, until a run has completed since the start, a new item here may be one the service
    // already holds at that path (a start on a state made afresh, or cut short in its first
    // sync): the run records it, and the disk's copy is adopted (a folder, or equal contents)
    // or kept beside it, rather than sent again as a clash.
    const auto runs = driver_->remoteRuns();
    auto needsServiceView = [&runs](const ServiceCall& call) {
        return (call.kind == ServiceCall::Kind::deleteItem && !call.isFolder) ||
               (call.kind == ServiceCall::Kind::modifyItem && call.fields.contains(ItemFields::contents)) ||
               (call.kind == ServiceCall::Kind::createItem && runs.completed == 0);
    };
    {
        // A mark whose change this pass no longer finds (sent, undone, or waiting to be quiet) is
        // dropped: found again later, the change waits for a run of its own.
        std::unordered_set<ItemIdentifier> wanting;
        for (const auto& call : calls)
            if (needsServiceView(call)) wanting.insert(call.identifier);
        std::vector<ItemIdentifier> noLongerAwaiting;
        for (const auto& record : records) {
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
    // What waits is kept in the state, so the pending list shows it (and its reason) for as long
    // as it waits, across restarts too. A change already pending for a failure keeps that reason.
    auto markAwaiting = [&](const ServiceCall& call) {
        auto record = state_->item(call.identifier);
        if (!record || (!record->lastError.empty() && record->lastError != sending::kAwaitingServiceChanges))
            return;
        if (record->lastError == sending::kAwaitingServiceChanges && record->dirtyFields == call.fields)
            return;
        record->lastError = sending::kAwaitingServiceChanges;
        record->dirtyFields = call.fields;
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
    };
    // Each change waits for a run begun after it was first found, not for the latest of them: a
    // file that keeps changing during every run must not hold back a single edit of another.
    auto postpone = [&](const ServiceCall& call, std::uint64_t foundAt) {
        for (const auto& path : pathsOf(call)) {
            auto [entry, added] = postponed_.try_emplace(postponedPath(path), foundAt);
            if (!added) entry->second = std::min(entry->second, foundAt);
        }
        postponedCount_ = postponed_.size();
        if (call.kind != ServiceCall::Kind::createItem) markAwaiting(call);
        return false;
    };
    auto serviceViewReady = [&](const ServiceCall& call) {
        // Any completed run records what the service held at the start.
        if (call.kind == ServiceCall::Kind::createItem) return postpone(call, 0);
        auto mark = awaitingRun_.find(call.identifier);
        if (mark != awaitingRun_.end() && runs.completed > mark->second) {
            awaitingRun_.erase(mark);
            return true;
        }
        if (mark == awaitingRun_.end()) mark = awaitingRun_.emplace(call.identifier, runs.started).first;
        return postpone(call, mark->second);
    };
    // Creations sent before the host last stopped, whose answers it never recorded. One whose path
    // holds no file any more has nothing left to tell. A file of another inode there is still the
    // one sent, as an editor saves it (a new file renamed over the old): whether the service's item
    // is this host's creation is told by its contents, when it comes down.
    std::map<std::string, HostStateDatabase::CreationUnderWay> underWay;
    {
        std::vector<std::string> stale;
        for (auto& creation : state_->creationsUnderWay()) {
            auto entry = entryAt.find(creation.path);
            const bool present = entry != entryAt.end() && entry->second->type == DiskEntry::Type::file;
            if (present)
                underWay.emplace(creation.path, std::move(creation));
            else if (everything || inScope(creation.path))
                stale.push_back(creation.path);
        }
        if (!stale.empty())
            state_->write([&](HostStateDatabase::Transaction& t) {
                for (const auto& path : stale) t.endCreation(path);
            });
    }
    // Folders created in this pass: template identifier -> the service's.
    std::unordered_map<ItemIdentifier, ItemIdentifier> createdFolders;
    // The folders that resumed creations look into, each listed once in the pass.
    std::map<ItemIdentifier, FolderListing> listings;
    // File creations under way; finished before any other call, so folders still go first and
    // deletions last.
    std::vector<std::unique_ptr<Creation>> batch;
    bool stop = false;
    auto finishBatch = [&] {
        for (auto& creation : batch)
            if (finishCreation(*creation) == Verdict::stopPass) stop = true;
        batch.clear();
    };
    // The paths of this pass's deletions not sent (yet). A deletion whose path another item takes
    // now (made or moved there) comes before it in the plan; while it waits (for a change run, a
    // retry), the service still holds the old item under that name and would refuse the other,
    // which would end under a conflict name. That item waits with it, and is looked at again with
    // the deletion's path.
    std::unordered_set<std::string> namesHeld;
    bool interrupted = false;
    for (const auto& call : calls) {
        if (stop || driver_->isStopping() || driver_->isPaused()) {
            interrupted = true;
            break;
        }
        if (call.kind == ServiceCall::Kind::deleteItem) {
            namesHeld.insert(call.relativePath);
        } else if (namesHeld.contains(call.relativePath)) {
            auto& waiting = joined_[call.relativePath];
            for (auto& path : pathsOf(call)) waiting.push_back(std::move(path));
            continue;
        }
        ItemIdentifier parent = call.parentIdentifier;
        if (!parent.empty() && isTemplateIdentifier(parent)) {
            auto found = createdFolders.find(parent);
            if (found == createdFolders.end()) {
                // Its folder was not made (yet): looked at again with that folder.
                auto& waiting = joined_[ReplicaFolder::split(call.relativePath).first];
                for (auto& path : pathsOf(call)) waiting.push_back(std::move(path));
                continue;
            }
            parent = found->second;
        }
        if (needsServiceView(call) && !serviceViewReady(call)) continue;
        if (call.kind == ServiceCall::Kind::createItem && !call.isFolder) {
            if (auto journaled = underWay.find(call.relativePath); journaled != underWay.end()) {
                // Still waiting out the backoff of its last attempt: nothing is asked of the
                // service for it, not even what its folder holds.
                if (backingOff("path:" + call.relativePath)) continue;
                const auto verdict = resumeCreation(call, parent, journaled->second, listings);
                if (verdict == Verdict::stopPass) {
                    interrupted = true;
                    break;
                }
                if (verdict) continue;
            }
            if (auto creation = startCreation(call, parent)) batch.push_back(std::move(creation));
            if (batch.size() >= std::max<std::size_t>(1, options_.parallelCreations)) finishBatch();
            continue;
        }
        finishBatch();
        if (stop) break;
        Verdict verdict = Verdict::skipped;
        switch (call.kind) {
            case ServiceCall::Kind::createItem: {
                verdict = create(call, parent);
                if (verdict == Verdict::done) {
                    if (auto record = state_->itemAtPath(call.relativePath))
                        createdFolders[call.identifier] = record->identifier;
                }
                break;
            }
            case ServiceCall::Kind::modifyItem:
                verdict = modify(call, parent);
                break;
            case ServiceCall::Kind::deleteItem:
                verdict = remove(call);
                if (verdict == Verdict::done) namesHeld.erase(call.relativePath);
                break;
        }
        if (verdict == Verdict::stopPass) {
            interrupted = true;
            break;
        }
    }
    finishBatch();
    settleImport(scan, synced, everything, importEpoch);
    pendingChanged();
    if (stop || interrupted) {
        // Cut short (a pause, a stop): the paths of this pass are no longer held anywhere, so the
        // next pass compares everything, and nothing found here is dropped.
        std::lock_guard lock(mutex_);
        rescan_ = true;
    }
}

void LocalChangeSender::beginImport() {
    std::lock_guard lock(mutex_);
    importActive_ = true;
    importCopying_ = true;
    ++importEpoch_;
}

void LocalChangeSender::importItem(std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    importing_.insert(inode);
}

void LocalChangeSender::endImport() {
    {
        std::lock_guard lock(mutex_);
        importCopying_ = false;
        ++importEpoch_;
        rescan_ = true;
    }
    if (driver_) driver_->scheduleLocalPass(Clock::now());
}

bool LocalChangeSender::isImported(std::uint64_t inode) const {
    std::lock_guard lock(mutex_);
    return importing_.count(inode) > 0;
}

void LocalChangeSender::importAnswered(std::uint64_t inode) {
    std::lock_guard lock(mutex_);
    importing_.erase(inode);
}

void LocalChangeSender::settleImport(const DiskScan& scan, const std::vector<SyncedRecord>& synced,
                                     bool wholeFolder, std::uint64_t epoch) {
    {
        std::lock_guard lock(mutex_);
        // A copy began or ended since the scan: the pass endImport() asked for settles it.
        if (!importActive_ || importCopying_ || epoch != importEpoch_) return;
    }
    // Only a pass over the whole folder shows that an imported item has left it.
    std::unordered_set<std::uint64_t> onDisk;
    for (const auto& entry : scan.entries) onDisk.insert(entry.identity.inode);
    std::unordered_set<std::uint64_t> adopted;
    for (const auto& record : synced) adopted.insert(record.identity.inode);
    const bool paused = driver_->isPaused();
    {
        std::lock_guard lock(mutex_);
        if (importCopying_ || epoch != importEpoch_) return;  // began again meanwhile
        std::erase_if(importing_, [&](std::uint64_t inode) {
            return (wholeFolder && !onDisk.count(inode)) || adopted.count(inode);
        });
        // What is left waits for a retry or for a folder whose creation failed: the import as
        // such is over once no path waits for its quiet period or for a change run. A creation
        // held until a run has read the service (which may hold the item already, as after a stop
        // cut the import short) is sent after that run, and what the folder holds with it.
        const bool over = importing_.empty() || (!paused && quiet_.empty() && !rescan_ && postponed_.empty());
        if (!over) return;
        importing_.clear();
        importActive_ = false;
    }
    log("import finished");
    try {
        state_->write(
            [](HostStateDatabase::Transaction& t) { t.removeAnchor(HostStateDatabase::kImportSourceKey); });
    } catch (const std::exception& e) {
        log(std::string("cannot record the end of the import: ") + e.what());
    }
    extension_->importDidFinish([] {});
}

std::optional<ContentSnapshot::Snapshot> LocalChangeSender::snapshotOf(const ServiceCall& call,
                                                                       const std::string& key) {
    try {
        return ContentSnapshot(replica_->root(), options_.temporaryFolder).take(call.relativePath);
    } catch (const ContentSnapshotError& e) {
        if (e.code() == ContentSnapshotError::Code::stillChanging) {
            auto paths = pathsOf(call);
            lookAgain(call.relativePath, paths.size() > 1 ? paths[1] : std::string());
        } else if (e.code() == ContentSnapshotError::Code::failed) {
            log("cannot read " + call.relativePath + ": " + e.what());
            backOff(key, pathsOf(call));
        }
        return std::nullopt;
    }
}

LocalChangeSender::PostponedPath LocalChangeSender::postponedPath(const std::string& path) const {
    for (std::string above = path;; above = ReplicaFolder::split(above).first) {
        if (auto record = state_->itemAtPath(above)) {
            if (above == path) return {path, record->identifier, {}};
            return {path, record->identifier, above.empty() ? path : path.substr(above.size() + 1)};
        }
        if (above.empty()) return {path, {}, {}};
    }
}

std::vector<std::string> LocalChangeSender::takePostponed(std::uint64_t completed) {
    std::vector<std::string> paths;
    for (auto entry = postponed_.begin(); entry != postponed_.end();) {
        if (entry->second >= completed) {
            ++entry;
            continue;
        }
        // Where it was found, and where its anchor has gone since (a folder renamed); an anchor
        // deleted on the service leaves what was found here where it was.
        const auto& [path, anchor, below] = entry->first;
        paths.push_back(path);
        if (!anchor.empty())
            if (auto record = state_->item(anchor); record && record->path) {
                auto now = below.empty() ? *record->path : ReplicaFolder::join(*record->path, below);
                if (now != path) paths.push_back(std::move(now));
            }
        entry = postponed_.erase(entry);
    }
    postponedCount_ = postponed_.size();
    return paths;
}

std::vector<std::string> LocalChangeSender::pathsOf(const ServiceCall& call) const {
    std::vector<std::string> paths{call.relativePath};
    if (call.kind != ServiceCall::Kind::createItem)
        if (auto record = state_->item(call.identifier);
            record && record->path && *record->path != call.relativePath)
            paths.push_back(*record->path);
    return paths;
}

void LocalChangeSender::stateMoved(const std::string& from, const std::string& to) {
    // Retries and changes waiting for a folder name items partly by where the state had them: the
    // new place is looked at as well (the old one too, for what the disk may hold there now).
    auto follow = [&](std::vector<std::string>& paths) {
        const std::size_t count = paths.size();
        for (std::size_t i = 0; i < count; ++i)
            if (isSameOrBelow(paths[i], from)) paths.push_back(to + paths[i].substr(from.size()));
    };
    for (auto& [key, retry] : retries_) follow(retry.paths);
    for (auto& [folder, paths] : joined_) follow(paths);
    std::lock_guard lock(mutex_);
    quiet_.stateMoved(from, to);
}

void LocalChangeSender::lookAgain(const std::string& path, const std::string& previousPath) {
    // A move is noted as one, so both of its ends are compared in the same pass: the end where the
    // item was must never be judged alone (it would read as a deletion).
    std::lock_guard lock(mutex_);
    quiet_.note({previousPath.empty() ? WatchEvent::Kind::written : WatchEvent::Kind::moved, path,
                 previousPath, false},
                Clock::now());
}

void LocalChangeSender::backOff(const std::string& key, std::vector<std::string> paths) {
    auto& retry = retries_[key];
    retryCount_ = retries_.size();
    retry.paths = std::move(paths);
    retry.delay = std::min(options_.backoffCap, std::max(options_.backoffBase, retry.delay * 2));
    retry.at = Clock::now() + retry.delay;
    std::lock_guard lock(mutex_);
    ++statistics_.failures;
}

bool LocalChangeSender::backingOff(const std::string& key) const {
    auto retry = retries_.find(key);
    return retry != retries_.end() && retry->second.at > retriesDueBy_;
}

void LocalChangeSender::renameToConflictName(const std::string& path, const std::string& origin) {
    auto [parent, name] = ReplicaFolder::split(path);
    const std::string aside = ReplicaFolder::join(parent, replica_->conflictName(parent, name));
    replica_->rename(path, aside);
    log("kept both: the local " + path + " is now " + aside);
    // Sent again under its new name.
    lookAgain(aside, origin);
}

void LocalChangeSender::keepTemplate(const ServiceCall& call, const ItemIdentifier& parent,
                                     const std::string& reason, bool excluded) {
    auto parentRecord = state_->item(parent);
    if (!parentRecord || isTemplateIdentifier(parent)) return;
    HostItemRecord record;
    record.identifier = templateIdentifier(call.identity);
    record.parent = parent;
    record.name = call.filename;
    record.isFolder = call.isFolder;
    record.identity = call.identity;
    record.dirtyFields = call.fields;
    record.downloadedContentVersion = record.contentTag();
    if (excluded) {
        record.excluded = true;
        record.excludedReason = reason;
    } else {
        record.path = call.relativePath;
        record.lastError = reason;
    }
    try {
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    } catch (const std::exception& e) {
        log("cannot keep " + call.relativePath + " as pending: " + e.what());
    }
}

struct LocalChangeSender::Creation {
    ServiceCall call;
    ItemIdentifier parent;
    std::string key;
    std::optional<ContentSnapshot::Snapshot> snapshot;
    FileIdentity identity;
    std::shared_ptr<Awaited<CallResult>> answer = std::make_shared<Awaited<CallResult>>();
    bool issued = false;
    std::optional<InFlight> inFlight;

    Creation() = default;
    Creation(const Creation&) = delete;
    Creation& operator=(const Creation&) = delete;
    ~Creation() {
        // A call left unanswered (the host stopping, the pass cut short) may still read its
        // snapshot: removed under it, the upload would fail and be listed as failed. The next
        // start empties the temporary folder.
        if (!snapshot || (issued && !answer->wait([] { return true; }))) return;
        std::error_code ignored;
        std::filesystem::remove(snapshot->path, ignored);
    }
};

LocalChangeSender::Verdict LocalChangeSender::create(const ServiceCall& call, const ItemIdentifier& parent) {
    auto creation = startCreation(call, parent);
    if (!creation) return Verdict::skipped;
    return finishCreation(*creation);
}

std::unique_ptr<LocalChangeSender::Creation> LocalChangeSender::startCreation(const ServiceCall& call,
                                                                              const ItemIdentifier& parent) {
    const std::string key = "path:" + call.relativePath;
    if (backingOff(key)) return nullptr;
    if (auto kept = state_->item(call.identifier); kept && kept->excluded &&
                                                   kept->identity == call.identity &&
                                                   kept->name == call.filename && kept->parent == parent)
        return nullptr;  // refused as it is; a change or a rename sends it again

    std::optional<ContentSnapshot::Snapshot> snapshot;
    if (!call.isFolder && !(snapshot = snapshotOf(call, key))) return nullptr;
    auto creation = std::make_unique<Creation>();
    creation->call = call;
    creation->parent = parent;
    creation->key = key;
    creation->snapshot = std::move(snapshot);
    const FileIdentity identity = creation->snapshot ? creation->snapshot->identity : call.identity;
    creation->identity = identity;
    FileProviderItem item(call.identifier, parent, call.filename);
    item.contentType =
        call.isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    if (!call.isFolder) item.documentSize = std::optional<std::int64_t>(identity.size);
    item.creationDate = std::optional<foundation::Date>(sending::dateOf(identity.modificationTimeNs));
    item.contentModificationDate =
        std::optional<foundation::Date>(sending::dateOf(identity.modificationTimeNs));

    if (creation->snapshot) {
        // Journaled before the call: a host killed before it records the answer knows at its next
        // start that an item the service holds at this path may be this file as it was sent.
        try {
            const auto& copy = creation->snapshot->path;
            ReplicaFolder::Handle folder(
                ::open(copy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!folder)
                throw foundation::Error(foundation::kPosixErrorDomain, errno,
                                        "Cannot open the temporary folder");
            const HostStateDatabase::CreationUnderWay journaled{
                call.relativePath, parent, call.filename, identity,
                ReplicaFolder::digest(folder.get(), copy.filename().string())};
            state_->write([&](HostStateDatabase::Transaction& t) { t.beginCreation(journaled); });
        } catch (const std::exception& e) {
            log("cannot send " + call.relativePath + ": " + e.what());
            backOff(key, pathsOf(call));
            return nullptr;
        }
    }
    std::optional<std::filesystem::path> contents;
    if (creation->snapshot) contents = creation->snapshot->path;
    creation->inFlight.emplace(startInFlight(item));
    CreateItemOptions options;
    options.mayAlreadyExist = isImported(call.identity.inode);
    extension_->createItem(item, call.fields, contents, options, Request::system(),
                           [answer = creation->answer](std::optional<FileProviderItem> created,
                                                       ItemFields pending, bool fetch, ErrorPtr error) {
                               answer->set({std::move(created), pending, fetch, std::move(error)});
                           });
    creation->issued = true;
    return creation;
}

LocalChangeSender::Verdict LocalChangeSender::finishCreation(Creation& creation) {
    const ServiceCall& call = creation.call;
    const ItemIdentifier& parent = creation.parent;
    const std::string& key = creation.key;
    const FileIdentity identity = creation.identity;
    auto result = creation.answer->wait([this] { return driver_->isStopping(); });
    if (!result) return Verdict::stopPass;
    importAnswered(call.identity.inode);
    auto endJournal = [&] {
        state_->write([&](HostStateDatabase::Transaction& t) { t.endCreation(call.relativePath); });
    };
    if (result->error) {
        // A refusal says the service made nothing of the file. Any other failure (a connection
        // lost, a time-out) may have come after it did: the journal stays, and the next attempt
        // looks for the service's item first.
        if (isFileProvider(result->error, FileProviderErrorCode::filenameCollision) ||
            isFileProvider(result->error, FileProviderErrorCode::excludedFromSync) ||
            isFileProvider(result->error, FileProviderErrorCode::noSuchItem))
            endJournal();
        return failed(call, key, result->error, parent);
    }
    if (!result->item) {
        endJournal();
        log("created nothing for " + call.relativePath);
        return Verdict::skipped;
    }
    const FileProviderItem& created = *result->item;
    std::string path = call.relativePath;
    if (created.filename != call.filename) {
        // The service holds it under another name (a conflict name): the disk follows.
        const std::string renamed = ReplicaFolder::join(ReplicaFolder::split(path).first, created.filename);
        try {
            replica_->rename(path, renamed);
            path = renamed;
        } catch (const std::exception& e) {
            log("cannot rename " + path + " to " + created.filename + ": " + e.what());
        }
    }
    HostItemRecord record = state_->item(created.itemIdentifier).value_or(HostItemRecord{});
    const auto previousPath = record.path;
    record.identifier = created.itemIdentifier;
    record.parent = parent;
    record.name = ReplicaFolder::split(path).second;
    record.path = path;
    record.isFolder = call.isFolder;
    if (created.itemVersion) record.version = *created.itemVersion;
    record.contentModificationTimeNs = sending::contentDateOf(created);
    if (call.isFolder) {
        record.identity = replica_->identity(path).value_or(identity);
    } else if (auto found = replica_->identity(path);
               path != call.relativePath && found && found->size == identity.size &&
               found->modificationTimeNs == identity.modificationTimeNs) {
        // Our own rename changed only its change time.
        record.identity = found;
    } else {
        record.identity = identity;
    }
    record.downloadedContentVersion = record.contentTag();
    record.dirtyFields = ItemFields(result->pending.rawValue() & sending::kSentFields);
    record.lastError.clear();
    record.excluded = false;
    record.excludedReason.clear();
    state_->write([&](HostStateDatabase::Transaction& t) {
        t.remove(call.identifier);
        t.endCreation(call.relativePath);
        if (previousPath && *previousPath != path)
            t.move(record.identifier, record.parent, record.name, path);
        t.put(record);
    });
    if (previousPath && *previousPath != path) stateMoved(*previousPath, path);
    retries_.erase(key);
    retryCount_ = retries_.size();
    {
        std::lock_guard lock(mutex_);
        ++statistics_.creations;
    }
    driver_->noteProgress();
    return Verdict::done;
}

LocalChangeSender::Verdict LocalChangeSender::modify(const ServiceCall& call, const ItemIdentifier& parent) {
    const std::string key = call.identifier;
    if (backingOff(key)) return Verdict::skipped;
    auto record = state_->item(call.identifier);
    if (!record) return Verdict::skipped;
    if (auto refusal = refused_.find(call.identifier);
        refusal != refused_.end() && refusal->second == call.identity)
        return Verdict::skipped;
    // A folder moved here into one the service has meanwhile moved into it would be inside itself
    // there. The state's own record of the folders above the destination is trusted unless a
    // change run has reported folder moves the state does not reflect yet (or none has completed
    // since the start, so moves made while the host was down are not known): only then are they
    // looked up on the service, one a level. A move the service made and no run reported yet is
    // refused by the service, and looked into then.
    const bool movesFolder = record->isFolder && call.fields.contains(ItemFields::parentItemIdentifier) &&
                             parent != record->parent;
    bool nestingChecked = false;
    if (movesFolder && (driver_->remoteRuns().completed == 0 || !driver_->folderMovesApplied())) {
        const auto nested = holdsOnTheService(record->identifier, parent);
        if (!nested) return Verdict::stopPass;
        if (*nested) return undoMove(call, *record);
        nestingChecked = true;
    }

    if (call.fields.contains(ItemFields::contents) && record->needsDownload() && record->path &&
        *record->path != call.relativePath) {
        // Moved as well: the service's version would come down where the item was, beside the
        // moved file. It may hold these very contents (sent by a host killed before it recorded
        // the answer): then it is no other device's edit, and only the move is left to send.
        const auto same = holdsTheServiceVersion(call, *record);
        if (!same) return Verdict::stopPass;
        if (*same) {
            log("modify " + call.relativePath + ": the service already holds these contents");
            record->downloadedContentVersion = record->contentTag();
            state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
            ServiceCall rest = call;
            rest.fields.remove(ItemFields::contents);
            return modify(rest, parent);
        }
    }
    if (call.fields.contains(ItemFields::contents) && record->needsDownload()) {
        // The service moved on from the version this copy was made from (another device's edit,
        // made while this host was down or while the file waited to be quiet; a change run has
        // just told): sending the contents would overwrite it. Both are kept: the download
        // compares the two, adopts the local file when it holds the same, and otherwise moves it
        // beside under a conflict name (then sent as a new item) before placing the service's.
        log("modify " + call.relativePath + ": the service has another version; keeping both");
        keepForDownload(*record);
        // Moved as well: the service's version comes down where the item was, and the local
        // file, no longer claimed by the record, is sent from its new place as a new item.
        if (record->path && *record->path != call.relativePath) lookAgain(call.relativePath, {});
        return Verdict::done;
    }

    std::optional<ContentSnapshot::Snapshot> snapshot;
    if (call.fields.contains(ItemFields::contents) && !(snapshot = snapshotOf(call, key)))
        return Verdict::skipped;
    struct Cleanup {
        std::optional<ContentSnapshot::Snapshot>& snapshot;
        ~Cleanup() {
            if (!snapshot) return;
            std::error_code ignored;
            std::filesystem::remove(snapshot->path, ignored);
        }
    } cleanup{snapshot};

    const FileIdentity identity = snapshot ? snapshot->identity : call.identity;
    const auto [parentPath, name] = ReplicaFolder::split(call.relativePath);
    const ItemIdentifier newParent =
        call.fields.contains(ItemFields::parentItemIdentifier) ? parent : record->parent;
    FileProviderItem item(record->identifier, newParent, name);
    item.contentType =
        record->isFolder ? std::string(kFolderContentType) : std::string("application/octet-stream");
    if (!record->isFolder) item.documentSize = std::optional<std::int64_t>(identity.size);
    item.contentModificationDate =
        std::optional<foundation::Date>(sending::dateOf(identity.modificationTimeNs));

    ItemFields fields = call.fields;
    ItemVersion base = record->version;
    std::optional<FileProviderItem> answered;
    bool fetch = false;
    bool contentsApplied = false;
    const InFlight inFlight = startInFlight(item);
    for (int round = 0; round < sending::kModifyRounds && !fields.isEmpty(); ++round) {
        auto answer = std::make_shared<Awaited<CallResult>>();
        std::optional<std::filesystem::path> contents;
        if (snapshot && fields.contains(ItemFields::contents)) contents = snapshot->path;
        extension_->modifyItem(item, base, fields, contents, ModifyItemOptions{}, Request::system(),
                               [answer](std::optional<FileProviderItem> changed, ItemFields pending,
                                        bool refetch, ErrorPtr error) {
                                   answer->set({std::move(changed), pending, refetch, std::move(error)});
                               });
        auto result = answer->wait([this] { return driver_->isStopping(); });
        if (!result) {
            snapshot.reset();  // left to the unanswered call, as a creation's (see Creation)
            return Verdict::stopPass;
        }
        if (result->error) {
            if (result->error->is(foundation::kCocoaErrorDomain, sending::kCocoaUnsupportedChange)) {
                log("modify " + call.relativePath + ": the extension cannot apply " +
                    std::to_string(fields.rawValue()) + "; dropped");
                break;
            }
            if (movesFolder && !nestingChecked && round == 0 &&
                !isFileProvider(result->error, FileProviderErrorCode::notAuthenticated) &&
                !isFileProvider(result->error, FileProviderErrorCode::serverUnreachable)) {
                const auto nested = holdsOnTheService(record->identifier, parent);
                if (!nested) return Verdict::stopPass;
                if (*nested) return undoMove(call, *record);
            }
            // An earlier round was applied, and moved the service's version on: that is recorded,
            // so the retry sends only the rest and our own version never reads as another's edit.
            if (base != record->version) {
                HostItemRecord applied = *record;
                applied.version = base;
                if (contentsApplied) {
                    applied.identity = identity;
                    applied.downloadedContentVersion =
                        fetch ? std::nullopt : std::optional(applied.contentTag());
                }
                state_->write([&](HostStateDatabase::Transaction& t) { t.put(applied); });
                driver_->noteChangedHere(applied.identifier);
            }
            return failed(call, key, result->error, parent);
        }
        if (result->item) {
            answered = result->item;
            if (result->item->itemVersion) base = *result->item->itemVersion;
        }
        fetch = fetch || result->fetch;
        // Fields already sent are not sent again, whatever the answer says.
        const ItemFields sent = fields;
        fields = ItemFields(result->pending.rawValue() & sending::kSentFields & sent.rawValue());
        contentsApplied = contentsApplied ||
                          (sent.contains(ItemFields::contents) && !fields.contains(ItemFields::contents));
        if (fields.contains(ItemFields::contents) && !snapshot) fields.remove(ItemFields::contents);
    }

    std::string path = call.relativePath;
    HostItemRecord updated = *record;
    if (answered) {
        if (answered->filename != name && !answered->filename.empty()) {
            const std::string renamed = ReplicaFolder::join(parentPath, answered->filename);
            try {
                replica_->rename(path, renamed);
                path = renamed;
            } catch (const std::exception& e) {
                log("cannot rename " + path + " to " + answered->filename + ": " + e.what());
            }
        }
        if (answered->itemVersion) updated.version = *answered->itemVersion;
        if (auto date = sending::contentDateOf(*answered)) updated.contentModificationTimeNs = date;
    }
    updated.version = base;
    updated.parent = newParent;
    updated.name = ReplicaFolder::split(path).second;
    updated.path = path;
    if (record->isFolder || !snapshot) {
        if (auto found = replica_->identity(path)) {
            // Only a rename or a move was sent: the identity the scan saw (which may have changed
            // since) stays the merge base, so a later edit is still found.
            updated.identity = path == call.relativePath ? call.identity : *found;
        }
    } else {
        updated.identity = identity;
    }
    // The disk holds what was sent, or else what it held before: an answer to a rename or a move
    // may carry another device's edit, which then comes down to the new place.
    if (fetch)
        updated.downloadedContentVersion.reset();
    else if (contentsApplied)
        updated.downloadedContentVersion = updated.contentTag();
    else
        updated.downloadedContentVersion = record->downloadedContentVersion;
    updated.dirtyFields = ItemFields();
    updated.lastError.clear();
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (record->path != path) t.move(updated.identifier, updated.parent, updated.name, path);
        t.put(updated);
    });
    if (record->path != path) stateMoved(*record->path, path);
    driver_->noteChangedHere(updated.identifier);
    retries_.erase(key);
    retryCount_ = retries_.size();
    refused_.erase(call.identifier);
    if (updated.needsDownload()) driver_->downloadNow(updated.identifier);
    {
        std::lock_guard lock(mutex_);
        ++statistics_.modifications;
    }
    driver_->noteProgress();
    return Verdict::done;
}

std::optional<std::vector<FileProviderItem>> LocalChangeSender::itemsIn(const ItemIdentifier& folder,
                                                                        ErrorPtr& error) {
    std::vector<FileProviderItem> items;
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(folder, Request::system());
    } catch (...) {
        error = foundation::Error::from(std::current_exception());
        return std::nullopt;
    }
    Page page = initialPageSortedByName();
    for (;;) {
        auto observer = std::make_shared<PageObserver>();
        enumerator->enumerateItems(observer, page);
        auto answer = observer->answer.wait([this] { return driver_->isStopping(); });
        if (!answer) return std::nullopt;
        if (answer->error) {
            error = answer->error;
            return std::nullopt;
        }
        for (auto& item : answer->items) items.push_back(std::move(item));
        if (!answer->next) break;
        page = *answer->next;
    }
    enumerator->invalidate();
    return items;
}

std::optional<std::vector<FileProviderItem>> LocalChangeSender::itemsBelow(const ItemIdentifier& folder,
                                                                           ErrorPtr& error) {
    std::vector<FileProviderItem> below;
    std::deque<ItemIdentifier> folders{folder};
    while (!folders.empty()) {
        const ItemIdentifier current = folders.front();
        folders.pop_front();
        auto items = itemsIn(current, error);
        if (!items) return std::nullopt;
        for (auto& item : *items) {
            if (item.isFolder()) folders.push_back(item.itemIdentifier);
            below.push_back(std::move(item));
        }
    }
    return below;
}

std::optional<LocalChangeSender::Lookup> LocalChangeSender::lookUp(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Awaited<Lookup>>();
    extension_->item(identifier, Request::system(),
                     [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                         answer->set({std::move(item), std::move(error)});
                     });
    return answer->wait([this] { return driver_->isStopping(); });
}

std::optional<bool> LocalChangeSender::holdsTheServiceVersion(const ServiceCall& call,
                                                              const HostItemRecord& record) {
    // The fetched file is the host's to remove, also when nobody waits for it any more.
    struct Fetch {
        std::mutex mutex;
        bool abandoned = false;
        std::optional<std::filesystem::path> file;
    };
    auto fetch = std::make_shared<Fetch>();
    auto answer = std::make_shared<Awaited<bool>>();
    extension_->fetchContents(record.identifier, record.version, Request::system(),
                              [fetch, answer](std::optional<std::filesystem::path> file,
                                              std::optional<FileProviderItem>, ErrorPtr) {
                                  std::lock_guard lock(fetch->mutex);
                                  if (fetch->abandoned) {
                                      std::error_code ignored;
                                      if (file) std::filesystem::remove(*file, ignored);
                                  } else {
                                      fetch->file = std::move(file);
                                  }
                                  answer->set(true);
                              });
    const bool answered = answer->wait([this] { return driver_->isStopping(); }).has_value();
    std::optional<std::filesystem::path> fetched;
    {
        std::lock_guard lock(fetch->mutex);
        fetch->abandoned = true;
        fetched = std::exchange(fetch->file, std::nullopt);
    }
    if (!answered) return std::nullopt;
    if (!fetched) return false;  // not fetched: both are kept, as for any other version
    std::optional<ContentSnapshot::Snapshot> snapshot;
    try {
        snapshot = ContentSnapshot(replica_->root(), options_.temporaryFolder).take(call.relativePath);
    } catch (const std::exception&) {
    }
    std::error_code error;
    const bool same =
        snapshot &&
        static_cast<std::int64_t>(std::filesystem::file_size(*fetched, error)) == snapshot->identity.size &&
        !error && sending::sameBytes(*fetched, snapshot->path);
    std::error_code ignored;
    std::filesystem::remove(*fetched, ignored);
    if (snapshot) std::filesystem::remove(snapshot->path, ignored);
    return same;
}

std::optional<bool> LocalChangeSender::holdsOnTheService(const ItemIdentifier& folder,
                                                         const ItemIdentifier& item) {
    // Where the service has the item now, up to the root, a lookup a level: it may have moved the
    // item (or a folder above it) into the folder since this side last heard.
    constexpr int kDeepest = 1'024;
    ItemIdentifier at = item;
    for (int depth = 0; depth < kDeepest && !isContainerIdentifier(at); ++depth) {
        if (at == folder) return true;
        auto found = lookUp(at);
        if (!found) return std::nullopt;
        // Unknown: the call's own answer tells what became of it.
        if (!found->item || found->item->parentItemIdentifier == at) return false;
        at = found->item->parentItemIdentifier;
    }
    return at == folder;
}

LocalChangeSender::Verdict LocalChangeSender::undoMove(const ServiceCall& call,
                                                       const HostItemRecord& record) {
    // Moved here into a folder the service has meanwhile moved into this one: applied on both
    // sides, each would be inside the other. The service's move stands; this one is undone on disk
    // (everything in the folder goes back with it), and the service's comes down.
    auto [parent, name] = ReplicaFolder::split(*record.path);
    std::string back = *record.path;
    try {
        if (replica_->status(back)) back = ReplicaFolder::join(parent, replica_->conflictName(parent, name));
        replica_->rename(call.relativePath, back);
    } catch (const std::exception& e) {
        log("cannot move " + call.relativePath + " back: " + e.what());
        backOff(call.identifier, pathsOf(call));
        return Verdict::skipped;
    }
    log("kept the service's move: " + call.relativePath + " would be inside itself there; moved back to " +
        back);
    // An earlier attempt the service refused left its reason: nothing waits to be sent now.
    if (!record.lastError.empty() || !record.dirtyFields.isEmpty()) {
        HostItemRecord settled = record;
        settled.lastError.clear();
        settled.dirtyFields = ItemFields();
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(settled); });
    }
    // Compared again where it is now (under a name of its own when its place was taken).
    lookAgain(back, call.relativePath);
    driver_->signalChanges();
    return Verdict::done;
}

bool LocalChangeSender::serviceMovedOn(const HostItemRecord& record, const FileProviderItem& current) {
    if (record.isFolder || current.isFolder()) return false;
    const ItemVersion version = current.itemVersion.value_or(record.version);
    return HostItemRecord::contentTagOf(version, sending::contentDateOf(current)) != record.baseContentTag();
}

void LocalChangeSender::keepForDownload(HostItemRecord record,
                                        const std::optional<FileProviderItem>& current) {
    // The record no longer claims what is on disk: the download treats whatever it finds at the
    // path as the user's (adopted when equal, kept beside when not), and nothing here sends it
    // until then.
    record.identity.reset();
    record.downloadedContentVersion.reset();
    if (current) {
        if (current->itemVersion) record.version = *current->itemVersion;
        if (auto date = sending::contentDateOf(*current)) record.contentModificationTimeNs = date;
    }
    record.dirtyFields = ItemFields();
    record.lastError.clear();
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
    driver_->noteChangedHere(record.identifier);
    driver_->downloadNow(record.identifier);
}

void LocalChangeSender::forget(const HostItemRecord& record) {
    // Gone on the service: whatever of it is still on disk is new to the service now, and is sent
    // as such by the next pass.
    auto descendants = state_->descendants(record.identifier);
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& item : descendants) t.remove(item.identifier);
        t.remove(record.identifier);
    });
    driver_->noteChangedHere(record.identifier);
    std::lock_guard lock(mutex_);
    rescan_ = true;
}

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
    if (below && !lookUpUnlisted(record.identifier, descendants, *below, error)) below.reset();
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
            if (had.excluded)
                notHeld.push_back(item.itemIdentifier);
            else if (!had.isFolder && !item.isFolder() && (!had.identity || serviceMovedOn(had, item)))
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
    for (const auto& folder : remade) replica_->makeDirectory(*folder.path);
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (auto folder : remade) {
            if (auto found = replica_->identity(*folder.path)) folder.identity = found;
            t.put(folder);
        }
        for (const auto& identifier : movedOut) t.remove(identifier);
    });
    if (!movedOut.empty()) {
        for (const auto& identifier : movedOut) driver_->noteChangedHere(identifier);
        driver_->signalChanges();
    }
    for (const auto& [identifier, pair] : newer) keepForDownload(pair.first, pair.second);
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

bool LocalChangeSender::lookUpUnlisted(const ItemIdentifier& folder,
                                       const std::vector<HostItemRecord>& descendants,
                                       std::vector<FileProviderItem>& below, ErrorPtr& error) {
    // A listing can leave items out: the extension leaves out an item it cannot settle, and pages
    // by offset skip one when another device takes an item out of an earlier page meanwhile. An
    // item left out would read as moved out and go with the folder; so each the state holds inside
    // is looked for on the service, and one still inside is added, with what it holds. A folder is
    // looked up (the extension asks the service for every folder); a file is looked for in a new
    // listing of its folder, as the extension answers a lookup of a file it stored moments ago
    // from its cache, which may still have it in the folder it has just left.
    std::unordered_set<ItemIdentifier> listed;
    std::unordered_set<ItemIdentifier> inside{folder};
    auto add = [&](FileProviderItem item) {
        listed.insert(item.itemIdentifier);
        if (item.isFolder()) inside.insert(item.itemIdentifier);
        below.push_back(std::move(item));
    };
    for (const auto& item : below) {
        listed.insert(item.itemIdentifier);
        if (item.isFolder()) inside.insert(item.itemIdentifier);
    }
    // Found elsewhere or gone: what the state has under them went with them.
    std::unordered_set<ItemIdentifier> outside;
    // The files left out, by the folder they are in.
    std::map<ItemIdentifier, std::unordered_set<ItemIdentifier>> filesLeftOut;
    for (auto known = descendants.rbegin(); known != descendants.rend(); ++known) {  // parents first
        if (listed.count(known->identifier)) continue;
        // A creation kept here for the pending list was never on the service.
        if (!inside.count(known->parent) || isTemplateIdentifier(known->identifier)) {
            outside.insert(known->identifier);
            continue;
        }
        if (!known->isFolder) {
            filesLeftOut[known->parent].insert(known->identifier);
            continue;
        }
        auto found = lookUp(known->identifier);
        if (!found) return false;
        if (!found->item) {
            if (!isFileProvider(found->error, FileProviderErrorCode::noSuchItem)) {
                error = found->error;
                return false;
            }
            outside.insert(known->identifier);
            continue;
        }
        FileProviderItem item = *found->item;
        bool stillInside = inside.count(item.parentItemIdentifier) > 0;
        if (!stillInside && !outside.count(item.parentItemIdentifier)) {
            // In a folder the listing did not show: where that one is decides.
            const auto holds = holdsOnTheService(folder, item.parentItemIdentifier);
            if (!holds) return false;
            stillInside = *holds;
        }
        if (!stillInside) {
            outside.insert(known->identifier);
            continue;
        }
        const ItemIdentifier identifier = item.itemIdentifier;
        add(std::move(item));
        auto held = itemsBelow(identifier, error);
        if (!held) return false;
        for (auto& inner : *held)
            if (!listed.count(inner.itemIdentifier)) add(std::move(inner));
    }
    for (const auto& [parent, files] : filesLeftOut) {
        if (std::all_of(files.begin(), files.end(),
                        [&](const ItemIdentifier& identifier) { return listed.count(identifier) > 0; }))
            continue;
        auto items = itemsIn(parent, error);
        if (!items) return false;
        for (auto& item : *items)
            if (files.count(item.itemIdentifier) && !listed.count(item.itemIdentifier)) add(std::move(item));
    }
    return true;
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

LocalChangeSender::Verdict LocalChangeSender::failed(const ServiceCall& call, const std::string& key,
                                                     const ErrorPtr& error, const ItemIdentifier& parent) {
    const char* what = call.kind == ServiceCall::Kind::createItem   ? "create"
                       : call.kind == ServiceCall::Kind::modifyItem ? "modify"
                                                                    : "delete";
    log(std::string(what) + " " + call.relativePath + " failed: " + sending::describe(error));
    if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
        driver_->pauseForAuthentication();
        return Verdict::stopPass;
    }
    if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
        driver_->pauseUnreachable();
        return Verdict::stopPass;
    }
    auto record = call.kind == ServiceCall::Kind::createItem ? std::nullopt : state_->item(call.identifier);
    auto markPending = [&](const std::string& reason) {
        if (!record) return;
        record->lastError = reason;
        record->dirtyFields = call.fields;
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
    };

    if (isFileProvider(error, FileProviderErrorCode::excludedFromSync)) {
        if (call.kind == ServiceCall::Kind::createItem) {
            // Kept local and listed; a rename to an allowed name or a change sends it again.
            keepTemplate(call, parent, sending::reasonOf(error), true);
        } else {
            // The service's item stays as it was; the change waits for the next change of the file.
            refused_[call.identifier] = call.identity;
            markPending(sending::reasonOf(error));
        }
        return Verdict::skipped;
    }
    if (isFileProvider(error, FileProviderErrorCode::filenameCollision)) {
        if (call.kind == ServiceCall::Kind::createItem && !call.isFolder) {
            const auto verdict = collidedOnCreation(call, error, parent);
            if (verdict) return *verdict;
        }
        // Keep both: the local one takes a conflict name and goes again under it.
        try {
            renameToConflictName(call.relativePath, pathsOf(call).back());
        } catch (const std::exception& e) {
            log("cannot rename " + call.relativePath + ": " + e.what());
            backOff(key, pathsOf(call));
        }
        return Verdict::skipped;
    }
    if (isFileProvider(error, FileProviderErrorCode::noSuchItem)) {
        if (call.kind == ServiceCall::Kind::createItem) {
            // Its folder is gone on the service: the next change run says what became of it.
            driver_->signalChanges();
            backOff(key, pathsOf(call));
            keepTemplate(call, parent, sending::reasonOf(error), false);
            return Verdict::skipped;
        }
        // Confirmed by a lookup before anything is dropped.
        auto found = lookUp(call.identifier);
        if (!found) return Verdict::stopPass;
        if (!found->item && isFileProvider(found->error, FileProviderErrorCode::noSuchItem) && record) {
            // Gone on the service: a deletion is done; a changed item is created again from disk.
            forget(*record);
            return Verdict::skipped;
        }
        backOff(key, pathsOf(call));
        markPending(sending::reasonOf(error));
        return Verdict::skipped;
    }
    // Anything else (a refused upload, a cancelled request, an expired token): later, per item.
    backOff(key, pathsOf(call));
    if (call.kind == ServiceCall::Kind::createItem)
        keepTemplate(call, parent, sending::reasonOf(error), false);
    else
        markPending(sending::reasonOf(error));
    return Verdict::skipped;
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::resumeCreation(
    const ServiceCall& call, const ItemIdentifier& parent,
    const HostStateDatabase::CreationUnderWay& journaled, std::map<ItemIdentifier, FolderListing>& listings) {
    if (journaled.parent != parent || journaled.name != call.filename) return std::nullopt;
    // The service may hold this very file, as it was sent: created again, it would stand beside
    // it as a copy (the user's edits since make the two differ). The service's item of that name,
    // if any, is recorded instead, and its download compares its contents with the journal's.
    // Many creations of one folder may wait so (a burst of files refused over quota): the folder
    // is listed once for all of them.
    auto listing = listings.find(parent);
    if (listing == listings.end()) {
        ErrorPtr error;
        auto items = itemsIn(parent, error);
        if (!items && !error) return Verdict::stopPass;
        listing = listings.emplace(parent, FolderListing{std::move(items), std::move(error)}).first;
    }
    if (!listing->second.items)
        return failed(call, "path:" + call.relativePath, listing->second.error, parent);
    for (const auto& item : *listing->second.items) {
        if (item.isFolder() || item.filename != call.filename) continue;
        if (state_->item(item.itemIdentifier)) break;
        log("the service may already hold " + call.relativePath +
            " (sent before the host stopped): comparing it with what was sent");
        driver_->applyRemoteItems({item});
        return Verdict::skipped;
    }
    // The creation never reached the service: it is sent as any other.
    state_->write([&](HostStateDatabase::Transaction& t) { t.endCreation(call.relativePath); });
    return std::nullopt;
}

std::optional<LocalChangeSender::Verdict> LocalChangeSender::collidedOnCreation(
    const ServiceCall& call, const ErrorPtr& error, const ItemIdentifier& parent) {
    const auto colliding = error->userInfo().find(kCollidingItemKey);
    if (colliding == error->userInfo().end() || colliding->second.empty()) return std::nullopt;
    auto found = lookUp(colliding->second);
    if (!found) return Verdict::stopPass;
    const auto& item = found->item;
    if (!item || item->isFolder() || item->parentItemIdentifier != parent ||
        item->filename != call.filename || state_->item(item->itemIdentifier))
        return std::nullopt;
    // The service holds a file of this name the state does not know: most often this very file,
    // sent by a host killed before it recorded the answer (the extension remembers the item and
    // refuses a second creation of it). Renaming the local file aside would send it twice. The
    // service's file is recorded instead, and its download compares the contents: equal, the
    // local file is adopted as synced; different, both are kept.
    log("the service already holds " + call.relativePath + ": comparing it with the local file");
    driver_->applyRemoteItems({*item});
    return Verdict::skipped;
}

void LocalChangeSender::notifyPendingIfChanged() {
    std::string signature;
    for (const auto& record : state_->pendingItems())
        signature += record.identifier + '\0' + record.lastError + '\0' + record.excludedReason + '\0' +
                     std::to_string(record.dirtyFields.rawValue()) + '\n';
    for (const auto& item : itemsInFlight()) signature += "sending " + item.itemIdentifier + '\n';
    if (pendingSignature_ && *pendingSignature_ == signature) return;
    const bool first = !pendingSignature_;
    pendingSignature_ = std::move(signature);
    if (first && pendingSignature_->empty()) return;
    extension_->pendingItemsDidChange([] {});
}

}  // namespace platform::fileprovider
