#pragma once
// Sends what the user changed in the replica folder to the service, through the extension's
// createItem, modifyItem and deleteItem. The folder watcher's events only say where to look and
// when: a path is sent once it has been quiet for about a second, and what is sent is decided by
// comparing a scan of the disk there (the path, what it holds, the folders above it) with the
// synced state (the three-view model), never from the events themselves. The whole replica is
// compared only at start and after lost events; folders the watcher cannot watch are compared
// periodically and with every pass. So the host's own writes, which it records in the state as it makes them,
// are never sent back, and a restart after a kill finds the same changes again.
//
// Passes run on the sync driver's worker, one step among its others, so a pass never races a
// download or a remote rename over the same state. A file is sent from a snapshot taken in the
// host's temporary folder, so a file that changes meanwhile is never sent half-written. Results
// re-key the state to the service's identifiers in one transaction per call. Failures are kept
// per item (shown in the pending list) and retried with a backoff; not authenticated and server
// unreachable pause the whole domain through the driver. An edit or a removal of a file waits
// for a change run begun after it was found to complete (the service's view of the item), and is
// kept on its item meanwhile, shown in the pending list with that reason.
//
// The definitions live one concern per file, with what several share in LocalChangeSenderSupport.h
// (internal to this folder):
//   LocalChangeSender.cpp         start and stop, the watcher's events, which paths a pass takes,
//                                 calls under way and the pending list, retries, snapshots
//   LocalChangeSenderPass.cpp     a pass (sendAll() and its steps): the disk compared with the
//                                 state, the changes sorted, the calls planned and sent
//   LocalChangeSenderCreate.cpp   creations with their journal, resumed and colliding creations
//   LocalChangeSenderModify.cpp   edits, renames and moves
//   LocalChangeSenderRemove.cpp   deletions, and folders kept on the service
//   LocalChangeSenderLookup.cpp   look-ups of the service's items
//   LocalChangeSenderFailure.cpp  what a failed call means for its item and the domain
//   LocalChangeSenderImport.cpp   an import into the replica

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/FileIdentity.h"
#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/HostStateDatabase.h"
#include "FileProvider/Host/QuietPeriod.h"
#include "FileProvider/Host/ReplicaFolder.h"
#include "FileProvider/Host/ServiceCall.h"
#include "FileProvider/ReplicatedExtension.h"

namespace platform::systemlog {
class SystemLogger;
}

namespace platform::fileprovider {

class SyncDriver;
struct DiskScan;
struct SyncedRecord;

class LocalChangeSender {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // On the replica's file system, outside it: where snapshots are taken.
        std::filesystem::path temporaryFolder;
        // How long a path must be left alone before it is sent.
        std::chrono::milliseconds quietInterval{1'000};
        std::chrono::milliseconds backoffBase{2'000};
        std::chrono::milliseconds backoffCap{300'000};
        // How often folders the watcher could not watch (the system's watch limit) are rescanned.
        std::chrono::milliseconds rescanInterval{30'000};
        // Passed to the folder watcher (0: the system's own limit).
        std::size_t watchLimit = 0;
        // File creations sent at the same time.
        std::size_t parallelCreations = 8;
        // Passed to the folder watcher: a folder opened by another program.
        std::function<void(const std::string& folder)> folderOpened{};
        std::function<void(const std::string&)> log;
    };

    LocalChangeSender(std::shared_ptr<HostStateDatabase> state, std::shared_ptr<ReplicaFolder> replica,
                      Options options);
    ~LocalChangeSender();
    LocalChangeSender(const LocalChangeSender&) = delete;
    LocalChangeSender& operator=(const LocalChangeSender&) = delete;

    // Watches the replica and has `driver` run pass() when something is due. Call before the
    // driver starts (its first pass compares the whole disk with the state). Throws when the
    // replica cannot be watched at all.
    void start(SyncDriver& driver, std::shared_ptr<ReplicatedExtension> extension);
    // Stops watching. Call after the driver stopped.
    void stop();

    // An import into the replica: between beginImport() and endImport() each item it places is
    // announced by its inode before it appears in the folder. Those items are created with "may
    // already exist" (the extension adopts an equal item the service holds instead of sending a
    // copy), and after endImport() the extension hears importDidFinish once each was answered,
    // adopted or left the replica, or nothing more can be tried for the rest now. Any thread.
    void beginImport();
    void importItem(std::uint64_t inode);
    void endImport();

    // A download the host is about to place at `path`, declared to the watcher (see
    // FolderWatcher): the events of placing it never come back as the user's. An empty
    // expectation before start() and after stop().
    [[nodiscard]] FolderWatcher::Expectation expectWrite(const std::string& path);

    // `path` is compared with the state again once quiet, as if the watcher had reported it. Any
    // thread.
    void compareAgain(const std::string& path);

    // On the driver's worker: sends what is due; answers when to run again.
    std::optional<Clock::time_point> pass();
    // On the driver's worker: the service's items were applied to records the pending list shows.
    // Among them may be what a folder kept on the service after its removal here held (see
    // keepAway()): a kept folder left holding nothing is judged again by the next pass.
    void pendingItemsApplied();

    struct Statistics {
        int creations = 0;
        int modifications = 0;
        int deletions = 0;
        int failures = 0;
    };
    Statistics statistics() const;
    // Nothing waits for its quiet period, a rescan or a retry.
    bool isQuiet() const;
    // Whether a change at `path` still waits for its quiet period. Any thread.
    bool holds(const std::string& path) const;
    // The items whose call to the extension is under way, as sent (name, folder, size, date), for
    // the pending list. Any thread.
    std::vector<FileProviderItem> itemsInFlight() const;

private:
    struct Retry {
        Clock::time_point at;
        std::chrono::milliseconds delay{0};
        // Where to look again when it is due.
        std::vector<std::string> paths;
    };
    struct CallResult {
        std::optional<FileProviderItem> item;
        ItemFields pending;
        bool fetch = false;
        ErrorPtr error;
    };
    enum class Verdict { done, skipped, stopPass };

    void onEvents(std::vector<struct WatchEvent> events);
    // Compares the disk at and below `paths` ("" for the whole replica) with the state, and sends
    // what differs: a Pass (LocalChangeSenderPass.cpp).
    void sendAll(const std::vector<std::string>& paths);
    struct Pass;
    // Runs `send`, the sending of the call or the applying of its answer. A failure of the disk at
    // the call's item is that item's alone: it is pending with its reason and retried on its own
    // backoff (see failed()), and the pass goes on; any other failure ends the pass.
    Verdict alone(const ServiceCall& call, const ItemIdentifier& parent,
                  const std::function<Verdict()>& send);
    // A creation under way: started (snapshot taken, call issued), then finished (answer applied),
    // so several files are sent at once.
    struct Creation;
    Verdict create(const ServiceCall& call, const ItemIdentifier& parent);
    std::unique_ptr<Creation> startCreation(const ServiceCall& call, const ItemIdentifier& parent);
    Verdict finishCreation(Creation& creation);
    // An edit, a rename or a move, in the steps below.
    Verdict modify(const ServiceCall& call, const ItemIdentifier& parent);
    struct Modification;
    // A folder moved into one the service holds inside it: undone here (see undoMove()); none when
    // it is not (and stopPass when the lookups were cut short).
    std::optional<Verdict> movedIntoItself(const Modification& modification);
    // An edit over a version this side never had: the service's comes down and both are kept,
    // rather than the edit sent over it; none when the service's version is the disk's base.
    std::optional<Verdict> keepTheServiceVersion(const ServiceCall& call, HostItemRecord record,
                                                 const ItemIdentifier& parent);
    // The modifyItem calls, a round for each part the extension leaves pending; none when answered.
    std::optional<Verdict> sendRounds(Modification& modification);
    // A round the service refused: the rounds applied before it are recorded, and the call fails.
    Verdict refusedRound(Modification& modification, const ErrorPtr& error, bool first);
    // The answer applied: the disk renamed as the service named it, the state updated.
    Verdict recordModified(Modification& modification);
    Verdict remove(const ServiceCall& call);
    // A failed call: what it means for the item and the domain.
    Verdict failed(const ServiceCall& call, const std::string& key, const ErrorPtr& error,
                   const ItemIdentifier& parent);
    // A creation refused as a name collision: when the clashing item is a file the state does not
    // know, it is recorded for its download to adopt or keep beside the local file; a folder the
    // state does not know is adopted as the local folder; none when the local item is to take a
    // conflict name instead.
    std::optional<Verdict> collidedOnCreation(const ServiceCall& call, const ErrorPtr& error,
                                              const ItemIdentifier& parent);
    // The service's items of a folder as a pass listed them; none when the listing failed (with
    // `error`).
    struct FolderListing {
        std::optional<std::vector<FileProviderItem>> items;
        ErrorPtr error;
    };
    // A file's creation at a path whose earlier creation was sent but its answer never recorded
    // (`journaled`): none when it is to be sent as new. `listings`: the pass's listings of folders,
    // which it adds to.
    std::optional<Verdict> resumeCreation(const ServiceCall& call, const ItemIdentifier& parent,
                                          const HostStateDatabase::CreationUnderWay& journaled,
                                          std::map<ItemIdentifier, FolderListing>& listings);
    Verdict removeFolder(const ServiceCall& call, const HostItemRecord& record);
    // Folders of a removed folder made again on disk, for what comes down into them; the records
    // of what the service moved out of it since go.
    void remakeFolders(const std::vector<HostItemRecord>& folders, const std::set<ItemIdentifier>& movedOut);
    // Every item of `descendants` (the state's, below `folder`) that the listing `below` left out
    // is looked for on the service; one it still holds in the folder joins `below`, with what it
    // holds. A file that a new listing of its folder leaves out too is looked up: placed inside,
    // it joins `below` and `placedByLookup`. False when a lookup or a listing failed (with
    // `error`) or the driver stops.
    bool lookUpUnlisted(const ItemIdentifier& folder, const std::vector<HostItemRecord>& descendants,
                        std::vector<FileProviderItem>& below,
                        std::unordered_set<ItemIdentifier>& placedByLookup, ErrorPtr& error);
    // A removed folder that the service keeps only for files a lookup placed inside, which two
    // listings of it left out: the extension answers a lookup of a file it stored moments ago from
    // its cache, which may still have the file in the folder another device has just moved it out
    // of. The removal waits (true) for a change run begun after it was first found, which brings
    // where the service has them, and is judged again after it; then the lookup is as fresh as that
    // run, and trusted (false).
    bool removalWaitsForARun(const ServiceCall& call, const HostItemRecord& folder);
    // The call's paths are compared again once the run after `foundAt` has completed; an edit or a
    // removal is shown pending with that reason meanwhile (markAwaiting()).
    void postponeUntilRun(const ServiceCall& call, std::uint64_t foundAt);
    // A change waiting for a run shows in the pending list with that reason.
    void markAwaiting(const ServiceCall& call);
    // Folders removed here that stay on the service for items this computer cannot hold (parents
    // first): each leaves the disk's view, excluded with its reason, once nothing under it is on
    // disk.
    void keepAway(const std::vector<HostItemRecord>& folders);
    // The folder kept so (see keepAway()) that a folder made at `path` would stand for.
    std::optional<HostItemRecord> keptFolderAt(const std::string& path) const;
    // The kept folders that the state has holding nothing any more (what this computer could not
    // hold was deleted or moved out on the service) are to be judged; true when one was not yet.
    bool findEmptiedKeptFolders();
    // Each folder to judge, unless its retry is not due: the user's removal of it is sent as any
    // removal of a folder is (after a listing of what the service holds in it), and a kept folder
    // above it that this leaves holding nothing is judged next.
    void judgeKeptFolders();
    // Where the record would be on disk: a kept folder has no path of its own.
    std::string placeOf(const HostItemRecord& record) const;
    // The deleteItem call; its answer removes `doomed` from the state.
    Verdict sendDeletion(const ServiceCall& call, const HostItemRecord& record,
                         std::vector<HostItemRecord> doomed);
    // The service's items in `folder`; none when the listing failed (with `error`) or the driver
    // stops.
    std::optional<std::vector<FileProviderItem>> itemsIn(const ItemIdentifier& folder, ErrorPtr& error);
    // Every service item below `folder`, folders before what they hold; none when the listing
    // failed (with `error`) or the driver stops.
    std::optional<std::vector<FileProviderItem>> itemsBelow(const ItemIdentifier& folder, ErrorPtr& error);
    struct Lookup {
        std::optional<FileProviderItem> item;
        ErrorPtr error;
    };
    // The service's item as it is now; none when the driver stops.
    std::optional<Lookup> lookUp(const ItemIdentifier& identifier);
    // Whether the service's version of the record holds what the call's file holds now; none
    // when the driver stops.
    std::optional<bool> holdsTheServiceVersion(const ServiceCall& call, const HostItemRecord& record);
    // Whether the service holds `item` inside `folder` (or is it), as it is now; none when the
    // driver stops.
    std::optional<bool> holdsOnTheService(const ItemIdentifier& folder, const ItemIdentifier& item);
    // A folder moved here where the service's own move would put it inside itself: moved back.
    Verdict undoMove(const ServiceCall& call, const HostItemRecord& record);
    // The service's version (the record's, or `current`) comes down to the record's path; what
    // the user has there, if anything, is compared with it first.
    void keepForDownload(HostItemRecord record,
                         const std::optional<FileProviderItem>& current = std::nullopt);
    // Gone on the service: the item and what it holds leave the state, and what is left on disk
    // is sent again as new.
    void forget(const HostItemRecord& record);
    // A failed or refused creation, kept under its template identifier for the pending list.
    void keepTemplate(const ServiceCall& call, const ItemIdentifier& parent, const std::string& reason,
                      bool excluded);
    // The file's contents copied aside; none while it is still changing (a rescan follows) or
    // unreadable (the path backs off under `key`).
    std::optional<ContentSnapshot::Snapshot> snapshotOf(const ServiceCall& call, const std::string& key);
    // Where the call's item is on disk and in the state.
    std::vector<std::string> pathsOf(const ServiceCall& call) const;
    // The call's paths are compared again once quiet for another interval.
    void lookAgain(const std::string& path, const std::string& previousPath);
    // The state moved an item (and what it holds) from `from` to `to`: the changes still held
    // for their quiet period, the retries and the changes waiting for a folder that name it there
    // follow it.
    void stateMoved(const std::string& from, const std::string& to);
    void backOff(const std::string& key, std::vector<std::string> paths);
    bool backingOff(const std::string& key) const;
    // `origin`: where the state has the item (the path itself for a creation).
    void renameToConflictName(const std::string& path, const std::string& origin);
    // A call starts or ends: the pending list changed.
    class InFlight;
    InFlight startInFlight(const FileProviderItem& item);
    void endInFlight(const ItemIdentifier& identifier);
    // The extension hears that the pending list changed, at most once per interval: a burst of
    // calls is one notice at its start and one after it. On the driver's worker.
    void pendingChanged();
    void notifyPendingIfChanged();
    bool isImported(std::uint64_t inode) const;
    void importAnswered(std::uint64_t inode);
    // `wholeFolder`: the scan covered the whole replica, not only the paths of a pass.
    // `epoch`: importEpoch_ when the scan began.
    void settleImport(const DiskScan& scan, const std::vector<SyncedRecord>& synced, bool wholeFolder,
                      std::uint64_t epoch);
    void log(const std::string& line) const;

    std::shared_ptr<HostStateDatabase> state_;
    std::shared_ptr<ReplicaFolder> replica_;
    Options options_;
    SyncDriver* driver_ = nullptr;
    std::shared_ptr<ReplicatedExtension> extension_;
    std::unique_ptr<systemlog::SystemLogger> logger_;
    std::unique_ptr<FolderWatcher> watcher_;

    mutable std::mutex mutex_;
    QuietPeriod quiet_;
    bool rescan_ = true;
    Statistics statistics_;
    std::set<std::uint64_t> importing_;
    bool importActive_ = false;
    bool importCopying_ = false;
    // Counts the starts and ends of copies: a scan taken before the latest one cannot tell which
    // imported items have left the folder (it may predate the last files copied).
    std::uint64_t importEpoch_ = 0;

    // The worker's own.
    std::map<std::string, Retry> retries_;
    // Retries due by this time are taken by the pass under way (see pass()).
    Clock::time_point retriesDueBy_{};
    std::atomic<std::size_t> retryCount_{0};
    // Modifications the extension refused (-2010) and the disk identity they were refused for:
    // sent again once the file changes.
    std::map<ItemIdentifier, FileIdentity> refused_;
    std::set<std::string> linksLogged_;
    // Edits and removals of files (and removals of folders, see removalWaitsForARun()) waiting for
    // a change run: the number of runs begun when each was first found, and where to look once a
    // later one has completed.
    std::map<ItemIdentifier, std::uint64_t> awaitingRun_;
    // A postponed path, held by the nearest item the state records at or above it: a folder
    // renamed here or on the service meanwhile takes the path along.
    struct PostponedPath {
        std::string path;       // as found
        ItemIdentifier anchor;  // empty: nothing recorded above it
        std::string below;      // the rest of the path under the anchor's
        bool operator<(const PostponedPath& other) const {
            return std::tie(path, anchor, below) < std::tie(other.path, other.anchor, other.below);
        }
    };
    PostponedPath postponedPath(const std::string& path) const;
    // Where to look again for the postponed changes that a run begun after them has brought (its
    // number below `completed`), whatever other changes still wait.
    std::vector<std::string> takePostponed(std::uint64_t completed);
    // Each postponed path, with the number of runs begun when its change was found: the run
    // after that one, once completed, brings it back.
    std::map<PostponedPath, std::uint64_t> postponed_;
    // The paths of changes that wait for another change at a path (a new folder to be made there,
    // its name to be freed by a deletion), by that path.
    std::map<std::string, std::vector<std::string>> joined_;
    // Kept folders to judge again (see judgeKeptFolders()).
    std::set<ItemIdentifier> keptToJudge_;
    std::atomic<std::size_t> postponedCount_{0};
    std::optional<Clock::time_point> nextRescan_;
    std::optional<std::string> pendingSignature_;
    std::optional<Clock::time_point> lastPendingNotice_;
    std::optional<Clock::time_point> pendingNoticeDue_;
    // Guarded by mutex_.
    std::map<ItemIdentifier, FileProviderItem> inFlight_;
};

}  // namespace platform::fileprovider
