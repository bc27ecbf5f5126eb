// Start and end of the sender, the watcher's events, which paths a pass takes and when the next
// is due, the calls under way and the pending list's notices, and the bookkeeping several kinds
// of change share: snapshots of a file, retries with their backoff, changes postponed until a
// change run, and where to look again.

#include "FileProvider/Host/LocalChangeSender.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <utility>

#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/Host/WatchEvent.h"
#include "SystemLog/SystemLogger.h"

namespace platform::fileprovider {

namespace sending {

using Milliseconds = std::chrono::milliseconds;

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

// The least time between two notices that the pending list changed.
constexpr Milliseconds kPendingNoticeInterval{500};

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

void LocalChangeSender::pendingItemsApplied() {
    if (driver_ && findEmptiedKeptFolders()) driver_->scheduleLocalPass(Clock::now());
    pendingChanged();
}

void LocalChangeSender::pendingChanged() {
    // Not while stopping: the extension is about to be invalidated, and a pass of its own started
    // now could outlive it (the next start compares and notifies anyway).
    if (!extension_ || !driver_ || driver_->isStopping()) return;
    const auto now = Clock::now();
    if (lastPendingNotice_ && now - *lastPendingNotice_ < sending::kPendingNoticeInterval) {
        // Sent by the pass that comes due then (a call outside a pass would otherwise wait for
        // whatever pass comes next).
        pendingNoticeDue_ = *lastPendingNotice_ + sending::kPendingNoticeInterval;
        driver_->scheduleLocalPass(*pendingNoticeDue_);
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

void LocalChangeSender::notifyPendingIfChanged() {
    std::string signature;
    // Everything the pending list answers of an item: the extension writes its row from the
    // listed item compared with its own record (name, folder, date), so a change of any of them
    // (the service's newer date of a folder, applied after the last notice) rewrites the row.
    auto number = [](std::optional<std::int64_t> value) { return value ? std::to_string(*value) : "-"; };
    for (const auto& record : state_->pendingItems()) {
        signature += record.identifier + '\0' + record.parent + '\0' + record.name + '\0' +
                     (record.path ? "/" + *record.path : std::string("-")) + '\0' +
                     number(record.contentModificationTimeNs) + '\0';
        if (record.identity)
            signature += std::to_string(record.identity->size) + ' ' +
                         std::to_string(record.identity->modificationTimeNs);
        signature += '\0' + record.lastError + '\0' + record.excludedReason + '\0' +
                     std::to_string(record.dirtyFields.rawValue()) + '\n';
    }
    for (const auto& item : itemsInFlight()) signature += "sending " + item.itemIdentifier + '\n';
    if (pendingSignature_ && *pendingSignature_ == signature) return;
    const bool first = !pendingSignature_;
    pendingSignature_ = std::move(signature);
    if (first && pendingSignature_->empty()) return;
    extension_->pendingItemsDidChange([] {});
}

void LocalChangeSender::onEvents(std::vector<WatchEvent> events) {
    std::erase_if(events, [this](const WatchEvent& event) {
        if (hasNormalPaths(event)) return false;
        log("not compared: \"" + (event.previousPath.empty() ? "" : event.previousPath + "\" -> \"") +
            event.path + "\" is not a normal path");
        return true;
    });
    if (events.empty()) return;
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
    // Only normal paths are scanned ("" is the whole replica): one of another shape would be read
    // as something else (a trailing "/" as an item of an empty name in the folder), sent as such,
    // or refused by the disk's calls and end the whole pass.
    std::erase_if(paths, [this](const std::string& path) {
        if (path.empty() || isInsideRelativePath(path)) return false;
        log("not compared: \"" + path + "\" is not a normal path");
        return true;
    });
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
        // A folder kept on the service whose last item out of this computer's reach went while
        // the host was down is judged as it starts.
        if (everything) findEmptiedKeptFolders();
    }
    if (!keptToJudge_.empty()) judgeKeptFolders();
    if (everything || !paths.empty()) {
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
    const WatchEvent event{previousPath.empty() ? WatchEvent::Kind::written : WatchEvent::Kind::moved, path,
                           previousPath, false};
    if (!hasNormalPaths(event)) {
        log("not compared: \"" + (previousPath.empty() ? "" : previousPath + "\" -> \"") + path +
            "\" is not a normal path");
        return;
    }
    std::lock_guard lock(mutex_);
    quiet_.note(event, Clock::now());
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

}  // namespace platform::fileprovider
