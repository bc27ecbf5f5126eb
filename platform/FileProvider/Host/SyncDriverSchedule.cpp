// What the sync driver is asked to do and when: the requests of its callers, the pauses for
// errors whose cause lies outside (authentication, the network), the backoff of failed runs, and
// the numbering of runs that local passes wait on.

#include <algorithm>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/Host/SyncDriverSupport.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace {

// Failed listings and change runs, with none completed between them, before the host says that
// they keep failing: a single failure is retried after a short backoff, unseen.
constexpr int kFailedRunsReported = 2;

}  // namespace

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
    shared_->passBy(at);
    // Also when a pass is due sooner: the caller noted a change of its own, which waiters look at.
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
    if (options_.localPass) shared_->passBy(Clock::now());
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
        if (options_.localPass) shared_->passBy(Clock::now());
    } else {
        // A run under way that began before `run` may have read the service before what the pass
        // waits for was found; one that began since will do (a failed one is tried again).
        if (shared_->runs.started < run) shared_->changesRequested = true;
        if (!shared_->passAfterRun || run < shared_->passAfterRun) shared_->passAfterRun = run;
    }
    shared_->notifyAll();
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
            if (options_.localPass) shared_->passBy(Clock::now());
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

}  // namespace platform::fileprovider
