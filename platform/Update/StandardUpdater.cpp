/*
 * Runs update checks, either on a timer or at the user's request. Both go through check, which
 * asks the delegate, fetches the feed and returns to the main queue, where finishCheck parses the
 * answer and talks to the user driver. The userInitiated flag travels along the whole path and
 * decides whether a failure or an empty result is shown. Callbacks hold the updater weakly, so a
 * pending timer or fetch does not keep it alive.
 */
#include "Update/StandardUpdater.h"

#include <algorithm>
#include <cctype>

namespace platform::update {

namespace {
bool isHttpsURL(const std::string& url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return url[scheme.size()] != '/';  // a host must follow
}
}  // namespace

// The constructor is private, which rules out make_shared; shared ownership is required because
// the callbacks use weak_from_this.
std::shared_ptr<StandardUpdater> StandardUpdater::make(UpdaterDelegate& delegate, Environment environment) {
    return std::shared_ptr<StandardUpdater>(new StandardUpdater(delegate, std::move(environment)));
}

StandardUpdater::StandardUpdater(UpdaterDelegate& delegate, Environment environment)
    : delegate_(delegate), env_(std::move(environment)) {
    // A development build may carry a version the feed cannot compare with; it then takes every
    // published release as newer rather than none.
    current_ = ReleaseVersion::parse(env_.currentVersion).value_or(*ReleaseVersion::parse("0"));
}

void StandardUpdater::startUpdater() {
    if (!isHttpsURL(delegate_.feedURLString()))
        throw UpdaterError(UpdaterError::Case::feedNotSecure,
                           "The update feed address must be an https address: " + delegate_.feedURLString());
    // The address is checked before this point, so a first start that throws leaves the updater
    // stopped and can be tried again.
    if (started_) return;
    started_ = true;
    if (automaticallyChecksForUpdates()) scheduleBackgroundCheck();
}

bool StandardUpdater::automaticallyChecksForUpdates() const {
    return env_.settings->automaticallyChecksForUpdates().value_or(env_.automaticChecksByDefault);
}

void StandardUpdater::setAutomaticallyChecksForUpdates(bool value) {
    env_.settings->setAutomaticallyChecksForUpdates(value);
    // Before the start the choice is just stored; startUpdater reads it later.
    if (!started_) return;
    if (value)
        scheduleBackgroundCheck();
    else
        env_.timer->cancel();
}

// Works on a stopped updater too, and leaves the stored check time alone, so it does not postpone
// the background check.
void StandardUpdater::checkForUpdates() {
    check(true);
}

void StandardUpdater::scheduleBackgroundCheck() {
    // The day counts from the last background check, across restarts, so a user who starts
    // the application several times a day does not check several times.
    const auto now = env_.now();
    auto due = now;
    // With a last check 5 hours ago the delay is 19 hours; with one 30 hours ago it would be minus
    // 6 and becomes 0. No stored time, or one in the future after the clock was set back, means
    // due at once.
    if (auto last = env_.settings->lastCheckTime(); last && *last <= now) due = *last + kCheckInterval;
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(due - now, now - now));
    std::weak_ptr<StandardUpdater> weak = weak_from_this();
    env_.timer->schedule(delay, [weak] {
        if (auto self = weak.lock()) self->runBackgroundCheck();
    });
}

void StandardUpdater::runBackgroundCheck() {
    if (!automaticallyChecksForUpdates()) return;
    // Recorded before the check, so a failed or refused one also waits a day. Without it, the
    // scheduling below would still see the old time and fire again at once.
    env_.settings->setLastCheckTime(env_.now());
    check(false);
    scheduleBackgroundCheck();
}

void StandardUpdater::check(bool userInitiated) {
    if (auto refused = delegate_.mayPerformUpdateCheck()) {
        report(userInitiated, *refused);
        return;
    }
    // Read and checked anew, since the delegate may answer differently than at the start.
    const std::string url = delegate_.feedURLString();
    if (!isHttpsURL(url)) {
        report(userInitiated, UpdaterError(UpdaterError::Case::feedNotSecure,
                                           "The update feed address must be an https address: " + url));
        return;
    }
    std::weak_ptr<StandardUpdater> weak = weak_from_this();
    // Copied because the completion may run on any thread; the weak pointer is locked only once
    // the work is on the main queue.
    auto mainQueue = env_.mainQueue;
    env_.fetcher->fetch(url, [weak, mainQueue, userInitiated](FeedFetcher::Result result) {
        mainQueue([weak, userInitiated, result = std::move(result)] {
            if (auto self = weak.lock()) self->finishCheck(userInitiated, result);
        });
    });
}

void StandardUpdater::finishCheck(bool userInitiated, const FeedFetcher::Result& result) {
    if (result.error) {
        report(userInitiated, *result.error);
        return;
    }
    Appcast appcast;
    try {
        appcast = parseAppcast(result.body);
    } catch (const foundation::Error& error) {
        report(userInitiated, error);
        return;
    }
    if (appcast.skippedItems > 0)
        env_.log("The update feed has " + std::to_string(appcast.skippedItems) + " unreadable release(s)");
    auto update = newestUpdate(appcast, current_, delegate_.allowedChannels());
    if (!update) {
        if (userInitiated) env_.userDriver->showNoUpdateFound(current_);
        return;
    }
    // The page is opened only after the user accepts. A failure to open it is shown even for a
    // background check, because the user has just pressed the button.
    if (env_.userDriver->offerUpdate(current_, *update) && !env_.userDriver->openDownloadPage(update->link)) {
        // The feed named a page that is not a web address: say so rather than do nothing.
        report(true, UpdaterError(UpdaterError::Case::malformedFeed,
                                  "The download page of version " + update->version.text() +
                                      " is not a web address: " + update->link));
    }
}

// Logs in both cases; the dialog is for checks the user asked for.
void StandardUpdater::report(bool userInitiated, const foundation::Error& error) {
    env_.log("Update check failed: " + error.description());
    if (userInitiated) env_.userDriver->showUpdaterError(error);
}

}  // namespace platform::update
