#pragma once
// The updater: checks the feed once a day in the background while automatic checks are on, and
// whenever the user asks. A newer release is offered to the user, who may open its download
// page; a background check that finds nothing or fails says nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Update/Appcast.h"
#include "Update/Updater.h"

namespace platform::update {

// Where the automatic-check flag and the time of the last background check are kept.
class UpdaterSettings {
public:
    virtual ~UpdaterSettings() = default;
    virtual std::optional<bool> automaticallyChecksForUpdates() const = 0;
    virtual void setAutomaticallyChecksForUpdates(bool value) = 0;
    virtual std::optional<std::chrono::system_clock::time_point> lastCheckTime() const = 0;
    virtual void setLastCheckTime(std::chrono::system_clock::time_point time) = 0;
};

// Reads the feed's text.
class FeedFetcher {
public:
    struct Result {
        std::string body;
        std::shared_ptr<const foundation::Error> error;  // null on success
    };
    virtual ~FeedFetcher() = default;
    // `completion` runs exactly once, on any thread.
    virtual void fetch(const std::string& url, std::function<void(Result)> completion) = 0;
};

// What the user sees of a check.
class UserDriver {
public:
    virtual ~UserDriver() = default;
    // A newer release exists; true when the user wants its download page.
    virtual bool offerUpdate(const ReleaseVersion& current, const AppcastItem& update) = 0;
    virtual void showNoUpdateFound(const ReleaseVersion& current) = 0;
    virtual void showUpdaterError(const foundation::Error& error) = 0;
    // Opens a download page; false when the address is not one to open.
    virtual bool openDownloadPage(const std::string& url) = 0;
};

// Runs one piece of work after a delay, on the main thread; a new schedule replaces the last.
class CheckTimer {
public:
    virtual ~CheckTimer() = default;
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual void cancel() = 0;
};

class StandardUpdater final : public Updater, public std::enable_shared_from_this<StandardUpdater> {
public:
    static constexpr std::chrono::hours kCheckInterval{24};

    struct Environment {
        std::string currentVersion;  // the application's version, dotted numbers
        bool automaticChecksByDefault = true;
        std::shared_ptr<UpdaterSettings> settings;
        std::shared_ptr<FeedFetcher> fetcher;
        std::shared_ptr<UserDriver> userDriver;
        std::shared_ptr<CheckTimer> timer;
        // Runs work on the main thread, where the updater lives.
        std::function<void(std::function<void()>)> mainQueue;
        std::function<std::chrono::system_clock::time_point()> now = [] {
            return std::chrono::system_clock::now();
        };
        // Where background failures go, since the user is not told of them.
        std::function<void(const std::string&)> log = [](const std::string&) {};
    };

    // Created stopped; `delegate` must outlive the updater.
    static std::shared_ptr<StandardUpdater> make(UpdaterDelegate& delegate, Environment environment);

    void startUpdater() override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool value) override;
    void checkForUpdates() override;

    bool isStarted() const { return started_; }

private:
    StandardUpdater(UpdaterDelegate& delegate, Environment environment);
    void scheduleBackgroundCheck();
    void runBackgroundCheck();
    void check(bool userInitiated);
    void finishCheck(bool userInitiated, const FeedFetcher::Result& result);
    void report(bool userInitiated, const foundation::Error& error);

    UpdaterDelegate& delegate_;
    Environment env_;
    ReleaseVersion current_;
    bool started_ = false;
};

}  // namespace platform::update
