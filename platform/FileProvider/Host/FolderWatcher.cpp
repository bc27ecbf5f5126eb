#include "FileProvider/Host/FolderWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "SystemLog/SystemLogger.h"

namespace platform::fileprovider {

namespace {

// Watches are added by a folder's descriptor name (see addWatch), which is a link to the folder
// itself: IN_DONT_FOLLOW would watch that link instead, so it is left out; IN_ONLYDIR still
// makes sure a folder is what gets watched.
constexpr std::uint32_t watchMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// After a batch of events, how long the next ones gather in the kernel's queue before they are read.
constexpr int kEventGatheringMs = 5;

std::system_error lastError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

WatchEvent watchEvent(WatchEvent::Kind kind, std::string path, bool isFolder) {
    return {kind, std::move(path), {}, isFolder};
}

}  // namespace

// --- Expectation -------------------------------------------------------------------------------

FolderWatcher::Expectation::Expectation(Expectation&& other) noexcept
    : watcher_(std::exchange(other.watcher_, nullptr)),
      path_(std::move(other.path_)),
      generation_(other.generation_) {}

FolderWatcher::Expectation& FolderWatcher::Expectation::operator=(Expectation&& other) noexcept {
    if (this != &other) {
        abandon();
        watcher_ = std::exchange(other.watcher_, nullptr);
        path_ = std::move(other.path_);
        generation_ = other.generation_;
    }
    return *this;
}

FolderWatcher::Expectation::~Expectation() {
    abandon();
}

void FolderWatcher::Expectation::complete(const FileIdentity& result) {
    if (auto* watcher = std::exchange(watcher_, nullptr)) watcher->complete(path_, generation_, result);
}

void FolderWatcher::Expectation::abandon() {
    if (auto* watcher = std::exchange(watcher_, nullptr)) watcher->abandon(path_, generation_);
}

// --- Construction ------------------------------------------------------------------------------

FolderWatcher::FolderWatcher(std::filesystem::path root, Handler handler,
                             const systemlog::SystemLogger& logger)
    : FolderWatcher(std::move(root), std::move(handler), logger, Options{}) {}

FolderWatcher::FolderWatcher(std::filesystem::path root, Handler handler,
                             const systemlog::SystemLogger& logger, Options options)
    : root_(std::move(root)),
      rootString_(root_.string()),
      handler_(std::move(handler)),
      logger_(logger),
      options_(options) {
    rootFd_ = openFolder(rootString_);
    if (!rootFd_.valid()) throw lastError("cannot open the replica folder");
    inotifyFd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotifyFd_.valid()) throw lastError("cannot start watching the replica folder");
    wakeFd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd_.valid()) throw lastError("cannot create the folder watcher's wake-up descriptor");
    for (int i = 0; i < 2; ++i) {
        markerFds_[i] = UniqueFd(::memfd_create("folder-watcher-marker", MFD_CLOEXEC));
        if (!markerFds_[i].valid()) throw lastError("cannot create the folder watcher's marker");
        const std::string path = "/proc/self/fd/" + std::to_string(markerFds_[i].get());
        markerWatches_[i] = ::inotify_add_watch(inotifyFd_.get(), path.c_str(), IN_ATTRIB);
        if (markerWatches_[i] < 0 && errno != ENOSPC)
            throw lastError("cannot watch the folder watcher's marker");
    }
    if (markerWatches_[0] < 0 || markerWatches_[1] < 0) logWatchLimitOnce();
    if (options_.folderOpened) {
        openFd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!openFd_.valid()) throw lastError("cannot start watching the replica's folder openings");
        for (int i = 0; i < 4; ++i) {
            ownMarkerFds_[i] = UniqueFd(::memfd_create("folder-watcher-own-opens", MFD_CLOEXEC));
            if (!ownMarkerFds_[i].valid()) throw lastError("cannot create the folder watcher's marker");
            const std::string path = "/proc/self/fd/" + std::to_string(ownMarkerFds_[i].get());
            ownMarkerWatches_[i] = ::inotify_add_watch(openFd_.get(), path.c_str(), IN_ATTRIB);
            if (ownMarkerWatches_[i] < 0) throw lastError("cannot watch the folder watcher's marker");
        }
        // Before the first walk: its own openings are the host's.
        OwnFolderOpens::addListener(this);
    }
    watchTree("", Report::nothing, nullptr);
    thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
    if (openFd_.valid()) OwnFolderOpens::removeListener(this);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FolderWatcher::foldersToRescan() const {
    std::lock_guard lock(mutex_);
    return {unwatched_.begin(), unwatched_.end()};
}

// --- Watches -----------------------------------------------------------------------------------

FolderWatcher::WatchResult FolderWatcher::addWatch(const std::string& folder, int folderFd) {
    if (watchOfPath_.contains(folder)) return WatchResult::watched;
    if (options_.watchLimit != 0 && watchOfPath_.size() >= options_.watchLimit)
        return WatchResult::limitReached;
    // By the folder's descriptor, opened name by name from its parent's without following a link:
    // the watch lands on that folder whatever its path's length (a path past PATH_MAX cannot be
    // watched by name) and whatever a link swapped into the path meanwhile points at.
    const std::string self = descriptorPath(folderFd);
    const int wd = ::inotify_add_watch(inotifyFd_.get(), self.c_str(), watchMask);
    if (wd < 0) return errno == ENOSPC ? WatchResult::limitReached : WatchResult::failed;
    // The same folder seen again under another name (a move whose events were lost): one watch,
    // the new name.
    if (auto known = pathOfWatch_.find(wd); known != pathOfWatch_.end() && known->second != folder) {
        watchOfPath_.erase(known->second);
    }
    pathOfWatch_[wd] = folder;
    watchOfPath_[folder] = wd;
    if (openFd_.valid()) addOpenWatch(folder, self);
    return WatchResult::watched;
}

void FolderWatcher::addOpenWatch(const std::string& folder, const std::string& self) {
    // A folder whose openings cannot be watched (the watch limit) is still synchronised; its
    // openings are only not reported.
    const int wd = ::inotify_add_watch(openFd_.get(), self.c_str(), IN_OPEN | IN_ONLYDIR);
    if (wd < 0) return;
    if (auto known = pathOfOpenWatch_.find(wd); known != pathOfOpenWatch_.end() && known->second != folder)
        openWatchOfPath_.erase(known->second);
    pathOfOpenWatch_[wd] = folder;
    openWatchOfPath_[folder] = wd;
}

void FolderWatcher::ownOpensBegin() {
    std::lock_guard lock(mutex_);
    const std::uint64_t marker = ++ownBeginsSent_;
    [[maybe_unused]] auto changed = ::futimens(ownMarkerFds_[marker % 2].get(), nullptr);
}

void FolderWatcher::ownOpensEnd() {
    std::lock_guard lock(mutex_);
    const std::uint64_t marker = ++ownEndsSent_;
    [[maybe_unused]] auto changed = ::futimens(ownMarkerFds_[2 + marker % 2].get(), nullptr);
}

void FolderWatcher::readOpenings() {
    alignas(inotify_event) char buffer[16 * 1024];
    std::vector<std::string> opened;
    for (;;) {
        const ssize_t length = ::read(openFd_.get(), buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno == EINTR) continue;
            break;
        }
        for (std::size_t offset = 0; offset + sizeof(inotify_event) <= static_cast<std::size_t>(length);) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += sizeof(inotify_event) + raw->len;
            if (raw->wd == ownMarkerWatches_[0] || raw->wd == ownMarkerWatches_[1]) {
                ++ownBeginsSeen_;
                continue;
            }
            if (raw->wd == ownMarkerWatches_[2] || raw->wd == ownMarkerWatches_[3]) {
                ++ownEndsSeen_;
                continue;
            }
            if (raw->mask & IN_Q_OVERFLOW) {
                // The markers went with the rest: count from what was sent so far.
                std::lock_guard lock(mutex_);
                ownBeginsSeen_ = ownBeginsSent_;
                ownEndsSeen_ = ownEndsSent_;
                continue;
            }
            const auto watch = pathOfOpenWatch_.find(raw->wd);
            if (watch == pathOfOpenWatch_.end()) continue;
            if (raw->mask & IN_IGNORED) {
                if (auto byPath = openWatchOfPath_.find(watch->second);
                    byPath != openWatchOfPath_.end() && byPath->second == raw->wd)
                    openWatchOfPath_.erase(byPath);
                pathOfOpenWatch_.erase(watch);
                continue;
            }
            // Only the folder's own opening counts; its files' openings and a subfolder's as seen
            // from its parent arrive here too.
            if (!(raw->mask & IN_OPEN) || raw->len != 0) continue;
            if (ownBeginsSeen_ > ownEndsSeen_) continue;  // inside one of the host's own walks
            if (std::find(opened.begin(), opened.end(), watch->second) == opened.end())
                opened.push_back(watch->second);
        }
    }
    for (const auto& folder : opened) options_.folderOpened(folder);
}

void FolderWatcher::logWatchLimitOnce() {
    if (limitLogged_) return;
    limitLogged_ = true;
    logger_.log(systemlog::Level::error,
                "The folder watch limit is reached (fs.inotify.max_user_watches); folders past it are "
                "checked by periodic rescans");
}

void FolderWatcher::noteUnwatched(const std::string& folder) {
    std::lock_guard lock(mutex_);
    for (std::string_view above = folder; !above.empty(); above = parentOfRelativePath(above)) {
        if (unwatched_.contains(std::string(above))) return;
    }
    auto below = unwatched_.lower_bound(folder + "/");
    while (below != unwatched_.end() && isSameOrBelow(*below, folder)) below = unwatched_.erase(below);
    unwatched_.insert(folder);
}

void FolderWatcher::watchTree(const std::string& folder, Report report, std::vector<WatchEvent>* events) {
    struct Folder {
        std::string name;
        std::string path;
        bool watchable = true;
    };
    // One announcement for the whole walk: its openings are the host's.
    OwnFolderOpens own;
    auto watchAndList = [&](const UniqueFd& folderFd, const Folder& current) {
        std::vector<Folder> subfolders;
        bool watchable = current.watchable;
        bool reportContents = report == Report::everything;
        // The watch comes before the listing: whatever is created after the listing started is
        // reported by the watch, whatever was there before by the listing.
        if (watchable) {
            const bool known = watchOfPath_.contains(current.path);
            const WatchResult result = addWatch(current.path, folderFd.get());
            if (result != WatchResult::watched) {
                if (result == WatchResult::limitReached) logWatchLimitOnce();
                noteUnwatched(current.path);
                watchable = false;
                // Its subtree is the rescans' from now on; only a new folder's contents are
                // still worth reporting once.
                if (!reportContents) return subfolders;
            } else if (!known && report == Report::newlyWatched) {
                reportContents = true;
            }
        }
        auto entries = readFolderNames(folderFd.get());
        if (!entries) {
            // What it holds is unknown: the rescans find it.
            if (watchable) noteUnwatched(current.path);
            return subfolders;
        }
        for (auto& entry : *entries) {
            bool isFolder = entry.type == DT_DIR;
            if (entry.type == DT_UNKNOWN) {
                struct stat status {};
                isFolder = ::fstatat(folderFd.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISDIR(status.st_mode);
            }
            std::string child = joinRelativePath(current.path, entry.name);
            if (reportContents) events->push_back(watchEvent(WatchEvent::Kind::created, child, isFolder));
            if (isFolder) subfolders.push_back({std::move(entry.name), std::move(child), watchable});
        }
        return subfolders;
    };
    // Gone or no longer a folder: its removal is reported. Anything else (no descriptor left, no
    // permission): its subtree is the rescans'.
    auto unopened = [&](const Folder& lost, int error) {
        if (!isGoneFolderError(error)) noteUnwatched(lost.path);
    };
    UniqueFd start = openFolderBelow(rootFd_.get(), folder);
    if (!start.valid()) {
        unopened(Folder{{}, folder}, errno);
        return;
    }
    walkFolders(std::move(start), Folder{{}, folder}, watchAndList, unopened);
}

void FolderWatcher::forgetTree(const std::string& folder, bool removeWatches) {
    std::vector<std::pair<std::string, int>> below;
    if (auto self = watchOfPath_.find(folder); self != watchOfPath_.end()) below.emplace_back(*self);
    for (auto it = watchOfPath_.lower_bound(folder + "/");
         it != watchOfPath_.end() && isSameOrBelow(it->first, folder); ++it) {
        below.emplace_back(*it);
    }
    for (const auto& [path, wd] : below) {
        // A folder moved out of the replica still exists: its watch would keep reporting under a
        // name that now means something else.
        if (removeWatches) ::inotify_rm_watch(inotifyFd_.get(), wd);
        watchOfPath_.erase(path);
        pathOfWatch_.erase(wd);
        if (auto open = openWatchOfPath_.find(path); open != openWatchOfPath_.end()) {
            if (removeWatches) ::inotify_rm_watch(openFd_.get(), open->second);
            pathOfOpenWatch_.erase(open->second);
            openWatchOfPath_.erase(open);
        }
    }
    std::lock_guard lock(mutex_);
    for (auto it = unwatched_.lower_bound(folder); it != unwatched_.end() && isSameOrBelow(*it, folder);) {
        it = unwatched_.erase(it);
    }
}

void FolderWatcher::renameTree(const std::string& from, const std::string& to) {
    auto renamed = [&](const std::string& path) { return to + path.substr(from.size()); };
    std::vector<std::pair<std::string, int>> below;
    if (auto self = watchOfPath_.find(from); self != watchOfPath_.end()) below.emplace_back(*self);
    for (auto it = watchOfPath_.lower_bound(from + "/");
         it != watchOfPath_.end() && isSameOrBelow(it->first, from); ++it) {
        below.emplace_back(*it);
    }
    for (const auto& [path, wd] : below) watchOfPath_.erase(path);
    for (const auto& [path, wd] : below) {
        const std::string newPath = renamed(path);
        watchOfPath_[newPath] = wd;
        pathOfWatch_[wd] = newPath;
    }
    std::vector<std::pair<std::string, int>> opens;
    for (auto it = openWatchOfPath_.lower_bound(from);
         it != openWatchOfPath_.end() && isSameOrBelow(it->first, from); ++it)
        opens.emplace_back(*it);
    for (const auto& [path, wd] : opens) openWatchOfPath_.erase(path);
    for (const auto& [path, wd] : opens) {
        const std::string newPath = renamed(path);
        openWatchOfPath_[newPath] = wd;
        pathOfOpenWatch_[wd] = newPath;
    }
    std::lock_guard lock(mutex_);
    std::vector<std::string> moved;
    for (auto it = unwatched_.lower_bound(from); it != unwatched_.end() && isSameOrBelow(*it, from);) {
        moved.push_back(renamed(*it));
        it = unwatched_.erase(it);
    }
    unwatched_.insert(moved.begin(), moved.end());
}

void FolderWatcher::rewatchEverything() {
    // Lost events may hide new folders, moves and removals: watch the tree as it is now and drop
    // the watches of folders no longer in it.
    auto previous = std::move(pathOfWatch_);
    pathOfWatch_.clear();
    watchOfPath_.clear();
    auto previousOpens = std::move(pathOfOpenWatch_);
    pathOfOpenWatch_.clear();
    openWatchOfPath_.clear();
    {
        std::lock_guard lock(mutex_);
        unwatched_.clear();
    }
    watchTree("", Report::nothing, nullptr);
    for (const auto& [wd, path] : previous) {
        if (!pathOfWatch_.contains(wd)) ::inotify_rm_watch(inotifyFd_.get(), wd);
    }
    for (const auto& [wd, path] : previousOpens) {
        if (!pathOfOpenWatch_.contains(wd)) ::inotify_rm_watch(openFd_.get(), wd);
    }
}

// --- Events ------------------------------------------------------------------------------------

void FolderWatcher::run() {
    pollfd descriptors[3] = {
        {inotifyFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}, {openFd_.get(), POLLIN, 0}};
    const nfds_t watched = openFd_.valid() ? 3 : 2;
    for (;;) {
        const int timeout = pendingMoves_.empty() ? -1 : static_cast<int>(options_.moveWindow.count());
        const int ready = ::poll(descriptors, watched, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            logger_.log(systemlog::Level::fault,
                        "The folder watcher cannot wait for events: " + std::string(std::strerror(errno)));
            return;
        }
        std::vector<WatchEvent> released;
        if (descriptors[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto read = ::read(wakeFd_.get(), &count, sizeof count);
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            released = std::exchange(released_, {});
        }
        std::vector<WatchEvent> events;
        const bool changes = descriptors[0].revents & POLLIN;
        if (changes) readAvailable(events);
        if (watched == 3 && (descriptors[2].revents & POLLIN)) readOpenings();
        // No partner arrived within the window: the item left the replica.
        if (ready == 0) flushPendingMoves(events);
        events = filterExpected(std::move(events));
        if (released.empty()) {
            deliver(std::move(events));
        } else {
            released.insert(released.end(), std::make_move_iterator(events.begin()),
                            std::make_move_iterator(events.end()));
            deliver(std::move(released));
        }
        // A burst of changes (downloads being placed) raises events system call after system
        // call, and every event that finds this thread waiting wakes it, at the cost of the
        // writer as much as of this thread. After events, the next ones gather in the queue for
        // a moment first; a stop or a release still ends that moment at once.
        if (changes) {
            pollfd wake{wakeFd_.get(), POLLIN, 0};
            ::poll(&wake, 1, kEventGatheringMs);
        }
    }
}

bool FolderWatcher::readAvailable(std::vector<WatchEvent>& events) {
    alignas(inotify_event) char buffer[64 * 1024];
    bool any = false;
    for (;;) {
        const ssize_t length = ::read(inotifyFd_.get(), buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno == EINTR) continue;
            return any;
        }
        any = true;
        processBuffer(buffer, static_cast<std::size_t>(length), events);
    }
}

void FolderWatcher::processBuffer(const char* data, std::size_t length, std::vector<WatchEvent>& events) {
    using Kind = WatchEvent::Kind;
    for (std::size_t offset = 0; offset + sizeof(inotify_event) <= length;) {
        const auto* raw = reinterpret_cast<const inotify_event*>(data + offset);
        offset += sizeof(inotify_event) + raw->len;
        if (raw->wd == markerWatches_[0] || raw->wd == markerWatches_[1]) {
            markerPositions_.push_back(events.size());
            continue;
        }
        if (raw->mask & IN_Q_OVERFLOW) {
            pendingMoves_.clear();
            rewatchEverything();
            {
                // Markers may be lost with the rest: the host's completed changes end here.
                std::lock_guard lock(mutex_);
                markersSeen_ = markersSent_;
                std::erase_if(expected_, [](const auto& entry) { return entry.second.completed; });
            }
            events.push_back(watchEvent(Kind::rescanNeeded, {}, true));
            continue;
        }
        const auto watch = pathOfWatch_.find(raw->wd);
        if (watch == pathOfWatch_.end()) continue;  // a watch already dropped
        if (raw->mask & IN_IGNORED) {
            if (auto byPath = watchOfPath_.find(watch->second);
                byPath != watchOfPath_.end() && byPath->second == raw->wd) {
                watchOfPath_.erase(byPath);
            }
            pathOfWatch_.erase(watch);
            continue;
        }
        if (raw->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            // A subfolder's removal or move is reported by its parent; the root's is not.
            if (watch->second.empty()) {
                flushPendingMoves(events);
                events.push_back(watchEvent(Kind::rescanNeeded, {}, true));
            }
            continue;
        }
        const std::string folder = watch->second;
        if (raw->len == 0 || raw->name[0] == '\0') {
            // An event of the watched folder itself, with no name: its mode or times set (as cp -a
            // and tar -x do once they have filled it). That is the folder's own change; the
            // root's own mode and times are nothing the service holds.
            flushPendingMoves(events);
            if ((raw->mask & IN_ATTRIB) && !folder.empty())
                events.push_back(watchEvent(Kind::attributesChanged, folder, true));
            continue;
        }
        std::string path = joinRelativePath(folder, raw->name);
        const bool isFolder = (raw->mask & IN_ISDIR) != 0;
        if (!(raw->mask & IN_MOVED_TO)) flushPendingMoves(events);

        if (raw->mask & IN_MOVED_FROM) {
            pendingMoves_.push_back({raw->cookie, std::move(path), isFolder});
        } else if (raw->mask & IN_MOVED_TO) {
            auto from = std::find_if(pendingMoves_.begin(), pendingMoves_.end(),
                                     [&](const PendingMoveFrom& move) { return move.cookie == raw->cookie; });
            if (from != pendingMoves_.end()) {
                std::string previous = std::move(from->path);
                pendingMoves_.erase(from);
                // A folder renamed before its watch was added (made and renamed at once) is
                // watched from its new name on, and what it holds by then is reported.
                const bool unwatched = isFolder && !watchOfPath_.contains(previous);
                if (isFolder) renameTree(previous, path);
                events.push_back({Kind::moved, path, std::move(previous), isFolder});
                // A folder made inside it just before the move could not be watched under its
                // first path: what the walk finds unwatched is watched now, its contents reported.
                if (isFolder) watchTree(path, unwatched ? Report::everything : Report::newlyWatched, &events);
            } else {
                events.push_back(watchEvent(Kind::created, path, isFolder));
                if (isFolder) watchTree(path, Report::everything, &events);
            }
        } else if (raw->mask & IN_CREATE) {
            events.push_back(watchEvent(Kind::created, path, isFolder));
            if (isFolder) watchTree(path, Report::everything, &events);
        } else if (raw->mask & IN_CLOSE_WRITE) {
            events.push_back(watchEvent(Kind::written, std::move(path), false));
        } else if (raw->mask & IN_ATTRIB) {
            events.push_back(watchEvent(Kind::attributesChanged, std::move(path), isFolder));
        } else if (raw->mask & IN_DELETE) {
            if (isFolder) forgetTree(path, false);
            events.push_back(watchEvent(Kind::deleted, std::move(path), isFolder));
        }
    }
}

void FolderWatcher::flushPendingMoves(std::vector<WatchEvent>& events) {
    for (auto& move : std::exchange(pendingMoves_, {})) {
        if (move.isFolder) forgetTree(move.path, true);
        events.push_back(watchEvent(WatchEvent::Kind::deleted, std::move(move.path), move.isFolder));
    }
}

void FolderWatcher::deliver(std::vector<WatchEvent> events) {
    // Paths are normal from here inward: one of another shape is refused here, never delivered.
    std::erase_if(events, [this](const WatchEvent& event) {
        if (hasNormalPaths(event)) return false;
        const std::string shown = event.previousPath.empty()
                                      ? "\"" + event.path + "\""
                                      : "\"" + event.previousPath + "\" -> \"" + event.path + "\"";
        if (refusedLogged_.insert(shown).second)
            logger_.log(systemlog::Level::error,
                        "The folder watcher refused a path that is not normal: " + shown);
        return true;
    });
    if (!events.empty()) handler_(std::move(events));
}

// --- The host's own changes --------------------------------------------------------------------

FolderWatcher::Expectation FolderWatcher::expectWrite(const std::string& relativePath) {
    return expect(relativePath, false, {});
}

FolderWatcher::Expectation FolderWatcher::expectRename(const std::string& from, const std::string& to) {
    return expect(to, true, from);
}

FolderWatcher::Expectation FolderWatcher::expect(const std::string& path, bool isRename,
                                                 const std::string& from) {
    std::lock_guard lock(mutex_);
    const std::uint64_t generation = nextGeneration_++;
    Expected& expected = expected_[path];
    // Events an earlier, still open expectation holds stay held: the new one decides for them.
    expected.generation = generation;
    expected.isRename = isRename;
    expected.from = from;
    expected.completed = false;
    return Expectation(this, path, generation);
}

bool FolderWatcher::matches(const std::string& path, const FileIdentity& identity) const {
    // Looked at through handles, without opening a folder: this runs under the watcher's lock,
    // which an announced opening would take again.
    struct stat status {};
    if (!statusBelow(rootFd_.get(), path, status)) return false;
    // A folder's times move with every child added or removed; its inode is what the host made.
    if (S_ISDIR(status.st_mode)) return static_cast<std::uint64_t>(status.st_ino) == identity.inode;
    return FileIdentity::of(status) == identity;
}

void FolderWatcher::release(std::vector<WatchEvent> held) {
    if (held.empty()) return;
    released_.insert(released_.end(), std::make_move_iterator(held.begin()),
                     std::make_move_iterator(held.end()));
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_.get(), &one, sizeof one);
}

void FolderWatcher::complete(const std::string& path, std::uint64_t generation,
                             const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    auto it = expected_.find(path);
    if (it == expected_.end() || it->second.generation != generation) return;
    if (markerWatches_[0] < 0 || markerWatches_[1] < 0) {
        // No watch was left for the markers: the host's events still queued are let through. They
        // match what the host records as synced, so the owner's comparison finds nothing to send.
        if (!matches(path, identity)) release(std::move(it->second.held));
        expected_.erase(it);
        return;
    }
    // The marker first, the look at the disk second: a user's change that slips in before the
    // marker (and so would be swallowed with the host's events) is seen by the look.
    const std::uint64_t marker = markersSent_ + 1;
    const bool markerSent = ::futimens(markerFds_[marker % 2].get(), nullptr) == 0;
    if (markerSent) markersSent_ = marker;
    if (!markerSent || !matches(path, identity)) {
        // Someone changed the path after the host did: what was held is theirs too.
        release(std::move(it->second.held));
        expected_.erase(it);
        return;
    }
    it->second.completed = true;
    it->second.marker = marker;
    it->second.held.clear();
}

void FolderWatcher::abandon(const std::string& path, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    auto it = expected_.find(path);
    if (it == expected_.end() || it->second.generation != generation) return;
    release(std::move(it->second.held));
    expected_.erase(it);
}

std::vector<WatchEvent> FolderWatcher::filterExpected(std::vector<WatchEvent> events) {
    const auto markers = std::exchange(markerPositions_, {});
    std::lock_guard lock(mutex_);
    auto nextMarker = markers.begin();
    auto passMarkersUpTo = [&](std::size_t position) {
        for (; nextMarker != markers.end() && *nextMarker <= position; ++nextMarker) {
            const std::uint64_t seen = ++markersSeen_;
            std::erase_if(expected_, [&](const auto& entry) {
                return entry.second.completed && entry.second.marker <= seen;
            });
        }
    };
    std::vector<WatchEvent> passed;
    passed.reserve(events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        passMarkersUpTo(i);
        WatchEvent& event = events[i];
        auto it = event.kind == WatchEvent::Kind::rescanNeeded ? expected_.end() : expected_.find(event.path);
        if (it != expected_.end() && it->second.isRename && event.kind == WatchEvent::Kind::moved &&
            event.previousPath != it->second.from) {
            it = expected_.end();  // someone else's move onto the same name
        }
        if (it == expected_.end()) {
            passed.push_back(std::move(event));
        } else if (!it->second.completed) {
            it->second.held.push_back(std::move(event));
        }
        // Completed and its marker still ahead: queued before complete(), the host's own.
    }
    passMarkersUpTo(events.size());
    return passed;
}

}  // namespace platform::fileprovider
