#pragma once
// Brings the service's changes to the replica folder. One worker thread runs one step at a time:
// a full listing of the working set (at first start, without a stored anchor, after the
// extension answers that the anchor expired), a change run from the stored anchor (on each
// signal, and when none has completed for the poll interval), and the downloads of every file
// whose contents on disk are not the service's. Signals coalesce: one run goes on, one more is
// queued. A working-set listing never starts while a change run is active, since the extension
// would cancel that run and force yet another listing.
//
// The disk-to-service pass (localPass) runs on the same worker, so it never races a remote step
// over the state or the disk; but it does not wait for a remote step to end: whenever it is due, a
// remote step lets it run at its next point where the state is whole (between two items it
// applies, or while it awaits the extension's answer). So a local edit goes up about a second
// after its last write even while a long change run, a listing or many downloads are under way.
// The pass itself never asks for the working set, so no listing ever starts during a change run.
//
// The state database is the merge base: a step changes it only after the disk and the extension
// confirmed, in one transaction, so a kill at any moment is recovered by the next start, which
// lists or reads changes again and arrives at the same decisions. A file whose identity on disk
// differs from the one recorded (unsent local changes) is never overwritten or removed.
//
// Errors pause or slow the work: not authenticated pauses everything until the sign-in ends, the
// token comes back, or the error is signalled resolved; server unreachable pauses until the
// network returns, that error is signalled resolved, or a capped backoff ends; any other failure
// backs off (the run, the local pass, or the one item), doubling up to a cap. One item never
// stops the others: an item of the service that the disk refuses (see setAside()) waits on its
// own backoff while the run applies the rest and moves its anchor on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/HostStateDatabase.h"
#include "FileProvider/Host/ReplicaFolder.h"
#include "FileProvider/ReplicatedExtension.h"

namespace platform::fileprovider {

template <class T>
class Awaited;

class SyncDriver {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        // Where the extension writes fetched files: on the replica's file system, outside it.
        std::filesystem::path temporaryFolder;
        // Fetches asked of the extension and not yet answered. More than it transfers at a time, so
        // a transfer that ends finds the next fetch asked for already instead of waiting for the
        // worker to place its file and ask; few enough that a stop or a pause waits for little.
        std::size_t maximumOutstandingFetches = 32;
        // The first delay after a failure, doubled after each further one, up to the cap.
        std::chrono::milliseconds backoffBase{2'000};
        std::chrono::milliseconds backoffCap{300'000};
        // A complete listing is applied this many items at a time (one transaction each), parents
        // before children across all of them: a listing of the whole working set is never held at
        // once.
        std::size_t listingChunkSize = 2'000;
        // A change run when none has completed for this long, besides the signals (which keep
        // it from coming while others ask often enough); zero: signals only. Measured on `now`.
        std::chrono::milliseconds pollInterval{0};
        // The clock the poll interval is measured on (tests move it by hand; the worker looks at
        // it whenever it wakes).
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Told on the worker when listings or change runs keep failing, with the latest failure,
        // and with none once one completes again: the local changes that wait for a run wait
        // meanwhile, and the application's status must not read "synced".
        std::function<void(const ErrorPtr& failure)> runsFailing;
        // Starts the sign-in program; false when it could not be started.
        std::function<bool()> startSignIn;
        // One line of the host's log.
        std::function<void(const std::string&)> log;
        // The disk-to-service pass, run on the worker after the service's changes and downloads
        // whenever scheduleLocalPass() asked for it; answers when it wants to run again.
        std::function<std::optional<Clock::time_point>()> localPass;
        // Declares a download about to be placed at a path of the replica to whoever watches it,
        // so the events of placing it are not taken for the user's (and do not keep the local pass
        // busy for every file of a large download). Unset: nobody watches.
        std::function<FolderWatcher::Expectation(const std::string& path)> expectWrite;
        // A file recorded as it was before changes the disk already holds (a creation the service
        // took before a kill, edited since): nothing on disk changes, so whoever sends the local
        // changes is told to compare it again. Unset: nobody sends them.
        std::function<void(const std::string& path)> compareAgain;
        // Called on the worker after a step changed what the pending list shows of a record (its
        // name, place, date or reason; a record joining or leaving the list): the extension writes
        // its rows of them from what it and the host both know, so whoever tells it of that list
        // looks again. Not for a record applied again unchanged. Unset: nobody tells it.
        std::function<void()> pendingItemsApplied;
    };

    SyncDriver(std::shared_ptr<HostStateDatabase> state, std::shared_ptr<ReplicaFolder> replica,
               Options options);
    ~SyncDriver();
    SyncDriver(const SyncDriver&) = delete;
    SyncDriver& operator=(const SyncDriver&) = delete;

    // Starts the worker: a full listing when no anchor is stored, otherwise a change run (which
    // also downloads what a previous process left undone).
    void start(std::shared_ptr<ReplicatedExtension> extension);
    // Cancels the transfers under way, waits for the worker and ends. Nothing half-done is
    // recorded.
    void stop();

    // The working set changed on the service: a change run.
    void signalChanges();
    // A complete relisting of the working set.
    void requestFullListing();
    // The extension asks for an item's contents: they are downloaded unless already on disk.
    void requestDownload(const ItemIdentifier& identifier);
    // For the local pass, on the worker: the item's contents are due at a place of its own now (its
    // own change was sent): its download is tried at once, whatever backoff an earlier attempt left.
    void downloadNow(const ItemIdentifier& identifier);

    // The cause of the error with this domain and code is gone: only its pause is lifted.
    void errorResolved(const std::string& domain, std::int64_t code);
    // The sign-in program ended with `status` (0: signed in).
    void signInFinished(int status);
    // The sign-in status changed (a sign-in or a sign-out): resumes only when a token is stored.
    void authStatusChanged(bool tokenStored);
    void reachabilityChanged(bool reachable);

    // Runs `step` on the worker, before the downloads of its next round (items applied by it are
    // downloaded then).
    void perform(std::function<void()> step);

    // The local pass runs at `at` (or at once, when it is due already), unless asked for sooner.
    void scheduleLocalPass(Clock::time_point at);

    // For the local pass, on the worker: the item was changed on the service from here (an edit,
    // a move, a removal sent). A change run's answer read before that is not applied to it: the
    // item is read again once the run ends. A pass that notes none asks for no change run.
    void noteChangedHere(const ItemIdentifier& identifier);

    // For the local pass, on the worker: what a failed call of it means for the whole domain, and
    // service items it found that the state does not hold (placed and downloaded as if listed).
    void pauseForAuthentication();
    void pauseUnreachable();
    void applyRemoteItems(const std::vector<FileProviderItem>& items);
    bool isStopping() const { return stopping(); }
    // For the local pass, on the worker: every folder move a change run or a listing reported is
    // in the state (none waits for a local change of its own, nor for its path to be freed), so
    // the state's folders stand where the service had them when it was last read.
    bool folderMovesApplied() const { return unappliedFolderMoves_.empty(); }
    // One item of a long step is done: waiters re-evaluate their predicates.
    void noteProgress();

    // Change runs and listings are numbered as they begin: a run that began after something was
    // seen here and completed has brought every service change made before it.
    struct RemoteRuns {
        std::uint64_t started = 0;    // the number of the latest run begun
        std::uint64_t completed = 0;  // the number of the latest run completed (0: none)
    };
    RemoteRuns remoteRuns() const;
    // A local pass once the run numbered `run` (or a later one) has completed, and a change run
    // unless such a run has begun already.
    void requestChangesBeforeLocalPass(std::uint64_t run);

    bool isPaused() const;
    bool isPaused(const std::string& domain, std::int64_t code) const;

    // Waits until `predicate` holds, evaluating it after every step of the worker; false at the
    // timeout.
    bool waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);
    // Waits until nothing runs or is requested (paused counts as idle); false at the timeout.
    bool waitUntilIdle(std::chrono::milliseconds timeout);
    // Nothing runs, is requested or waits for its time (a retry after a backoff, an item set
    // aside, a pause, a pass scheduled by the local side): left alone, the driver does nothing
    // more until its poll.
    bool isSettled() const;

    // Steps completed so far, by kind (for tests and the log).
    struct Statistics {
        int fullListings = 0;
        int changeRuns = 0;
        int downloads = 0;
        int localPasses = 0;
    };
    Statistics statistics() const;

private:
    struct Shared;
    // blocked: another record holds its path; deferred: waits for a local change of it (below).
    enum class Outcome { applied, blocked, skipped, deferred };

    void work();
    // Runs the local pass now; it answers when it wants to run again. A pass that fails backs off
    // on its own (see Shared::passDelay); it never fails the step it runs in.
    void runLocalPass();
    // From inside a remote step: runs the local pass when it is due (and not already running).
    void yieldToLocalPass();
    bool localPassDue() const;
    // The extension's answer, running the local pass whenever it comes due meanwhile; none when
    // stopping.
    template <class T>
    std::optional<T> await(Awaited<T>& answer);
    // Answers the run's number.
    std::uint64_t remoteRunBegins();
    // Also lifts the backoff of failed runs, and lets a local pass that waits for it run.
    void remoteRunCompleted(std::uint64_t run);
    void runFullListing();
    void runChanges();
    void runDownloads();
    void onRunError(const ErrorPtr& error, bool fullListing);
    // A listing or change run failed (not for a pause): the host says so once they keep failing.
    void runFailed(const ErrorPtr& error);
    void lift(const std::string& domain, std::int64_t code);

    void applyUpdates(const std::vector<FileProviderItem>& items);
    // Inside a batch: applies the items, parents first, and answers those whose path another
    // record still holds after the others moved.
    std::vector<FileProviderItem> applyUpdatesInBatch(const std::vector<FileProviderItem>& items);
    // Inside a batch: applies the blocked items again until none of them moves; answers the rest.
    std::vector<FileProviderItem> retryBlocked(std::vector<FileProviderItem> blocked);
    // Items still blocked are placed by a later complete listing, after a backoff; an item still
    // blocked after a few of them (`afterListing`: they come at the end of one) relists no more:
    // it stays pending with its reason and is looked at again when a change run reports it or
    // something in its folder (lookAgainAtNotPlaced()).
    void deferBlocked(const std::vector<FileProviderItem>& blocked, bool afterListing);
    void markNotPlaced(const FileProviderItem& item);
    // Inside a change run: the items given up on whose folder (or themselves) the run reported
    // in `touched` are looked up and applied again. False when stopping or a pause cut it short.
    bool lookAgainAtNotPlaced(const std::set<ItemIdentifier>& touched);
    // applyAndMarkNewFolder(), and an item the disk refuses (an Error of the POSIX domain: a
    // file or a refused permission where its folder should be, a full disk) is set aside instead
    // of failing the step. A failure of the state still fails it.
    Outcome applyOrSetAside(const FileProviderItem& item);
    // The service's change of the item cannot be applied on disk now (`why`): the run goes on
    // without it, and it is looked up and applied again on a backoff of its own (a deletion when
    // the service no longer has it). Kept in the state, so a restart does not forget it; shown
    // pending on its record, if it has one.
    void setAside(const ItemIdentifier& identifier, const std::string& why);
    // The item's change was applied (or needs applying no more): no longer set aside.
    void settleAside(const ItemIdentifier& identifier);
    // The items set aside or their times changed (`which`: which items, kept in the state then).
    void setAsideChanged(bool which);
    // Looks up each item set aside whose retry is due and applies it; false when stopping or a
    // pause cut it short.
    bool retrySetAside();
    // Looks the item up on the service and applies it as it is now (or its deletion): the
    // lookup's error when it failed, null when applied, none when stopping.
    std::optional<ErrorPtr> lookUpAndApply(const ItemIdentifier& identifier);
    // The record changed from `before` to `after`: whoever tells the extension of the pending
    // list hears of it when the list reads otherwise (see pendingItemsApplied).
    void notePending(const std::optional<HostItemRecord>& before, const std::optional<HostItemRecord>& after);
    // A link (or a pipe, a device) stands where the item was on disk: the local side keeps it
    // apart and never sends it, so nothing would ever settle a wait for it. The item the service
    // moved leaves it there and is placed anew at `path` (`record`'s new place), and what it
    // holds comes down there again. `yielding`: a failed creation's record giving up the path.
    Outcome placeAnew(const HostItemRecord& existing, HostItemRecord record, const std::string& path,
                      const std::optional<ItemIdentifier>& yielding);
    // Applies the stored listing in chunks, parents before children across them; false when
    // stopping cut it short.
    bool applyListing();
    // Applies the service's item to the state and the disk, in the steps below.
    Outcome applyUpdate(const FileProviderItem& item);
    // Why the item stays away from the disk, if it does (its folder away, its name unusable here,
    // a folder removed here and kept); a kept folder above an item that can be here is brought
    // back first, and `parent` read again.
    std::optional<std::string> awayReason(const FileProviderItem& item,
                                          const std::optional<HostItemRecord>& existing,
                                          std::optional<HostItemRecord>& parent);
    // Records the item away from the disk, removing what it held there.
    Outcome applyAway(const std::optional<HostItemRecord>& existing, HostItemRecord record,
                      const std::string& reason);
    // Whether `path` is free for the item: another record holds it, unless that one is a failed
    // creation, which yields it (`yielding`).
    bool claimPath(const HostItemRecord& record, const std::string& path,
                   std::optional<ItemIdentifier>& yielding);
    // Whether the folder stands on disk where the state has it.
    bool folderOnDisk(const HostItemRecord& folder) const;
    // Renamed or moved on the service: the disk follows, unless the disk's place changed too.
    Outcome applyMove(const HostItemRecord& existing, HostItemRecord record, const HostItemRecord& parent,
                      const std::string& path, const std::optional<ItemIdentifier>& yielding);
    // New here, or at the place it had: a folder is made, a file waits for its download.
    Outcome applyInPlace(const std::optional<HostItemRecord>& existing, HostItemRecord record,
                         const HostItemRecord& parent, const std::string& path,
                         const std::optional<ItemIdentifier>& yielding);
    // applyUpdate(), and a folder it made from the service is marked in the state for a listing
    // of its own (listNewFolders): a change run reports the folder, never what it holds. Folders a
    // complete listing makes are not: the listing holds their items already.
    Outcome applyAndMarkNewFolder(const FileProviderItem& item);
    // A folder kept on the service after its removal here (see kKeptForItemsNotHeldHere), and
    // those above it kept so too, are made again on disk: the service put in it something this
    // computer can hold. False when its place is taken or gone here.
    bool bringBack(const HostItemRecord& folder);
    // Lists each marked folder, page by page, applying its items (a subfolder is marked in turn)
    // and unmarking it once its last page is applied; a folder whose listing fails stays marked
    // for the next run. False when stopping or a pause cut it short.
    bool listNewFolders();
    // One of them; false when stopping or a pause cut it short.
    bool listNewFolder(const ItemIdentifier& folder);
    void applyDeletion(const ItemIdentifier& identifier);
    // A service change of an item whose place on disk the user changed too (moved, removed, or its
    // folder did) waits: the local side sends its change first, then the item is read again from
    // the service and applied (readDeferredAgain, before each change run). Kept in the state, so a
    // restart does not forget the service's change.
    Outcome defer(const ItemIdentifier& identifier);
    // The record `known` takes the service's versions from `reported`, nothing else: its place
    // and its contents on disk stay as they are.
    void learnVersion(HostItemRecord known, const HostItemRecord& reported);
    void undefer(const ItemIdentifier& identifier);
    void saveDeferred();
    // The deferred items, the items set aside and those given up on, as the state keeps them.
    void loadDeferred();
    // Identifiers kept in the state under an anchor key, one per line.
    void saveIdentifiers(const char* key, const std::vector<ItemIdentifier>& identifiers);
    std::vector<ItemIdentifier> loadIdentifiers(const char* key) const;
    // False when stopping cut it short.
    bool readDeferredAgain();
    // Removes what the record (and its subtree) holds on disk, keeping anything with unsent
    // changes; drops the subtree's records, and the record itself unless `keepRecord`.
    void removeSubtree(const HostItemRecord& record, const std::optional<HostItemRecord>& replacement);
    bool hasUnsentChanges(const HostItemRecord& record) const;
    // Why the record's place on disk cannot take its download now: its folder, or the file placed
    // there before, was moved or removed here (the local side sends that, and the download is
    // tried again after a while), or a link stands where a folder above it was (nothing is sent
    // for a link: the download waits for the folder to be back, which the local side tells).
    struct PlaceGone {
        std::string reason;
        bool untilTheFolderIsBack = false;
    };
    std::optional<PlaceGone> placeGoneHere(const HostItemRecord& record) const;
    // Whether something that is never sent (a link, a pipe, a device) stands where a folder above
    // `path` was.
    bool belowAnUnsentItem(const std::string& path) const;
    // The item's download is tried again after a backoff of its own; answers how many of its
    // downloads failed in a row (`failed`: this one did).
    int retryDownloadLater(const ItemIdentifier& identifier, bool failed);
    // A file at the record's path that the record does not claim is moved beside under a conflict
    // name, for the local side to send as a new item.
    void keepLocalFileBeside(const HostItemRecord& record);
    // Moves anything at `path` that no record holds to a conflict name.
    void moveAside(const std::string& path);
    // Places (or adopts) a fetched file on disk; its record joins `placed`, written by
    // recordPlaced() together with the others of the batch. `record` is the item's record now
    // (none when it is gone); `tag` names the contents the record held when the fetch was issued.
    // `temporaryFolder` is opened on first use and kept for the rest of the pass.
    void applyDownload(const ItemIdentifier& identifier, std::optional<HostItemRecord> record,
                       const std::vector<std::byte>& tag, std::optional<std::filesystem::path> file,
                       std::optional<FileProviderItem> item, ErrorPtr error,
                       std::optional<ReplicaFolder::Handle>& temporaryFolder,
                       std::vector<HostItemRecord>& placed);
    // A fetch that failed or brought no whole file: pauses, drops the item, or tries it again after
    // a backoff.
    void downloadFailed(const ItemIdentifier& identifier, std::optional<HostItemRecord>& record,
                        ErrorPtr error);
    // A regular file at the record's path that the record does not claim: adopted when it holds
    // what came (equal contents, or this host's creation whose answer was lost), else moved aside
    // for the download's place. True when adopted: nothing is left to place.
    bool adoptUnclaimedFile(const ItemIdentifier& identifier, HostItemRecord& record, int directory,
                            const std::string& leaf, const struct stat& status, int source,
                            const std::string& name, const std::function<void()>& discard,
                            std::vector<HostItemRecord>& placed);
    void recordPlaced(std::vector<HostItemRecord>& placed);
    void log(const std::string& line) const;
    bool stopping() const;

    std::shared_ptr<HostStateDatabase> state_;
    std::shared_ptr<ReplicaFolder> replica_;
    Options options_;
    std::shared_ptr<ReplicatedExtension> extension_;
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
    // The worker's own: a local pass is running (it is never started from within itself).
    bool inLocalPass_ = false;
    // The worker's own: a complete listing is being applied (see applyAndMarkNewFolder()).
    bool applyingListing_ = false;
    // The worker's own: the items whose service change waits (see defer()).
    std::set<ItemIdentifier> deferred_;
    // The worker's own: a change run or a listing is under way, and the items the local side
    // changed on the service since it began (its answers about them may predate that).
    bool inRemoteRun_ = false;
    std::set<ItemIdentifier> changedHere_;
    // The worker's own: folders a run reported under another parent than the state's, and not
    // moved there yet (see folderMovesApplied()).
    std::set<ItemIdentifier> unappliedFolderMoves_;
    // The worker's own: the step changed what the pending list shows (see notePending()).
    bool pendingApplied_ = false;
    // The worker's own: the local pass under way changed something on the service (see
    // noteChangedHere()); only such a pass may have settled a service change that waits for it.
    bool changedFromHere_ = false;
    // The worker's own: the items set aside (see setAside()), with their backoff and reason.
    struct SetAside {
        Clock::time_point at;
        std::chrono::milliseconds delay{0};
        std::string reason;
    };
    std::map<ItemIdentifier, SetAside> setAside_;
    // The worker's own: items held from their path by another item, with the complete listings
    // that ended so (see deferBlocked()), and those it gave up relisting for (recorded pending
    // with kNameHeldByAnotherItem).
    std::map<ItemIdentifier, int> blockedListings_;
    std::set<ItemIdentifier> notPlaced_;
    class RemoteRun;
    class DownloadPass;
};

}  // namespace platform::fileprovider
