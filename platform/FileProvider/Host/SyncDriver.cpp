#include "FileProvider/Host/SyncDriver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <future>
#include <iostream>
#include <unordered_map>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/SafeFileName.h"
#include "FileProvider/Host/ServiceCall.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace {

using Milliseconds = std::chrono::milliseconds;

constexpr std::int64_t kCocoaUserCancelled = 3072;
// A batch of placed downloads is recorded at this size or age: few enough flushes and
// transactions for thousands of small files, a short window of unrecorded files after a kill.
constexpr std::size_t kPlacedBatchSize = 256;
constexpr Milliseconds kPlacedBatchAge{250};
// Attempts of a download, failed in a row, after which a file the user has at its path is kept
// beside under a conflict name (with the default backoff, about half a minute).
constexpr int kFailedDownloadsBeforeKeepingBoth = 5;
// Candidates of a download pass whose records are read in one query.
constexpr std::size_t kRecordsReadAhead = 64;
// Failed listings and change runs, with none completed between them, before the host says that
// they keep failing: a single failure is retried after a short backoff, unseen.
constexpr int kFailedRunsReported = 2;
// The identifiers of the items whose service change waits for a local one, one per line.
constexpr const char* kDeferredItemsKey = "deferredItems";
// Items asked for per page of a new folder's listing: the most the extension answers at once, so
// a folder of a thousand files is one request.
constexpr std::int64_t kFolderPageSize = 1000;

std::string describe(const ErrorPtr& error) {
    if (!error) return "no error";
    return error->domain() + " " + std::to_string(error->code()) +
           (error->description().empty() ? "" : " (" + error->description() + ")");
}

std::int64_t nanoseconds(const foundation::Date& date) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date.time_since_epoch()).count();
}

struct ChangeResult {
    std::vector<FileProviderItem> updates;
    std::vector<ItemIdentifier> deletions;
    SyncAnchor anchor;
    bool moreComing = false;
    ErrorPtr error;
};

class ChangeObserver final : public FileProviderChangeObserver {
public:
    void didUpdate(std::vector<FileProviderItem> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) updates_.push_back(std::move(item));
    }
    void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers) deletions_.push_back(std::move(identifier));
    }
    void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
        std::lock_guard lock(mutex_);
        answer.set({std::move(updates_), std::move(deletions_), std::move(anchor), moreComing, nullptr});
    }
    void finishEnumeratingWithError(ErrorPtr error) override {
        answer.set({{}, {}, {}, false, std::move(error)});
    }
    Awaited<ChangeResult> answer;

private:
    std::mutex mutex_;
    std::vector<FileProviderItem> updates_;
    std::vector<ItemIdentifier> deletions_;
};

// The stored anchor of a listing under way: a first byte that says whether the extension
// answered one, then its bytes.
HostStateDatabase::Bytes encodeListingAnchor(const std::optional<SyncAnchor>& anchor) {
    // Sized first: one allocation, and no false -Warray-bounds of g++ 12 on the insert.
    HostStateDatabase::Bytes bytes;
    bytes.reserve(1 + (anchor ? anchor->size() : 0));
    bytes.push_back(anchor ? std::byte{1} : std::byte{0});
    if (anchor) bytes.insert(bytes.end(), anchor->begin(), anchor->end());
    return bytes;
}

std::optional<SyncAnchor> decodeListingAnchor(const HostStateDatabase::Bytes& bytes) {
    if (bytes.empty() || bytes.front() != std::byte{1}) return std::nullopt;
    return SyncAnchor(bytes.begin() + 1, bytes.end());
}

HostStateDatabase::ListedItem listedItem(const FileProviderItem& item) {
    HostStateDatabase::ListedItem listed;
    listed.identifier = item.itemIdentifier;
    listed.parent = item.parentItemIdentifier;
    listed.name = item.filename;
    listed.isFolder = item.isFolder();
    listed.version = item.itemVersion;
    if (item.contentModificationDate && *item.contentModificationDate)
        listed.contentModificationDate = **item.contentModificationDate;
    if (item.documentSize && *item.documentSize) listed.size = **item.documentSize;
    return listed;
}

FileProviderItem fileProviderItem(const HostStateDatabase::ListedItem& listed) {
    FileProviderItem item(listed.identifier, listed.parent, listed.name);
    if (listed.isFolder) item.contentType = kFolderContentType;
    item.itemVersion = listed.version;
    if (listed.contentModificationDate)
        item.contentModificationDate = std::optional<foundation::Date>(*listed.contentModificationDate);
    if (listed.size) item.documentSize = std::optional<std::int64_t>(*listed.size);
    return item;
}

}  // namespace

struct SyncDriver::Shared {
    struct Fetched {
        // The record the fetch was issued for, and the state's generation it was read at.
        HostItemRecord issued;
        std::uint64_t generation = 0;
        std::optional<std::filesystem::path> file;
        std::optional<FileProviderItem> item;
        ErrorPtr error;
    };
    struct Retry {
        Clock::time_point at;
        Milliseconds delay{0};
        // The item's downloads that failed in a row.
        int failures = 0;
    };

    mutable std::mutex mutex;
    // Every change but a fetch answer: waited for by the idle worker and by observers (waitUntil).
    std::condition_variable changed;
    // Every change, fetch answers included: waited for by the worker while it awaits answers. An
    // answer notifies only this one, so an observer does not wake for each of thousands of files.
    std::condition_variable answered;
    // Any change but an answer.
    void notifyAll() {
        changed.notify_all();
        answered.notify_all();
    }
    bool started = false;
    bool stopping = false;
    bool busy = false;
    bool fullRequested = false;
    bool changesRequested = false;
    bool downloadsRequested = false;
    std::set<std::pair<std::string, std::int64_t>> pauses;
    bool signInStarted = false;
    std::optional<Clock::time_point> retryAt;
    Milliseconds runDelay{0};
    Milliseconds unreachableDelay{0};
    // On the poll's clock (Options::now).
    std::optional<Clock::time_point> nextPoll;
    std::optional<Clock::time_point> localAt;
    std::deque<std::function<void()>> steps;
    std::map<ItemIdentifier, Retry> itemRetries;
    // Downloads under way and the answers not yet applied.
    std::map<ItemIdentifier, ProgressPtr> inFlight;
    std::deque<Fetched> fetched;
    Statistics statistics;
    RemoteRuns runs;
    // A local pass waits for a run of this number or later to complete (0: none waits).
    std::uint64_t passAfterRun = 0;
    // Listings and change runs failed since the last one completed.
    int failedRuns = 0;
    // A complete listing for items whose path another record held, not before this time; the
    // delay doubles each time one ends with an item still held, and is dropped once one places
    // them all (a run that completes says nothing about them).
    std::optional<Clock::time_point> relistAt;
    Milliseconds relistDelay{0};

    bool listingDue(Clock::time_point now) const { return fullRequested || (relistAt && now >= *relistAt); }
    // A listing or a change run is asked for and may start: not while the backoff of a failed
    // run lasts, whatever asked for it meanwhile (a signal, the extension's polling, a relisting).
    bool runDue(Clock::time_point now) const {
        return (listingDue(now) || changesRequested) && !(retryAt && now < *retryAt);
    }
};

SyncDriver::SyncDriver(std::shared_ptr<HostStateDatabase> state, std::shared_ptr<ReplicaFolder> replica,
                       Options options)
    : state_(std::move(state)),
      replica_(std::move(replica)),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {
    if (options_.maximumOutstandingFetches == 0) options_.maximumOutstandingFetches = 1;
    if (!options_.now) options_.now = [] { return Clock::now(); };
}

SyncDriver::~SyncDriver() {
    stop();
}

void SyncDriver::log(const std::string& line) const {
    if (options_.log)
        options_.log(line);
    else
        std::cerr << "host: " << line << std::endl;
}

bool SyncDriver::stopping() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
}

void SyncDriver::start(std::shared_ptr<ReplicatedExtension> extension) {
    // Read before taking the driver's lock: a state transaction may ask for that lock (is the
    // driver stopping?) while it holds the state's.
    const bool listingDone = state_->anchor(HostStateDatabase::kWorkingSetAnchorKey) &&
                             !state_->anchor(HostStateDatabase::kListingAnchorKey);
    loadDeferred();
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->started) return;
        shared_->started = true;
        extension_ = std::move(extension);
        // A listing left unfinished goes on first; the changes come after it.
        if (listingDone)
            shared_->changesRequested = true;
        else
            shared_->fullRequested = true;
        shared_->downloadsRequested = true;
        if (options_.pollInterval.count() > 0) shared_->nextPoll = options_.now() + options_.pollInterval;
        if (options_.localPass) shared_->localAt = Clock::now();
    }
    worker_ = std::thread([this] { work(); });
}

void SyncDriver::stop() {
    std::vector<ProgressPtr> transfers;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
        for (auto& [identifier, progress] : shared_->inFlight)
            if (progress) transfers.push_back(progress);
        shared_->notifyAll();
    }
    for (auto& progress : transfers) progress->cancel();
    if (worker_.joinable()) worker_.join();
}

void SyncDriver::signalChanges() {
    std::lock_guard lock(shared_->mutex);
    shared_->changesRequested = true;
    shared_->notifyAll();
}

void SyncDriver::requestFullListing() {
    std::lock_guard lock(shared_->mutex);
    shared_->fullRequested = true;
    shared_->notifyAll();
}

void SyncDriver::scheduleLocalPass(Clock::time_point at) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->localAt && *shared_->localAt <= at) return;
    shared_->localAt = at;
    shared_->notifyAll();
}

void SyncDriver::perform(std::function<void()> step) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->steps.push_back(std::move(step));
    shared_->notifyAll();
}

void SyncDriver::noteProgress() {
    std::lock_guard lock(shared_->mutex);
    shared_->notifyAll();
}

void SyncDriver::applyRemoteItems(const std::vector<FileProviderItem>& items) {
    applyUpdates(items);
    std::lock_guard lock(shared_->mutex);
    shared_->downloadsRequested = true;
}

void SyncDriver::requestDownload(const ItemIdentifier&) {
    // The extension asks for every item it lists, before the host applied the listing; the next
    // download pass reads what needs fetching from the state anyway, so a request only wakes it
    // (one state lookup per listed item bought nothing), and only when not asked already.
    std::lock_guard lock(shared_->mutex);
    if (std::exchange(shared_->downloadsRequested, true)) return;
    shared_->notifyAll();
}

void SyncDriver::downloadNow(const ItemIdentifier& identifier) {
    std::lock_guard lock(shared_->mutex);
    shared_->itemRetries.erase(identifier);
    shared_->downloadsRequested = true;
    shared_->notifyAll();
}

void SyncDriver::lift(const std::string& domain, std::int64_t code) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->pauses.erase({domain, code}) == 0) return;
    log("resumed after " + domain + " " + std::to_string(code));
    if (domain == foundation::kFileProviderErrorDomain &&
        code == static_cast<std::int64_t>(FileProviderErrorCode::notAuthenticated))
        shared_->signInStarted = false;
    if (domain == foundation::kFileProviderErrorDomain &&
        code == static_cast<std::int64_t>(FileProviderErrorCode::serverUnreachable))
        shared_->retryAt.reset();
    // Whatever the pause held back runs now; a change run also retries the downloads.
    shared_->changesRequested = true;
    shared_->downloadsRequested = true;
    if (options_.localPass) shared_->localAt = Clock::now();
    shared_->notifyAll();
}

void SyncDriver::errorResolved(const std::string& domain, std::int64_t code) {
    lift(domain, code);
}

void SyncDriver::signInFinished(int status) {
    if (status == 0) {
        lift(foundation::kFileProviderErrorDomain,
             static_cast<std::int64_t>(FileProviderErrorCode::notAuthenticated));
        return;
    }
    log("the sign-in ended without signing in (status " + std::to_string(status) + "); staying paused");
    std::lock_guard lock(shared_->mutex);
    shared_->notifyAll();
}

void SyncDriver::authStatusChanged(bool tokenStored) {
    // The same notice announces a sign-out: only a stored token means the user is back.
    if (tokenStored)
        lift(foundation::kFileProviderErrorDomain,
             static_cast<std::int64_t>(FileProviderErrorCode::notAuthenticated));
}

void SyncDriver::reachabilityChanged(bool reachable) {
    if (reachable)
        lift(foundation::kFileProviderErrorDomain,
             static_cast<std::int64_t>(FileProviderErrorCode::serverUnreachable));
}

SyncDriver::RemoteRuns SyncDriver::remoteRuns() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->runs;
}

void SyncDriver::requestChangesBeforeLocalPass(std::uint64_t run) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->runs.completed >= run) {
        if (options_.localPass) shared_->localAt = Clock::now();
    } else {
        // A run under way that began before `run` may have read the service before what the pass
        // waits for was found; one that began since will do (a failed one is tried again).
        if (shared_->runs.started < run) shared_->changesRequested = true;
        if (!shared_->passAfterRun || run < shared_->passAfterRun) shared_->passAfterRun = run;
    }
    shared_->notifyAll();
}

// Marks the worker as in a change run or a listing for its lifetime; at its end, the items the
// local side changed meanwhile whose answers were held back are read again.
class SyncDriver::RemoteRun {
public:
    explicit RemoteRun(SyncDriver& driver) : driver_(driver) {
        driver_.inRemoteRun_ = true;
        driver_.changedHere_.clear();
    }
    ~RemoteRun() {
        driver_.inRemoteRun_ = false;
        driver_.changedHere_.clear();
    }
    RemoteRun(const RemoteRun&) = delete;
    RemoteRun& operator=(const RemoteRun&) = delete;

private:
    SyncDriver& driver_;
};

void SyncDriver::noteChangedHere(const ItemIdentifier& identifier) {
    if (inRemoteRun_) changedHere_.insert(identifier);
}

std::uint64_t SyncDriver::remoteRunBegins() {
    std::lock_guard lock(shared_->mutex);
    return ++shared_->runs.started;
}

void SyncDriver::remoteRunCompleted(std::uint64_t run) {
    bool recovered = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->runs.completed = std::max(shared_->runs.completed, run);
        shared_->runDelay = Milliseconds(0);
        shared_->unreachableDelay = Milliseconds(0);
        recovered = std::exchange(shared_->failedRuns, 0) >= kFailedRunsReported;
        // Whoever asked for this run (the application's background sync, the extension's
        // polling) may ask again in time: the host's own run comes only if nobody does.
        if (shared_->nextPoll) shared_->nextPoll = options_.now() + options_.pollInterval;
        if (shared_->passAfterRun && run >= shared_->passAfterRun) {
            shared_->passAfterRun = 0;
            if (options_.localPass) shared_->localAt = Clock::now();
        }
    }
    if (recovered) {
        log("runs complete again");
        if (options_.runsFailing) options_.runsFailing(nullptr);
    }
}

void SyncDriver::runFailed(const ErrorPtr& error) {
    bool failing = false;
    {
        std::lock_guard lock(shared_->mutex);
        failing = ++shared_->failedRuns >= kFailedRunsReported;
    }
    if (failing && options_.runsFailing) options_.runsFailing(error);
}

bool SyncDriver::isPaused() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->pauses.empty();
}

bool SyncDriver::isPaused(const std::string& domain, std::int64_t code) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pauses.count({domain, code}) > 0;
}

SyncDriver::Statistics SyncDriver::statistics() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->statistics;
}

bool SyncDriver::waitUntil(const std::function<bool()>& predicate, Milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(shared_->mutex);
    for (;;) {
        lock.unlock();
        bool holds = predicate();
        lock.lock();
        if (holds) return true;
        if (shared_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            lock.unlock();
            return predicate();
        }
    }
}

bool SyncDriver::waitUntilIdle(Milliseconds timeout) {
    return waitUntil(
        [this] {
            std::lock_guard lock(shared_->mutex);
            const bool requested = shared_->fullRequested || shared_->relistAt || shared_->changesRequested ||
                                   shared_->downloadsRequested || !shared_->steps.empty() ||
                                   (shared_->localAt && *shared_->localAt <= Clock::now());
            return !shared_->busy && (!requested || !shared_->pauses.empty());
        },
        timeout);
}

bool SyncDriver::isSettled() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->busy && !shared_->fullRequested && !shared_->relistAt && !shared_->changesRequested &&
           !shared_->downloadsRequested && shared_->steps.empty() && !shared_->localAt &&
           shared_->pauses.empty() && !shared_->retryAt && shared_->itemRetries.empty() &&
           shared_->inFlight.empty() && shared_->fetched.empty();
}

void SyncDriver::work() {
    std::unique_lock lock(shared_->mutex);
    while (!shared_->stopping) {
        auto now = Clock::now();
        if (shared_->retryAt && now >= *shared_->retryAt) {
            shared_->retryAt.reset();
            // A backoff of "server unreachable" ends in a new attempt.
            shared_->pauses.erase({foundation::kFileProviderErrorDomain,
                                   static_cast<std::int64_t>(FileProviderErrorCode::serverUnreachable)});
            shared_->changesRequested = true;
        }
        std::optional<Clock::time_point> pollAt;
        if (shared_->nextPoll) {
            const auto pollNow = options_.now();
            if (pollNow >= *shared_->nextPoll) {
                // Once per interval while runs fail; a completed one counts the interval afresh.
                shared_->nextPoll = pollNow + options_.pollInterval;
                shared_->changesRequested = true;
                log("no change run for " + std::to_string(options_.pollInterval.count() / 1000) +
                    " s: reading the service's changes");
            }
            pollAt = now + (*shared_->nextPoll - pollNow);
        }
        std::optional<Clock::time_point> wake = shared_->retryAt;
        if (pollAt && (!wake || *pollAt < *wake)) wake = pollAt;
        if (shared_->relistAt && *shared_->relistAt > now && (!wake || *shared_->relistAt < *wake))
            wake = shared_->relistAt;
        const bool localDue = shared_->localAt && *shared_->localAt <= now;
        if (shared_->localAt && !localDue && (!wake || *shared_->localAt < *wake)) wake = shared_->localAt;
        for (const auto& [identifier, retry] : shared_->itemRetries) {
            if (retry.at <= now)
                shared_->downloadsRequested = true;
            else if (!wake || retry.at < *wake)
                wake = retry.at;
        }
        const bool paused = !shared_->pauses.empty();
        const bool runDue = shared_->runDue(now);
        const bool requested = runDue || shared_->downloadsRequested || localDue || !shared_->steps.empty();
        if (paused || !requested) {
            shared_->busy = false;
            shared_->notifyAll();
            if (wake)
                shared_->changed.wait_until(lock, *wake);
            else
                shared_->changed.wait(lock);
            continue;
        }
        shared_->busy = true;
        const bool full = runDue && shared_->listingDue(now);
        const bool changes = runDue && !full && shared_->changesRequested;
        if (full) {
            shared_->fullRequested = false;
            shared_->changesRequested = false;
            shared_->relistAt.reset();
        } else if (changes) {
            shared_->changesRequested = false;
        }
        // Downloads run after every remote step and when asked for; a local pass alone does not
        // look through every file of the state for one to fetch.
        const bool downloads = full || changes || shared_->downloadsRequested;
        shared_->downloadsRequested = false;
        auto steps = std::exchange(shared_->steps, {});
        lock.unlock();
        try {
            for (auto& step : steps)
                if (!stopping()) step();
            if (full)
                runFullListing();
            else if (changes)
                runChanges();
            if (downloads) runDownloads();
            // Due now, or come due while the remote step ran without reaching a point to run it.
            if (localPassDue() && !stopping()) runLocalPass();
        } catch (const std::exception& e) {
            // A failure of the disk or the state: the step is not recorded; try again later.
            log(std::string("step failed: ") + e.what());
            if (full || changes) runFailed(foundation::Error::from(std::current_exception()));
            lock.lock();
            shared_->runDelay =
                std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->runDelay * 2));
            shared_->retryAt = Clock::now() + shared_->runDelay;
            if (full) shared_->fullRequested = true;
            if (downloads) shared_->downloadsRequested = true;
            if (localDue && options_.localPass && !shared_->localAt) shared_->localAt = shared_->retryAt;
            lock.unlock();
        }
        lock.lock();
        shared_->notifyAll();
    }
    shared_->busy = false;
    shared_->notifyAll();
}

void SyncDriver::runLocalPass() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->localAt.reset();
    }
    inLocalPass_ = true;
    std::optional<Clock::time_point> next;
    try {
        next = options_.localPass();
    } catch (...) {
        inLocalPass_ = false;
        throw;
    }
    inLocalPass_ = false;
    std::lock_guard lock(shared_->mutex);
    ++shared_->statistics.localPasses;
    // What the pass sent may settle the service changes that wait for it.
    if (!deferred_.empty()) shared_->changesRequested = true;
    if (next && (!shared_->localAt || *next < *shared_->localAt)) shared_->localAt = next;
    shared_->notifyAll();
}

bool SyncDriver::localPassDue() const {
    if (!options_.localPass || inLocalPass_) return false;
    std::lock_guard lock(shared_->mutex);
    return !shared_->stopping && shared_->pauses.empty() && shared_->localAt &&
           *shared_->localAt <= Clock::now();
}

void SyncDriver::yieldToLocalPass() {
    if (!localPassDue()) return;
    try {
        runLocalPass();
    } catch (const std::exception& e) {
        // The remote step goes on; the pass is tried again after a while.
        log(std::string("local pass failed: ") + e.what());
        std::lock_guard lock(shared_->mutex);
        const auto at = Clock::now() + options_.backoffBase;
        if (!shared_->localAt || *shared_->localAt < at) shared_->localAt = at;
    }
}

template <class T>
std::optional<T> SyncDriver::await(Awaited<T>& answer) {
    for (;;) {
        auto value = answer.wait([this] { return stopping() || localPassDue(); });
        if (value || stopping()) return value;
        yieldToLocalPass();
    }
}

void SyncDriver::runFullListing() {
    const auto run = remoteRunBegins();
    RemoteRun inRun(*this);
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(kWorkingSetContainerItemIdentifier, Request::system());
    } catch (...) {
        onRunError(foundation::Error::from(std::current_exception()), true);
        return;
    }
    // A listing cut short (a stop, a kill, a pause) goes on from its stored page with the anchor it
    // took first; the pages already listed wait in the state.
    std::optional<SyncAnchor> anchor;
    std::optional<Page> page;
    if (auto stored = state_->anchor(HostStateDatabase::kListingAnchorKey)) {
        anchor = decodeListingAnchor(*stored);
        page = state_->anchor(HostStateDatabase::kListingPageKey);
        log(page ? "listing: going on from a stored page" : "listing: every page is in, applying");
    } else {
        // The anchor comes first: changes made while the listing runs are read again from it.
        auto anchorAnswer = std::make_shared<Awaited<std::optional<SyncAnchor>>>();
        enumerator->currentSyncAnchor(
            [anchorAnswer](std::optional<SyncAnchor> anchor) { anchorAnswer->set(anchor); });
        auto answer = await(*anchorAnswer);
        if (!answer) return;
        anchor = *answer;
        page = initialPageSortedByName();
        state_->write([&](HostStateDatabase::Transaction& t) {
            t.clearListed();
            t.setAnchor(HostStateDatabase::kListingAnchorKey, encodeListingAnchor(anchor));
            t.setAnchor(HostStateDatabase::kListingPageKey, *page);
        });
    }

    while (page) {
        auto observer = std::make_shared<PageObserver>();
        enumerator->enumerateItems(observer, *page);
        auto answer = await(observer->answer);
        if (!answer) return;
        if (answer->error) {
            onRunError(answer->error, true);
            return;
        }
        // The page's items and the next page in one step: a kill leaves both or neither.
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& item : answer->items) {
                if (isContainerIdentifier(item.itemIdentifier)) continue;
                t.addListed(listedItem(item));
            }
            if (answer->next)
                t.setAnchor(HostStateDatabase::kListingPageKey, *answer->next);
            else
                t.removeAnchor(HostStateDatabase::kListingPageKey);
        });
        page = answer->next;
    }
    if (!applyListing()) return;
    // A synced item missing from a complete listing is asked for; only "no such item" drops it.
    // Shallowest first, so the items under a folder found gone are dropped with it unasked.
    std::set<ItemIdentifier> gone;
    for (const auto& record : state_->unlistedItems()) {
        // A local item not yet created on the service is the local side's to send.
        if (isTemplateIdentifier(record.identifier)) continue;
        if (gone.count(record.parent) || stopping()) {
            if (gone.count(record.parent)) gone.insert(record.identifier);
            continue;
        }
        if (!state_->item(record.identifier)) continue;
        auto answer = std::make_shared<Awaited<std::pair<std::optional<FileProviderItem>, ErrorPtr>>>();
        extension_->item(record.identifier, Request::system(),
                         [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                             answer->set({std::move(item), std::move(error)});
                         });
        auto result = await(*answer);
        if (!result) return;
        if (result->first) {
            applyUpdates({*result->first});
        } else if (isFileProvider(result->second, FileProviderErrorCode::noSuchItem)) {
            gone.insert(record.identifier);
            applyDeletion(record.identifier);
        } else {
            log("lookup of " + record.identifier + " failed, kept: " + describe(result->second));
        }
    }
    if (stopping()) return;
    if (!changedHere_.empty() && !readDeferredAgain()) return;
    // Applying again after a kill arrives at the same state, so the listing ends only here.
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (anchor) t.setAnchor(HostStateDatabase::kWorkingSetAnchorKey, *anchor);
        t.removeAnchor(HostStateDatabase::kListingAnchorKey);
        t.removeAnchor(HostStateDatabase::kListingPageKey);
        t.clearListed();
    });
    // Folders made outside the listing (by a run before it, or looked up above) are listed now;
    // the listing is complete already, so a stop here does not have it applied again.
    if (!listNewFolders()) return;
    remoteRunCompleted(run);
    std::lock_guard lock(shared_->mutex);
    ++shared_->statistics.fullListings;
}

void SyncDriver::runChanges() {
    auto stored = state_->anchor(HostStateDatabase::kWorkingSetAnchorKey);
    if (!stored) {
        runFullListing();
        return;
    }
    const auto run = remoteRunBegins();
    if (!deferred_.empty() && !readDeferredAgain()) return;
    RemoteRun inRun(*this);
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(kWorkingSetContainerItemIdentifier, Request::system());
    } catch (...) {
        onRunError(foundation::Error::from(std::current_exception()), false);
        return;
    }
    SyncAnchor anchor = *stored;
    for (;;) {
        auto observer = std::make_shared<ChangeObserver>();
        enumerator->enumerateChanges(observer, anchor);
        auto answer = await(observer->answer);
        if (!answer) return;
        if (answer->error) {
            onRunError(answer->error, false);
            return;
        }
        // Deletions first: an item re-created at the path of a deleted one finds its place free.
        for (const auto& identifier : answer->deletions) applyDeletion(identifier);
        applyUpdates(answer->updates);
        log("changes: " + std::to_string(answer->updates.size()) + " update(s), " +
            std::to_string(answer->deletions.size()) + " deletion(s)");
        if (stopping()) return;
        anchor = answer->anchor;
        state_->write([&](HostStateDatabase::Transaction& t) {
            t.setAnchor(HostStateDatabase::kWorkingSetAnchorKey, anchor);
        });
        if (!answer->moreComing) break;
    }
    if (!listNewFolders()) return;
    if (!changedHere_.empty() && !readDeferredAgain()) return;
    remoteRunCompleted(run);
    std::lock_guard lock(shared_->mutex);
    ++shared_->statistics.changeRuns;
}

void SyncDriver::onRunError(const ErrorPtr& error, bool fullListing) {
    log(std::string(fullListing ? "listing" : "changes") + " failed: " + describe(error));
    if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
        {
            std::lock_guard lock(shared_->mutex);
            if (fullListing)
                shared_->fullRequested = true;
            else
                shared_->changesRequested = true;
        }
        pauseForAuthentication();
        return;
    }
    if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
        {
            std::lock_guard lock(shared_->mutex);
            if (fullListing) shared_->fullRequested = true;
        }
        pauseUnreachable();
        return;
    }
    if (fullListing) {
        // The listing's own failure: it starts again from a new anchor and the first page, in
        // case the stored page is what the extension refuses. A pause (above) keeps its progress.
        state_->write([](HostStateDatabase::Transaction& t) {
            t.removeAnchor(HostStateDatabase::kListingAnchorKey);
            t.removeAnchor(HostStateDatabase::kListingPageKey);
            t.clearListed();
        });
    }
    {
        std::lock_guard lock(shared_->mutex);
        if (!fullListing && isFileProvider(error, FileProviderErrorCode::syncAnchorExpired)) {
            // The extension wants a complete listing; at once, unless listings keep failing.
            shared_->fullRequested = true;
            if (shared_->runDelay.count() > 0) shared_->retryAt = Clock::now() + shared_->runDelay;
            return;
        }
        shared_->runDelay =
            std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->runDelay * 2));
        shared_->retryAt = Clock::now() + shared_->runDelay;
        if (fullListing) shared_->fullRequested = true;
    }
    runFailed(error);
}

void SyncDriver::pauseForAuthentication() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->pauses.insert({foundation::kFileProviderErrorDomain,
                                static_cast<std::int64_t>(FileProviderErrorCode::notAuthenticated)});
        shared_->notifyAll();
        if (shared_->signInStarted) return;
        shared_->signInStarted = true;
    }
    log("paused: not authenticated");
    if (!options_.startSignIn || !options_.startSignIn())
        log("cannot start the sign-in program; staying paused until signed in again");
}

void SyncDriver::pauseUnreachable() {
    std::lock_guard lock(shared_->mutex);
    shared_->pauses.insert({foundation::kFileProviderErrorDomain,
                            static_cast<std::int64_t>(FileProviderErrorCode::serverUnreachable)});
    shared_->unreachableDelay =
        std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->unreachableDelay * 2));
    shared_->retryAt = Clock::now() + shared_->unreachableDelay;
    shared_->changesRequested = true;
    shared_->notifyAll();
    log("paused: server unreachable");
}

namespace {

// The ranks of a listing ordered so that every item comes after its listed parent, otherwise in
// the order listed: the parent chain of each item not yet placed is placed first, root-most
// first. A chain that loops back on itself (no item of it can be placed) is cut where it does.
std::vector<std::int64_t> parentsFirst(const std::vector<HostStateDatabase::ListedLink>& links) {
    // `links` is in rank order: a parent's place is found by its rank.
    auto indexOf = [&](std::int64_t rank) -> std::optional<std::size_t> {
        auto found = std::lower_bound(links.begin(), links.end(), rank,
                                      [](const auto& link, std::int64_t r) { return link.rank < r; });
        if (found == links.end() || found->rank != rank) return std::nullopt;
        return static_cast<std::size_t>(found - links.begin());
    };
    enum : unsigned char { fresh, onChain, placed };
    std::vector<unsigned char> mark(links.size(), fresh);
    std::vector<std::int64_t> order;
    order.reserve(links.size());
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < links.size(); ++start) {
        chain.clear();
        for (std::optional<std::size_t> at = start; at && mark[*at] == fresh;) {
            mark[*at] = onChain;
            chain.push_back(*at);
            const auto& parent = links[*at].parentRank;
            at = parent ? indexOf(*parent) : std::nullopt;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            mark[*it] = placed;
            order.push_back(links[*it].rank);
        }
    }
    return order;
}

}  // namespace

bool SyncDriver::applyListing() {
    // Only the ranks are held for the whole listing; the items are read a chunk at a time. A kill
    // between chunks leaves the listing stored: the next start orders and applies it again, and
    // applying an item again arrives at the same record.
    const auto order = parentsFirst(state_->listedLinks());
    log("listing: " + std::to_string(order.size()) + " item(s)");
    applyingListing_ = true;
    struct Applied {
        bool& flag;
        ~Applied() { flag = false; }
    } applied{applyingListing_};
    const std::size_t chunkSize = std::max<std::size_t>(1, options_.listingChunkSize);
    // Blocked items wait for the later chunks: the item holding their path may move in one.
    std::vector<FileProviderItem> blocked;
    for (std::size_t from = 0; from < order.size(); from += chunkSize) {
        // The chunks before are committed: the state is whole for a local pass that came due.
        yieldToLocalPass();
        if (stopping()) return false;
        const auto to = std::min(order.size(), from + chunkSize);
        std::vector<FileProviderItem> items;
        items.reserve(to - from);
        for (const auto& listed : state_->listedItems({order.begin() + from, order.begin() + to}))
            items.push_back(fileProviderItem(listed));
        state_->batch([&] {
            for (auto& item : applyUpdatesInBatch(items)) blocked.push_back(std::move(item));
        });
    }
    if (!blocked.empty()) state_->batch([&] { blocked = retryBlocked(std::move(blocked)); });
    if (stopping()) return false;
    if (blocked.empty()) {
        std::lock_guard lock(shared_->mutex);
        shared_->relistDelay = Milliseconds(0);
    }
    deferBlocked(blocked);
    return true;
}

void SyncDriver::applyUpdates(const std::vector<FileProviderItem>& items) {
    // One transaction for all of them (a page of thousands of items would otherwise commit
    // thousands of times): what is lost to a kill is read and applied again from the same anchor,
    // and steps that change the disk commit on their own.
    std::vector<FileProviderItem> blocked;
    state_->batch([&] { blocked = applyUpdatesInBatch(items); });
    deferBlocked(blocked);
}

std::vector<FileProviderItem> SyncDriver::applyUpdatesInBatch(const std::vector<FileProviderItem>& items) {
    // Parents first, whatever order the items came in; an item whose path another record still
    // holds (two items swapping names) waits until the rest moved.
    std::map<ItemIdentifier, const FileProviderItem*> batch;
    for (const auto& item : items)
        if (!isContainerIdentifier(item.itemIdentifier) && item.itemIdentifier != item.parentItemIdentifier)
            batch[item.itemIdentifier] = &item;
    std::set<ItemIdentifier> visited;
    std::vector<const FileProviderItem*> blocked;
    std::function<void(const FileProviderItem&)> visit = [&](const FileProviderItem& item) {
        if (!visited.insert(item.itemIdentifier).second) return;
        auto parent = batch.find(item.parentItemIdentifier);
        if (parent != batch.end()) visit(*parent->second);
        if (applyAndMarkNewFolder(item) == Outcome::blocked) blocked.push_back(&item);
    };
    // No local pass runs in here: its records would join this open transaction, and a kill
    // before the commit would lose the records of what it had already sent. A page or a chunk of
    // a listing applies in moments; passes run between them and between downloads.
    for (const auto& [identifier, item] : batch) {
        // Cut short: the step is not recorded and runs again, blocked items with it.
        if (stopping()) return {};
        visit(*item);
    }
    std::vector<FileProviderItem> copies;
    for (const auto* item : blocked) copies.push_back(*item);
    return retryBlocked(std::move(copies));
}

std::vector<FileProviderItem> SyncDriver::retryBlocked(std::vector<FileProviderItem> blocked) {
    for (bool progress = true; progress && !blocked.empty() && !stopping();) {
        progress = false;
        std::vector<FileProviderItem> still;
        for (auto& item : blocked) {
            if (applyAndMarkNewFolder(item) == Outcome::blocked)
                still.push_back(std::move(item));
            else
                progress = true;
        }
        blocked = std::move(still);
    }
    return blocked;
}

void SyncDriver::deferBlocked(const std::vector<FileProviderItem>& blocked) {
    for (const auto& item : blocked)
        log("cannot place " + item.itemIdentifier + ": its path is held by another item");
    if (!blocked.empty()) {
        // A later complete listing places them once the other item has moved or gone. Its backoff
        // is its own: a listing that completes lifts that of failed runs, and one that ends with
        // the same item held would otherwise be followed by the next at once, for as long as it
        // stays held. Change runs go on meanwhile.
        std::lock_guard lock(shared_->mutex);
        shared_->relistDelay =
            std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->relistDelay * 2));
        shared_->relistAt = Clock::now() + shared_->relistDelay;
        shared_->notifyAll();
    }
}

bool SyncDriver::hasUnsentChanges(const HostItemRecord& record) const {
    if (record.dirtyFields.intersects(ItemFields::contents)) return true;
    if (record.isFolder || !record.path) return false;
    auto status = replica_->status(*record.path);
    if (!status) return false;
    if (!S_ISREG(status->st_mode)) return true;
    return !record.identity || FileIdentity::of(*status) != *record.identity;
}

std::optional<std::string> SyncDriver::placeGoneHere(const HostItemRecord& record) const {
    if (!record.path) return std::nullopt;
    try {
        const auto parent = ReplicaFolder::split(*record.path).first;
        if (!parent.empty()) {
            auto status = replica_->status(parent);
            if (!status || !S_ISDIR(status->st_mode)) return "its folder was moved or removed here";
        }
        if (record.identity && !replica_->status(*record.path)) return "it was moved or removed here";
    } catch (const foundation::Error&) {
        // Unreadable now: the download looks again when it places the file.
    }
    return std::nullopt;
}

int SyncDriver::retryDownloadLater(const ItemIdentifier& identifier, bool failed) {
    std::lock_guard lock(shared_->mutex);
    auto& retry = shared_->itemRetries[identifier];
    retry.delay = std::min(options_.backoffCap, std::max(options_.backoffBase, retry.delay * 2));
    retry.at = Clock::now() + retry.delay;
    if (failed) ++retry.failures;
    return retry.failures;
}

void SyncDriver::keepLocalFileBeside(const HostItemRecord& record) {
    // Only a file the record does not claim: what the user has at the path while the service's
    // version waits to be compared with it (an edit made over a version not brought down yet).
    if (record.isFolder || record.excluded || !record.path || record.identity) return;
    auto status = replica_->status(*record.path);
    if (!status || !S_ISREG(status->st_mode)) return;
    log("the service's version of " + *record.path +
        " cannot be downloaded; the local file goes up beside it");
    moveAside(*record.path);
}

void SyncDriver::moveAside(const std::string& path) {
    auto [parent, name] = ReplicaFolder::split(path);
    const std::string aside = ReplicaFolder::join(parent, replica_->conflictName(parent, name));
    replica_->rename(path, aside);
    log("kept both: the local " + path + " is now " + aside);
}

SyncDriver::Outcome SyncDriver::applyUpdate(const FileProviderItem& item) {
    // Read before the local side changed the item: applying it would undo that change here.
    if (changedHere_.count(item.itemIdentifier)) return defer(item.itemIdentifier);
    auto parent = state_->item(item.parentItemIdentifier);
    if (!parent) {
        log("skipped " + item.itemIdentifier + ": its folder " + item.parentItemIdentifier + " is not known");
        return Outcome::skipped;
    }
    auto existing = state_->item(item.itemIdentifier);
    HostItemRecord record = existing.value_or(HostItemRecord{});
    record.identifier = item.itemIdentifier;
    record.parent = parent->identifier;
    record.name = item.filename;
    record.isFolder = item.isFolder();
    if (item.itemVersion) record.version = *item.itemVersion;
    if (item.contentModificationDate && *item.contentModificationDate)
        record.contentModificationTimeNs = nanoseconds(**item.contentModificationDate);

    std::optional<std::string> reason;
    const auto unsafe = unsafeFileNameReason(item.filename);
    if (parent->excluded && parent->excludedReason == kKeptForItemsNotHeldHere && !unsafe &&
        bringBack(*parent))
        parent = state_->item(item.parentItemIdentifier);
    if (existing && existing->excluded && existing->excludedReason == kKeptForItemsNotHeldHere &&
        record.isFolder)
        reason = kKeptForItemsNotHeldHere;  // removed here: away until it holds what can be here
    else if (parent->excluded || !parent->path)
        reason = "The folder it is in is not synchronized.";
    else if (unsafe)
        reason = "The name cannot be used on this computer: " + *unsafe;
    if (reason) {
        record.excluded = true;
        record.excludedReason = *reason;
        record.path.reset();
        record.identity.reset();
        record.downloadedContentVersion.reset();
        if (existing && existing->path) {
            removeSubtree(*existing, record);
        } else {
            state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
        }
        if (!existing || !existing->excluded) log("excluded " + item.itemIdentifier + ": " + *reason);
        return Outcome::applied;
    }
    record.excluded = false;
    record.excludedReason.clear();
    const std::string path = ReplicaFolder::join(*parent->path, item.filename);
    // A local item whose creation failed holds its path only to list it as pending: the service's
    // item of that name takes its place, in the same transaction, and what the disk holds there
    // is the download's to adopt (equal contents, or this host's own creation whose answer was
    // lost) or to keep beside. Left to wait, it would never be placed, and the local file never
    // sent: its creation would keep meeting the service's item.
    std::optional<ItemIdentifier> yielding;
    if (auto holder = state_->itemAtPath(path); holder && holder->identifier != record.identifier) {
        if (!isTemplateIdentifier(holder->identifier) || !state_->children(holder->identifier).empty())
            return Outcome::blocked;
        yielding = holder->identifier;
    }
    // The folder it goes into is not on disk where the state has it: the user moved or removed it
    // and the local side has not sent that yet. Placing anything there would make the folder
    // again; the item waits until the local change is sent.
    auto folderOnDisk = [&] {
        if (parent->path->empty()) return true;
        auto status = replica_->status(*parent->path);
        return status && S_ISDIR(status->st_mode);
    };

    if (existing && existing->path && *existing->path != path) {
        // Renamed or moved on the service: the disk copy follows, its unsent changes with it.
        state_->commitBatch();
        auto status = replica_->status(*existing->path);
        const bool placed = existing->isFolder || existing->identity;
        if (placed && (!status || S_ISDIR(status->st_mode) != record.isFolder || !folderOnDisk())) {
            // Both sides changed the item's place: the disk's change (a move, a removal, another
            // kind of item at its path) is sent first, then the service's item is read again. Its
            // version is learnt now, though: the disk's change is judged against it (an edit or a
            // removal over a version this side never had is a conflict, not an overwrite).
            learnVersion(*existing, record);
            return defer(item.itemIdentifier);
        }
        if (replica_->status(path)) moveAside(path);
        if (status) {
            const auto before = FileIdentity::of(*status);
            const bool unchanged = !record.isFolder && record.identity && S_ISREG(status->st_mode) &&
                                   before == *record.identity;
            replica_->rename(*existing->path, path);
            // The rename changes the file's change time only. Anything else changed means the user
            // wrote to the file (or saved another in its place) as it moved: the record keeps what
            // it had, so the local side finds that edit and sends it.
            if (unchanged)
                if (auto moved = replica_->identity(path);
                    moved && moved->sameInode(before) && moved->size == before.size &&
                    moved->modificationTimeNs == before.modificationTimeNs)
                    record.identity = moved;
        }
        record.path = path;
        state_->write([&](HostStateDatabase::Transaction& t) {
            if (yielding) t.remove(*yielding);
            t.move(record.identifier, record.parent, record.name, path);
            t.put(record);
        });
        state_->commitBatch();
        undefer(record.identifier);
        return Outcome::applied;
    }
    if (!existing || !existing->path) {
        if (record.isFolder) {
            if (!folderOnDisk()) return defer(item.itemIdentifier);
            // A folder already there (made by a process killed before it recorded it) is adopted.
            auto status = replica_->status(path);
            if (status && !S_ISDIR(status->st_mode)) moveAside(path);
            replica_->makeDirectory(path);
            // Known by its inode from now on, so the local side tells its rename from a new folder.
            if (auto made = replica_->identity(path)) record.identity = made;
        }
        // A file is placed by its download, which also adopts or keeps a copy found there.
        record.path = path;
    }
    // A folder of the same place missing on disk was moved or removed by the user: the local side
    // sends that; it is never made again here.
    if (!existing || *existing != record)
        state_->write([&](HostStateDatabase::Transaction& t) {
            if (yielding) t.remove(*yielding);
            t.put(record);
        });
    undefer(record.identifier);
    return Outcome::applied;
}

bool SyncDriver::bringBack(const HostItemRecord& folder) {
    std::vector<HostItemRecord> chain{folder};
    for (;;) {
        auto above = state_->item(chain.back().parent);
        if (!above) return false;
        if (!above->excluded) {
            if (!above->path) return false;
            if (!above->path->empty()) {
                auto status = replica_->status(*above->path);
                if (!status || !S_ISDIR(status->st_mode)) return false;
            }
            break;
        }
        if (above->excludedReason != kKeptForItemsNotHeldHere) return false;
        chain.push_back(std::move(*above));
    }
    std::string at = *state_->item(chain.back().parent)->path;
    for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
        const std::string path = ReplicaFolder::join(at, folder->name);
        if (auto holder = state_->itemAtPath(path); holder && holder->identifier != folder->identifier)
            return false;
        auto status = replica_->status(path);
        if (status && !S_ISDIR(status->st_mode)) moveAside(path);
        replica_->makeDirectory(path);
        folder->excluded = false;
        folder->excludedReason.clear();
        folder->path = path;
        folder->identity = replica_->identity(path);
        state_->write([&](HostStateDatabase::Transaction& t) { t.put(*folder); });
        log("made " + path + " again: the service put in it what can be here");
        at = path;
    }
    return true;
}

void SyncDriver::learnVersion(HostItemRecord known, const HostItemRecord& reported) {
    if (known.version == reported.version &&
        known.contentModificationTimeNs == reported.contentModificationTimeNs)
        return;
    known.version = reported.version;
    known.contentModificationTimeNs = reported.contentModificationTimeNs;
    state_->write([&](HostStateDatabase::Transaction& t) { t.put(known); });
}

SyncDriver::Outcome SyncDriver::applyAndMarkNewFolder(const FileProviderItem& item) {
    if (!item.isFolder()) return applyUpdate(item);
    const auto before = state_->item(item.itemIdentifier);
    const auto outcome = applyUpdate(item);
    if ((outcome == Outcome::deferred || outcome == Outcome::blocked) && before &&
        before->parent != item.parentItemIdentifier)
        unappliedFolderMoves_.insert(item.itemIdentifier);
    else
        unappliedFolderMoves_.erase(item.itemIdentifier);
    if (applyingListing_ || outcome != Outcome::applied || (before && before->path)) return outcome;
    // Made now: marked in the batch that recorded it, before anything can commit the record alone.
    if (auto made = state_->item(item.itemIdentifier); made && made->isFolder && made->path)
        state_->write([&](HostStateDatabase::Transaction& t) { t.markUnlisted(made->identifier); });
    return outcome;
}

bool SyncDriver::listNewFolders() {
    // Each folder through its own enumerator, as a file browser would ask for it. The extension
    // takes that for the user's activity and polls the service every 30 s for the next five
    // minutes, which suits the case: a folder arrives when another device or the web is at work
    // on the account, and the rest of that work (the next folders of a copy, files added to the
    // new folder) then comes within seconds instead of at the next background sync. It costs a
    // change-feed read per 30 s, and stops by itself. A start or a relisting sets none of it off:
    // folders that a complete listing makes are never marked.
    std::set<ItemIdentifier> tried;
    for (;;) {
        std::vector<ItemIdentifier> folders;
        for (auto& folder : state_->unlistedFolders())
            if (!tried.count(folder)) folders.push_back(std::move(folder));
        if (folders.empty()) return true;
        for (const auto& folder : folders) {
            if (stopping()) return false;
            tried.insert(folder);
            if (!listNewFolder(folder)) return false;
        }
    }
}

bool SyncDriver::listNewFolder(const ItemIdentifier& folder) {
    auto listed = [&] {
        state_->write([&](HostStateDatabase::Transaction& t) { t.markListed(folder); });
        return true;
    };
    // Excluded since, or no folder any more: nothing of it goes on disk.
    if (auto record = state_->item(folder); !record || !record->isFolder || !record->path) return listed();
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(folder, Request::system());
    } catch (...) {
        log("cannot list the new folder " + folder + ": " +
            describe(foundation::Error::from(std::current_exception())));
        return true;
    }
    std::optional<Page> page = initialPageSortedByName();
    ErrorPtr error;
    while (page && !error) {
        auto observer = std::make_shared<PageObserver>(kFolderPageSize);
        enumerator->enumerateItems(observer, *page);
        auto answer = await(observer->answer);
        if (!answer) {
            enumerator->invalidate();
            return false;
        }
        error = answer->error;
        // Applied like a change run's items: the subfolders it holds are marked in turn.
        if (!error) applyUpdates(answer->items);
        page = answer->next;
    }
    enumerator->invalidate();
    // Gone on the service since: the change feed removes it.
    if (!error || isFileProvider(error, FileProviderErrorCode::noSuchItem)) return listed();
    log("listing the new folder " + folder + " failed, tried again at the next run: " + describe(error));
    if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->changesRequested = true;
        }
        pauseForAuthentication();
        return false;
    }
    if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
        pauseUnreachable();
        return false;
    }
    return true;
}

SyncDriver::Outcome SyncDriver::defer(const ItemIdentifier& identifier) {
    if (deferred_.insert(identifier).second) {
        log("waiting with the service's change of " + identifier + ": it changed here too");
        saveDeferred();
    }
    return Outcome::deferred;
}

void SyncDriver::undefer(const ItemIdentifier& identifier) {
    if (deferred_.erase(identifier)) saveDeferred();
}

void SyncDriver::saveDeferred() {
    HostStateDatabase::Bytes bytes;
    for (const auto& identifier : deferred_) {
        for (char c : identifier) bytes.push_back(static_cast<std::byte>(c));
        bytes.push_back(std::byte{'\n'});
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (bytes.empty())
            t.removeAnchor(kDeferredItemsKey);
        else
            t.setAnchor(kDeferredItemsKey, bytes);
    });
}

void SyncDriver::loadDeferred() {
    deferred_.clear();
    auto bytes = state_->anchor(kDeferredItemsKey);
    if (!bytes) return;
    std::string identifier;
    for (auto byte : *bytes) {
        if (byte == std::byte{'\n'}) {
            if (!identifier.empty()) deferred_.insert(std::exchange(identifier, {}));
        } else {
            identifier.push_back(static_cast<char>(byte));
        }
    }
}

bool SyncDriver::readDeferredAgain() {
    // Each is read as the service has it now: the local side may have sent its own change of it
    // meanwhile (then the service's item says so), or the disk may be as the state has it again.
    // What is read now is newer than anything the local side changed before.
    changedHere_.clear();
    const std::vector<ItemIdentifier> identifiers(deferred_.begin(), deferred_.end());
    for (const auto& identifier : identifiers) {
        if (stopping()) return false;
        // Also when the state dropped it meanwhile: the local side deleted its folder while the
        // service moved it out of there, and then it is the service's to bring (a lookup of one
        // deleted here answers that it is gone).
        auto answer = std::make_shared<Awaited<std::pair<std::optional<FileProviderItem>, ErrorPtr>>>();
        extension_->item(identifier, Request::system(),
                         [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                             answer->set({std::move(item), std::move(error)});
                         });
        auto result = await(*answer);
        if (!result) return false;
        if (result->first) {
            applyUpdates({*result->first});
            // Not placed (its folder is not known here): the next change run that names it does.
            // Changed here while the answer came (a local pass ran meanwhile, and may have taken
            // its record with its folder's deletion), it waits to be read once more instead.
            if (!state_->item(identifier) && !changedHere_.count(identifier)) undefer(identifier);
        } else if (isFileProvider(result->second, FileProviderErrorCode::noSuchItem)) {
            undefer(identifier);
            applyDeletion(identifier);
        } else {
            log("lookup of " + identifier + " failed, read again later: " + describe(result->second));
        }
    }
    return true;
}

void SyncDriver::applyDeletion(const ItemIdentifier& identifier) {
    if (isContainerIdentifier(identifier)) return;
    auto record = state_->item(identifier);
    if (!record) return;
    removeSubtree(*record, std::nullopt);
}

void SyncDriver::removeSubtree(const HostItemRecord& record,
                               const std::optional<HostItemRecord>& replacement) {
    // The removals on disk are recorded at once (a kill must not leave records of files already
    // gone, which would read as removed locally and be deleted on the service).
    state_->commitBatch();
    auto descendants = state_->descendants(record.identifier);  // deepest first
    descendants.push_back(record);
    for (const auto& item : descendants) {
        if (!item.path) continue;
        if (item.isFolder) {
            if (!replica_->removeEmptyDirectory(*item.path))
                log("kept the folder " + *item.path + ": it holds files not on the service");
        } else if (hasUnsentChanges(item)) {
            // Sent again as a new item by the local side, under a re-created folder if need be.
            log("kept " + *item.path + ": it has changes not yet sent");
        } else {
            replica_->removeFile(*item.path);
        }
    }
    state_->write([&](HostStateDatabase::Transaction& t) {
        for (const auto& item : descendants) t.remove(item.identifier);
        if (replacement) t.put(*replacement);
    });
    state_->commitBatch();
    for (const auto& item : descendants) unappliedFolderMoves_.erase(item.identifier);
}

void SyncDriver::recordPlaced(std::vector<HostItemRecord>& placed) {
    if (placed.empty()) return;
    // The files' contents and names reach the disk before any record naming them can: after a
    // power loss the state never names a file that did not survive (it would look like a local
    // edit or removal and be sent to the service). One flush for the whole batch; a kill before
    // the commit leaves placed files without records, which the next pass adopts by digest.
    replica_->synchronize();
    std::vector<HostItemRecord> recorded;
    try {
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& record : placed) t.put(record);
        });
        recorded = std::move(placed);
    } catch (const std::exception&) {
        // One record the state refuses must not cost the others theirs: each on its own, as if
        // not batched.
        for (const auto& record : placed) {
            try {
                state_->write([&](HostStateDatabase::Transaction& t) { t.put(record); });
                recorded.push_back(record);
            } catch (const std::exception& e) {
                log("download of " + record.identifier + " not recorded: " + e.what());
            }
        }
    }
    placed.clear();
    std::lock_guard lock(shared_->mutex);
    for (const auto& record : recorded) shared_->itemRetries.erase(record.identifier);
    shared_->statistics.downloads += static_cast<int>(recorded.size());
    shared_->notifyAll();
}

void SyncDriver::runDownloads() {
    // Identifiers only: after a listing of a large account every file is a candidate, and each
    // record is read when its turn comes (by then it may have changed or gone).
    const auto candidates = state_->identifiersNeedingDownload();
    const auto now = Clock::now();
    // Fetched in this pass: a retry due for anything else is dropped at its end.
    std::set<ItemIdentifier> issued;
    // Placed files waiting for their records: written in one transaction once the batch is big or
    // old enough, and always before the pass ends.
    std::vector<HostItemRecord> placed;
    Clock::time_point placedSince{};
    // A batch is recorded on a thread of its own: the flush of the disk and the transaction take
    // milliseconds, which the driver spends issuing fetches and placing files meanwhile. One batch
    // at a time, in order; every one is recorded before anything reads the records it writes (a
    // local pass, the end of this pass), and its failure surfaces there as if recorded here.
    std::future<void> recording;
    auto recorded = [&recording] {
        if (recording.valid()) recording.get();
    };
    auto recordInBackground = [this, &placed, &recording, &recorded] {
        if (placed.empty()) return;
        recorded();
        recording = std::async(std::launch::async,
                               [this, batch = std::exchange(placed, {})]() mutable { recordPlaced(batch); });
    };
    auto recordIfDue = [&] {
        if (placed.size() >= kPlacedBatchSize ||
            (!placed.empty() && Clock::now() - placedSince >= kPlacedBatchAge))
            recordInBackground();
    };
    // A local pass compares the disk with the state: a file placed but not yet recorded would look
    // like a local edit of the copy it replaced and be sent back. Its record goes first, so a pass
    // coming due while files are being placed waits for their batch to come of age: the watcher
    // reports every file placed, and recording each few for its own pass would flush the disk
    // hundreds of times a second. The pass is late by a fraction of its own quiet period at most.
    auto passHeldUntil = [&placed, &placedSince]() -> std::optional<Clock::time_point> {
        if (placed.empty()) return std::nullopt;
        return placedSince + kPlacedBatchAge;
    };
    auto yieldWithRecords = [this, &placed, &passHeldUntil, &recorded] {
        if (!localPassDue()) return;
        if (auto held = passHeldUntil(); held && Clock::now() < *held) return;
        recorded();
        recordPlaced(placed);
        yieldToLocalPass();
    };
    // Opened once for the pass: every answer's file is moved out of it.
    std::optional<ReplicaFolder::Handle> temporaryFolder;
    auto applyAnswers = [this, &placed, &placedSince, &temporaryFolder](std::unique_lock<std::mutex>& lock) {
        if (shared_->fetched.empty()) return;
        while (!shared_->fetched.empty()) {
            auto answer = std::move(shared_->fetched.front());
            shared_->fetched.pop_front();
            lock.unlock();
            // Kept apart from the answer, which gives its file away: a failure must not leave the
            // fetched file behind in the temporary folder.
            const auto fetchedFile = answer.file;
            const ItemIdentifier identifier = answer.issued.identifier;
            try {
                const bool wasEmpty = placed.empty();
                // The record read for the fetch stands while nothing was written since.
                const auto tag = answer.issued.contentTag();
                auto record = answer.generation == state_->generation()
                                  ? std::optional<HostItemRecord>(std::move(answer.issued))
                                  : state_->item(identifier);
                applyDownload(identifier, std::move(record), tag, std::move(answer.file),
                              std::move(answer.item), std::move(answer.error), temporaryFolder, placed);
                if (wasEmpty && !placed.empty()) placedSince = Clock::now();
            } catch (const std::exception& e) {
                log("download of " + identifier + " not applied: " + e.what());
                if (fetchedFile) {
                    std::error_code ignored;
                    std::filesystem::remove(*fetchedFile, ignored);
                }
            }
            lock.lock();
            shared_->inFlight.erase(identifier);
        }
        // Once for all the answers applied: a waiter for what they changed need not wake for each.
        shared_->notifyAll();
    };
    // Waits for an answer, running the local pass whenever it comes due meanwhile (unless
    // `whileStopping`, when only the answers are awaited).
    auto awaitAnswer = [this, &yieldWithRecords, &passHeldUntil](std::unique_lock<std::mutex>& lock,
                                                                 bool whileStopping) {
        const bool passes = options_.localPass && !inLocalPass_ && !whileStopping;
        for (;;) {
            if (!shared_->fetched.empty() || (!whileStopping && shared_->stopping)) return;
            const bool passPossible = passes && shared_->pauses.empty() && shared_->localAt;
            auto passAt = passPossible ? shared_->localAt : std::nullopt;
            if (auto held = passHeldUntil(); passAt && held) passAt = std::max(*passAt, *held);
            if (passAt && *passAt <= Clock::now()) {
                lock.unlock();
                yieldWithRecords();
                lock.lock();
                continue;
            }
            if (passAt)
                shared_->answered.wait_until(lock, *passAt);
            else
                shared_->answered.wait(lock);
        }
    };
    // The records of the next candidates are read together, and kept while the state is not
    // written meanwhile: one query for many files instead of one each.
    std::unordered_map<ItemIdentifier, HostItemRecord> ahead;
    std::size_t aheadEnd = 0;
    std::uint64_t aheadGeneration = 0;
    auto candidateRecord = [&](std::size_t index) -> std::optional<HostItemRecord> {
        if (index >= aheadEnd || aheadGeneration != state_->generation()) {
            aheadGeneration = state_->generation();
            aheadEnd = std::min(candidates.size(), index + kRecordsReadAhead);
            ahead.clear();
            const auto first = candidates.begin() + static_cast<std::ptrdiff_t>(index);
            for (auto& record :
                 state_->items({first, candidates.begin() + static_cast<std::ptrdiff_t>(aheadEnd)}))
                ahead.emplace(record.identifier, std::move(record));
        }
        auto entry = ahead.find(candidates[index]);
        if (entry == ahead.end()) return std::nullopt;
        return std::move(entry->second);
    };
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const auto& identifier = candidates[index];
        yieldWithRecords();
        {
            std::unique_lock lock(shared_->mutex);
            if (shared_->stopping || !shared_->pauses.empty()) break;
            if (shared_->inFlight.count(identifier)) continue;
            auto retry = shared_->itemRetries.find(identifier);
            if (retry != shared_->itemRetries.end() && retry->second.at > now) continue;
        }
        const auto found = candidateRecord(index);
        const auto readAt = aheadGeneration;
        if (!found || !found->needsDownload()) continue;
        const HostItemRecord& record = *found;
        // Changed since we wrote it: the local side sends it first. A file with no recorded
        // identity is compared with the download instead (adopted, or both kept).
        if (record.dirtyFields.intersects(ItemFields::contents)) continue;
        if (record.identity && hasUnsentChanges(record)) continue;
        // Its place on disk went (its folder, or the file placed before, moved or removed here)
        // and the local side has not sent that yet: fetched now, the contents would be thrown away
        // whole, and fetched again at every retry while the local change waits. Looked at again
        // after a while; the local side's answer asks for the download at once.
        if (auto gone = placeGoneHere(record)) {
            log("not placing " + *record.path + ": " + *gone);
            retryDownloadLater(record.identifier, false);
            continue;
        }
        std::unique_lock lock(shared_->mutex);
        while (shared_->inFlight.size() >= options_.maximumOutstandingFetches && !shared_->stopping) {
            applyAnswers(lock);
            if (shared_->inFlight.size() >= options_.maximumOutstandingFetches) awaitAnswer(lock, false);
        }
        if (shared_->stopping || !shared_->pauses.empty()) break;
        shared_->inFlight[record.identifier] = nullptr;
        issued.insert(record.identifier);
        lock.unlock();
        std::weak_ptr<Shared> weak = shared_;
        auto progress = extension_->fetchContents(
            record.identifier, record.version, Request::system(),
            [weak, issued = record, readAt](std::optional<std::filesystem::path> file,
                                            std::optional<FileProviderItem> item, ErrorPtr error) mutable {
                auto shared = weak.lock();
                if (!shared) {
                    if (file) {
                        std::error_code ignored;
                        std::filesystem::remove(*file, ignored);
                    }
                    return;
                }
                std::lock_guard lock(shared->mutex);
                // Answered once: the record is the answer's now.
                shared->fetched.push_back(
                    {std::move(issued), readAt, std::move(file), std::move(item), std::move(error)});
                shared->answered.notify_all();
            });
        lock.lock();
        if (auto entry = shared_->inFlight.find(record.identifier); entry != shared_->inFlight.end())
            entry->second = progress;
        if (shared_->stopping && progress) progress->cancel();
        // Written while the fetches just issued run, so the flush holds up no transfer.
        if (shared_->inFlight.size() >= options_.maximumOutstandingFetches) {
            lock.unlock();
            recordIfDue();
        }
    }
    // Every answer is awaited, also when stopping: the extension answers a cancelled fetch too,
    // and its file must not be left behind.
    std::unique_lock lock(shared_->mutex);
    while (!shared_->inFlight.empty()) {
        applyAnswers(lock);
        if (!shared_->inFlight.empty()) {
            lock.unlock();
            recordIfDue();
            lock.lock();
            awaitAnswer(lock, shared_->stopping);
        }
    }
    // A retry that came due for an item no longer needing its download (gone, or sent from here
    // meanwhile) has nothing left to retry; kept, it would ask for a download pass at every turn.
    std::erase_if(shared_->itemRetries,
                  [&](const auto& entry) { return entry.second.at <= now && !issued.count(entry.first); });
    lock.unlock();
    recorded();
    recordPlaced(placed);
}

void SyncDriver::applyDownload(const ItemIdentifier& identifier, std::optional<HostItemRecord> record,
                               const std::vector<std::byte>& tag, std::optional<std::filesystem::path> file,
                               std::optional<FileProviderItem> item, ErrorPtr error,
                               std::optional<ReplicaFolder::Handle>& temporaryFolder,
                               std::vector<HostItemRecord>& placed) {
    auto discard = [&file] {
        if (!file) return;
        std::error_code ignored;
        std::filesystem::remove(*file, ignored);
    };
    // What came must be what the service lists: a body cut short, padded or replaced on the way
    // is never placed nor recorded as synced; it is fetched again after a while.
    if (!error && file && item && item->documentSize && *item->documentSize) {
        struct stat downloaded {};
        if (::stat(file->c_str(), &downloaded) != 0 || downloaded.st_size != **item->documentSize)
            error = std::make_shared<foundation::Error>(
                foundation::kCocoaErrorDomain, 4101,
                "The downloaded file has " + std::to_string(downloaded.st_size) + " bytes, not the " +
                    std::to_string(**item->documentSize) + " the service lists");
    }
    if (error || !file) {
        discard();
        if (!error)
            error = std::make_shared<foundation::Error>(foundation::kCocoaErrorDomain, 4101, "No file");
        if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
            pauseForAuthentication();
            return;
        }
        if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
            pauseUnreachable();
            return;
        }
        if (isFileProvider(error, FileProviderErrorCode::noSuchItem)) {
            applyDeletion(identifier);
            return;
        }
        if (stopping() && error->is(foundation::kCocoaErrorDomain, kCocoaUserCancelled)) return;
        log("download of " + identifier + " failed: " + describe(error));
        // A version that never comes (a digest that never matches) must not hold the user's work
        // back for good: past a few attempts, the local file takes a conflict name and goes up as
        // a new item. The download goes on being tried, into the path left free.
        if (retryDownloadLater(identifier, true) >= kFailedDownloadsBeforeKeepingBoth && record)
            keepLocalFileBeside(*record);
        if (record && record->lastError != error->description()) {
            record->lastError = error->description().empty() ? describe(error) : error->description();
            state_->write([&](HostStateDatabase::Transaction& t) { t.put(*record); });
        }
        return;
    }
    if (record && record->contentTag() != tag) {
        // The record changed while the contents came (the local pass sent a newer version, or the
        // service reported one): what came is not what the record now names.
        discard();
        if (record->needsDownload()) {
            std::lock_guard lock(shared_->mutex);
            shared_->downloadsRequested = true;
        }
        return;
    }
    // The file is the host's now. It must be one the extension wrote into our temporary folder:
    // anything else is refused, never moved.
    const auto temporary = std::filesystem::path(options_.temporaryFolder).lexically_normal();
    const auto name = file->filename().string();
    if (file->lexically_normal().parent_path() != temporary || unsafeFileNameReason(name)) {
        log("refused a download of " + identifier + " outside the temporary folder");
        return;
    }
    if (!record || !record->path || record->excluded || record->isFolder) {
        discard();
        return;
    }
    if (item) {
        if (item->itemVersion) record->version = *item->itemVersion;
        if (item->contentModificationDate && *item->contentModificationDate)
            record->contentModificationTimeNs = nanoseconds(**item->contentModificationDate);
    }
    if (!temporaryFolder) {
        ReplicaFolder::Handle opened(
            ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!opened)
            throw foundation::Error(foundation::kPosixErrorDomain, errno, "Cannot open the temporary folder");
        temporaryFolder = std::move(opened);
    }
    const int source = temporaryFolder->get();

    const std::string& path = *record->path;
    auto [parent, leaf] = ReplicaFolder::split(path);
    // The folder is opened once for the look at what is there and for the move into place.
    std::optional<ReplicaFolder::Handle> opened;
    try {
        opened = replica_->openDirectory(parent);
    } catch (const foundation::Error& e) {
        if (!e.is(foundation::kPosixErrorDomain, ENOENT) && !e.is(foundation::kPosixErrorDomain, ENOTDIR))
            throw;
        // The folder was renamed or removed here and the local side has not sent that yet: once
        // it has, the state has the file's new place (or none), and the download is tried again.
        discard();
        log("not placing " + path + ": its folder was moved or removed here");
        retryDownloadLater(identifier, false);
        return;
    }
    const auto& directory = *opened;
    auto status = ReplicaFolder::statusIn(directory.get(), leaf);
    if (!status && record->identity) {
        // Placed here before and gone since: the user moved or removed it, which the local side
        // sends first. Placed now, it would stand beside the moved file as a second copy; the
        // local side's answer decides (a move takes this version along or keeps both, a removal
        // brings it back).
        discard();
        log("not placing " + path + ": it was moved or removed here");
        // Fetched again only after a while, should the local side have nothing to send.
        retryDownloadLater(identifier, false);
        return;
    }
    bool replace = false;
    if (status) {
        if (S_ISREG(status->st_mode) && record->identity && FileIdentity::of(*status) == *record->identity) {
            replace = true;  // our own unchanged copy
        } else if (S_ISREG(status->st_mode) && record->identity) {
            discard();  // changed locally since we wrote it: the local side sends it first
            log("not overwriting " + path + ": it has changes not yet sent");
            return;
        } else if (S_ISREG(status->st_mode)) {
            // No record of writing it: left by a kill between placing a download and recording it,
            // or made by the user. Equal contents are adopted; different ones are kept both, unless
            // the file is one this host sent as new and was killed before recording the answer,
            // edited since: the service's item holds it as it was sent, and is its base.
            const auto journaled = state_->creationUnderWay(path);
            struct statx local {};
            const FileIdentity found = statusWithBirth(directory.get(), leaf.c_str(), local)
                                           ? FileIdentity::of(local)
                                           : FileIdentity::of(*status);
            std::optional<std::string> downloadedDigest;
            auto digestOfDownload = [&]() -> const std::string& {
                if (!downloadedDigest) downloadedDigest = ReplicaFolder::digest(source, name);
                return *downloadedDigest;
            };
            struct stat downloaded {};
            std::optional<FileIdentity> adopted;
            if (::fstatat(source, name.c_str(), &downloaded, AT_SYMLINK_NOFOLLOW) == 0 &&
                downloaded.st_size == status->st_size &&
                digestOfDownload() == ReplicaFolder::digest(directory.get(), leaf)) {
                adopted = found;
                log("adopted " + path);
            } else if (journaled && digestOfDownload() == journaled->digest) {
                // The service's item holds what this host sent from this path: it is that creation,
                // whatever became of the file since (edited in place, or saved over by an editor
                // under a new inode). Recorded as it was sent, the local pass finds the change and
                // sends it as an edit of this item.
                adopted = journaled->identity;
                log("adopted " + path + " as the item this host created; its changes since go up");
            }
            if (adopted) {
                discard();
                record->identity = adopted;
                record->downloadedContentVersion = record->contentTag();
                record->lastError.clear();
                if (!journaled) {
                    placed.push_back(std::move(*record));
                    return;
                }
                // Nothing was placed, so nothing waits for the disk: recorded at once, with the
                // journal's row.
                state_->write([&](HostStateDatabase::Transaction& t) {
                    t.put(*record);
                    t.endCreation(path);
                });
                if (options_.compareAgain && !(*record->identity == found)) options_.compareAgain(path);
                std::lock_guard lock(shared_->mutex);
                shared_->itemRetries.erase(identifier);
                shared_->notifyAll();
                return;
            }
            if (journaled) state_->write([&](HostStateDatabase::Transaction& t) { t.endCreation(path); });
            moveAside(path);
        } else {
            moveAside(path);
        }
    }
    auto expectation = options_.expectWrite ? options_.expectWrite(path) : FolderWatcher::Expectation();
    record->identity = ReplicaFolder::placeFileIn(source, name, directory.get(), leaf,
                                                  record->contentModificationTimeNs, replace);
    expectation.complete(*record->identity);
    record->downloadedContentVersion = record->contentTag();
    record->lastError.clear();
    placed.push_back(std::move(*record));
}

}  // namespace platform::fileprovider
