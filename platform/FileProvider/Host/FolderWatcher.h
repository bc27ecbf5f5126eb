#pragma once
// Watches a whole replica folder with inotify and reports its changes as WatchEvents, on a thread
// of its own. The host's own writes are declared beforehand and their events are swallowed, so a
// download is never sent back to the service.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FileProvider/Host/DirectoryHandle.h"
#include "FileProvider/Host/FileIdentity.h"
#include "FileProvider/Host/WatchEvent.h"

namespace platform::systemlog {
class SystemLogger;
}

namespace platform::fileprovider {

// Events arrive in batches on the watcher's own thread, in the order the kernel reported them
// (a batch per read). A new folder is watched at once and then listed, and everything found in it
// is reported as created, so a file made before its folder's watch existed is never missed; the
// price is that such a file may be reported twice, which a consumer keyed on paths absorbs.
//
// Moves are paired by their cookie: inside the replica one `moved`, out of it a `deleted`, in from
// outside a `created` for the moved item and everything below it. A lost event queue (the kernel's
// IN_Q_OVERFLOW) becomes one `rescanNeeded` after every folder was watched again.
//
// When the system's watch limit runs out, the fact is logged once and the folders that could not
// be watched are listed by foldersToRescan() (each stands for its whole subtree) for the owner's
// periodic rescans; so are folders that could not be opened or listed for another reason than
// being gone. Links are never followed: each folder is opened from its parent's handle and
// watched through that descriptor, never by its path (which may also be longer than PATH_MAX). The thread
// sleeps in poll() until the kernel or the owner has something for it (an eventfd wakes it to stop or to
// release held events).
//
// With a folderOpened handler, folders opened by another program (a file manager showing one) are
// reported too. Those openings are watched by an inotify queue of their own: every opening of a
// file in a watched folder lands in it, and flooding it must never cost the change events (its
// overflow only loses openings). The host's own openings (its scans and walks, announced by
// OwnFolderOpens) are told apart by markers put into that queue where they begin and end.
class FolderWatcher : private OwnFolderOpens::Listener {
public:
    using Handler = std::function<void(std::vector<WatchEvent>)>;

    struct Options {
        // Watches this watcher allows itself before acting as if the system's limit were reached
        // (0: only the system's limit). Lets tests reach the limit with a handful of folders.
        std::size_t watchLimit = 0;
        // How long a "moved from" with no partner yet waits for its "moved to" before it counts as
        // a move out of the replica. The kernel queues both halves together, so this is short.
        std::chrono::milliseconds moveWindow{20};
        // A folder ("" for the root) was opened by someone other than this process. Called on the
        // watcher's thread, at most once per folder and batch of events.
        std::function<void(const std::string& folder)> folderOpened{};
    };

    // A change the host is about to make itself. Events on its path are held back until the host
    // says how it ended: complete() with the identity its write or rename left on disk swallows
    // every event of that path the kernel queued before the call, when the path still has that
    // identity; otherwise, or when the expectation is dropped without completing it, they are
    // released as if the host had not been involved. Events queued after complete() are never
    // swallowed: a user's edit right after a download is the user's. An expectation must not
    // outlive its watcher; it may be completed or dropped on any thread.
    class Expectation {
    public:
        Expectation() = default;
        Expectation(Expectation&& other) noexcept;
        Expectation& operator=(Expectation&& other) noexcept;
        Expectation(const Expectation&) = delete;
        Expectation& operator=(const Expectation&) = delete;
        ~Expectation();

        // `result`: what fstatat says of the path (the destination of a rename) after the
        // host's change. A folder is matched by its inode only, as its times follow its children.
        void complete(const FileIdentity& result);

    private:
        friend class FolderWatcher;
        Expectation(FolderWatcher* watcher, std::string path, std::uint64_t generation)
            : watcher_(watcher), path_(std::move(path)), generation_(generation) {}
        void abandon();

        FolderWatcher* watcher_ = nullptr;
        std::string path_;
        std::uint64_t generation_ = 0;
    };

    // Watches every folder below `root` before returning (no events for what is already there:
    // the owner compares the disk with its state at start), then reports changes to `handler`.
    // Throws std::system_error when inotify or the root cannot be opened.
    FolderWatcher(std::filesystem::path root, Handler handler, const systemlog::SystemLogger& logger,
                  Options options);
    FolderWatcher(std::filesystem::path root, Handler handler, const systemlog::SystemLogger& logger);
    // Stops the thread; no handler call runs after it returns. Must not be called from the handler.
    ~FolderWatcher() override;
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // The host is about to write `relativePath` (a download moved into place, its times set).
    [[nodiscard]] Expectation expectWrite(const std::string& relativePath);
    // The host is about to rename `from` to `to` (both relative, both inside the replica).
    [[nodiscard]] Expectation expectRename(const std::string& from, const std::string& to);

    // The top-most folders left unwatched because the watch limit ran out.
    std::vector<std::string> foldersToRescan() const;

private:
    struct Expected {
        std::uint64_t generation = 0;
        bool isRename = false;
        std::string from;
        bool completed = false;
        // Completed: events of the path are the host's until this marker comes out of the queue.
        std::uint64_t marker = 0;
        std::vector<WatchEvent> held;
    };
    struct PendingMoveFrom {
        std::uint32_t cookie = 0;
        std::string path;
        bool isFolder = false;
    };

    Expectation expect(const std::string& path, bool isRename, const std::string& from);
    void complete(const std::string& path, std::uint64_t generation, const FileIdentity& identity);
    void abandon(const std::string& path, std::uint64_t generation);

    void run();
    bool readAvailable(std::vector<WatchEvent>& events);
    void processBuffer(const char* data, std::size_t length, std::vector<WatchEvent>& events);
    void flushPendingMoves(std::vector<WatchEvent>& events);
    void deliver(std::vector<WatchEvent> events);
    std::vector<WatchEvent> filterExpected(std::vector<WatchEvent> events);
    bool matches(const std::string& path, const FileIdentity& identity) const;
    void release(std::vector<WatchEvent> held);

    void ownOpensBegin() override;
    void ownOpensEnd() override;
    void readOpenings();
    // `self`: the folder's descriptor name (see addWatch()).
    void addOpenWatch(const std::string& folder, const std::string& self);

    // What a walk that watches a tree reports as created: nothing (the tree is known), everything
    // it finds (a new tree), or what the folders it watches anew hold (a tree moved within the
    // replica, where a folder made just before the move could not be watched by its first path).
    enum class Report { nothing, everything, newlyWatched };
    void watchTree(const std::string& folder, Report report, std::vector<WatchEvent>* events);
    enum class WatchResult { watched, limitReached, failed };
    // Watches the folder at `folder`, open as `folderFd`.
    WatchResult addWatch(const std::string& folder, int folderFd);
    void forgetTree(const std::string& folder, bool removeWatches);
    void renameTree(const std::string& from, const std::string& to);
    void rewatchEverything();
    void noteUnwatched(const std::string& folder);
    void logWatchLimitOnce();

    const std::filesystem::path root_;
    const std::string rootString_;
    const Handler handler_;
    const systemlog::SystemLogger& logger_;
    const Options options_;
    UniqueFd rootFd_;
    UniqueFd inotifyFd_;
    UniqueFd wakeFd_;
    // complete() changes one of these two anonymous files, whose watches put a marker into the
    // event queue: everything queued before it happened before the call. The two take turns, as
    // the kernel merges an event into an identical one queued just before it.
    UniqueFd markerFds_[2];
    int markerWatches_[2] = {-1, -1};

    // The watcher thread's own bookkeeping (set up before the thread starts).
    std::unordered_map<int, std::string> pathOfWatch_;
    std::map<std::string, int> watchOfPath_;  // ordered: a folder's subtree is one key range
    std::vector<PendingMoveFrom> pendingMoves_;
    std::vector<std::size_t> markerPositions_;  // where markers fell among the events being read
    bool limitLogged_ = false;
    // The paths refused as not normal that were logged, each once.
    std::set<std::string> refusedLogged_;

    // Openings of folders (with a folderOpened handler only): their own queue and watches, and
    // the markers of the host's own openings, two per kind so consecutive ones never merge.
    UniqueFd openFd_;
    UniqueFd ownMarkerFds_[4];  // beginnings (0, 1) and ends (2, 3)
    int ownMarkerWatches_[4] = {-1, -1, -1, -1};
    std::unordered_map<int, std::string> pathOfOpenWatch_;
    std::map<std::string, int> openWatchOfPath_;
    std::uint64_t ownBeginsSeen_ = 0;
    std::uint64_t ownEndsSeen_ = 0;

    mutable std::mutex mutex_;
    std::set<std::string> unwatched_;
    std::unordered_map<std::string, Expected> expected_;
    std::vector<WatchEvent> released_;
    std::uint64_t nextGeneration_ = 1;
    std::uint64_t markersSent_ = 0;
    std::uint64_t markersSeen_ = 0;
    std::uint64_t ownBeginsSent_ = 0;
    std::uint64_t ownEndsSent_ = 0;
    bool stopping_ = false;

    std::thread thread_;
};

}  // namespace platform::fileprovider
