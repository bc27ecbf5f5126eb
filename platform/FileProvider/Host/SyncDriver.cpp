// The sync driver's life: construction, start and stop, the worker's loop that picks the next
// step, the local pass run between the steps of a remote one, and waiting on the driver. The
// steps themselves are in SyncDriverRuns.cpp (reading the service), SyncDriverApply.cpp
// (applying its items to the state and the disk), SyncDriverDownload.cpp (downloads) and
// SyncDriverSchedule.cpp (requests, pauses, backoff).

#include "FileProvider/Host/SyncDriver.h"

#include <iostream>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/SyncDriverSupport.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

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
           !shared_->setAsideAt && !shared_->downloadsRetryAt && shared_->inFlight.empty() &&
           shared_->fetched.empty();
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
        if (shared_->downloadsRetryAt) {
            if (*shared_->downloadsRetryAt <= now) {
                shared_->downloadsRetryAt.reset();
                shared_->downloadsRequested = true;
            } else if (!wake || *shared_->downloadsRetryAt < *wake) {
                wake = shared_->downloadsRetryAt;
            }
        }
        const bool asideDue = shared_->setAsideAt && *shared_->setAsideAt <= now;
        if (shared_->setAsideAt && !asideDue && (!wake || *shared_->setAsideAt < *wake))
            wake = shared_->setAsideAt;
        for (const auto& [identifier, retry] : shared_->itemRetries) {
            if (retry.at <= now)
                shared_->downloadsRequested = true;
            else if (!wake || retry.at < *wake)
                wake = retry.at;
        }
        const bool paused = !shared_->pauses.empty();
        const bool runDue = shared_->runDue(now);
        const bool requested =
            runDue || shared_->downloadsRequested || localDue || asideDue || !shared_->steps.empty();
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
        const bool downloads = full || changes || asideDue || shared_->downloadsRequested;
        shared_->downloadsRequested = false;
        auto steps = std::exchange(shared_->steps, {});
        lock.unlock();
        try {
            for (auto& step : steps)
                if (!stopping()) step();
            if (asideDue && !stopping()) retrySetAside();
            if (full)
                runFullListing();
            else if (changes)
                runChanges();
            // Before the downloads, which may take long: the rows follow what the step applied.
            if (std::exchange(pendingApplied_, false) && options_.pendingItemsApplied)
                options_.pendingItemsApplied();
            if (downloads) runDownloads();
            // Due now, or come due while the remote step ran without reaching a point to run it.
            if (localPassDue() && !stopping()) runLocalPass();
            std::lock_guard guard(shared_->mutex);
            shared_->stepDelay = Milliseconds(0);
        } catch (const std::exception& e) {
            // A failure of the disk or the state: the step is not recorded; try again later.
            log(std::string("step failed: ") + e.what());
            if (full || changes) runFailed(foundation::Error::from(std::current_exception()));
            lock.lock();
            std::optional<Clock::time_point> again;
            if (full || changes) {
                shared_->runDelay =
                    std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->runDelay * 2));
                shared_->retryAt = Clock::now() + shared_->runDelay;
                if (full) shared_->fullRequested = true;
                if (downloads) shared_->downloadsRequested = true;
                again = shared_->retryAt;
            } else {
                // The downloads or a queued step: a change run would not cure what failed them, and
                // its completion would reset a shared backoff into a loop of a few seconds.
                shared_->stepDelay =
                    std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->stepDelay * 2));
                again = Clock::now() + shared_->stepDelay;
                if (downloads) shared_->downloadsRetryAt = again;
            }
            if (localDue && options_.localPass && !shared_->localAt) shared_->passBy(*again);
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
    changedFromHere_ = false;
    std::optional<Clock::time_point> next;
    std::optional<std::string> failure;
    try {
        next = options_.localPass();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    inLocalPass_ = false;
    std::unique_lock lock(shared_->mutex);
    if (failure) {
        // Whatever made it fail (a disk that refuses, the state) lasts until it is cured: the pass
        // is tried again after a backoff of its own, doubling, which a completed change run
        // neither resets nor cuts short. Nothing else is asked for it: a change run would change
        // nothing of that cause.
        shared_->passDelay =
            std::min(options_.backoffCap, std::max(options_.backoffBase, shared_->passDelay * 2));
        shared_->passHeldUntil = Clock::now() + shared_->passDelay;
        shared_->localAt = shared_->passHeldUntil;
        const auto delay = shared_->passDelay;
        shared_->notifyAll();
        lock.unlock();
        log("local pass failed, tried again in " + std::to_string(delay.count()) + " ms: " + *failure);
        return;
    }
    ++shared_->statistics.localPasses;
    shared_->passDelay = Milliseconds(0);
    shared_->passHeldUntil.reset();
    // What the pass sent may settle the service changes that wait for it; a pass that sent nothing
    // settled none, and a change run for it would only read them again, unchanged.
    if (!deferred_.empty() && std::exchange(changedFromHere_, false)) shared_->changesRequested = true;
    if (next) shared_->passBy(*next);
    shared_->notifyAll();
}

bool SyncDriver::localPassDue() const {
    if (!options_.localPass || inLocalPass_) return false;
    std::lock_guard lock(shared_->mutex);
    return !shared_->stopping && shared_->pauses.empty() && shared_->localAt &&
           *shared_->localAt <= Clock::now();
}

void SyncDriver::yieldToLocalPass() {
    // A pass that fails backs off by itself, and the remote step goes on.
    if (localPassDue()) runLocalPass();
}

}  // namespace platform::fileprovider
