/*
 * Stands in for everything the updater reaches outside itself. Tests set plain public fields to
 * choose what the updater is told, and read others to see what it did. Calls are answered on the
 * caller's thread and nothing is locked, so these classes belong to single-threaded tests. The
 * recording lists only grow, so a test that reuses an object has to clear or replace it between
 * cases.
 */
#pragma once
// Hand-driven parts of the updater: a feed served from memory, settings in memory, a timer the
// test fires, a main queue the test drains, and a user who answers as told.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Update/StandardUpdater.h"

namespace platform::update::testing {

class MemorySettings final : public UpdaterSettings {
public:
    std::optional<bool> automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool value) override { automatic = value; }
    std::optional<std::chrono::system_clock::time_point> lastCheckTime() const override { return lastCheck; }
    void setLastCheckTime(std::chrono::system_clock::time_point time) override { lastCheck = time; }

    // Empty until a choice is made, which is different from a stored false.
    std::optional<bool> automatic;
    std::optional<std::chrono::system_clock::time_point> lastCheck;
};

class MemoryFetcher final : public FeedFetcher {
public:
    // The completion runs before fetch() returns, so the caller must be ready for its answer by
    // then. The result is not used up: further fetches get the same one until the test changes it.
    void fetch(const std::string& url, std::function<void(Result)> completion) override {
        urls.push_back(url);
        completion(next);
    }
    Result next;
    std::vector<std::string> urls;
};

class RecordingDriver final : public UserDriver {
public:
    bool offerUpdate(const ReleaseVersion&, const AppcastItem& update) override {
        offered.push_back(update.version.text());
        return acceptOffer;
    }
    void showNoUpdateFound(const ReleaseVersion&) override { ++noUpdate; }
    void showUpdaterError(const foundation::Error& error) override { errors.push_back(error.description()); }
    bool openDownloadPage(const std::string& url) override {
        pages.push_back(url);
        // rfind with position 0 matches only at the start, so this is a prefix test. The address
        // has been recorded by now, so refused pages are listed too.
        return url.rfind("https://", 0) == 0;
    }

    bool acceptOffer = true;
    std::vector<std::string> offered;
    int noUpdate = 0;
    std::vector<std::string> errors;
    std::vector<std::string> pages;
};

class ManualTimer final : public CheckTimer {
public:
    // There is a single slot: scheduling again replaces the waiting work, while delays keeps the
    // whole history.
    void schedule(std::chrono::milliseconds delay, std::function<void()> work) override {
        delays.push_back(delay);
        pending = std::move(work);
    }
    void cancel() override {
        pending = nullptr;
        // Counts every call, even when nothing was waiting.
        ++cancels;
    }
    // Runs the scheduled work as if its time had come.
    void fire() {
        // The slot is emptied before the work runs, because the work may schedule its successor;
        // clearing it afterwards would wipe that out. A moved-from std::function has no specified
        // content, hence the explicit reset.
        auto work = std::move(pending);
        pending = nullptr;
        if (work) work();
    }

    std::vector<std::chrono::milliseconds> delays;
    std::function<void()> pending;
    int cancels = 0;
};

class Delegate final : public UpdaterDelegate {
public:
    std::string feedURLString() const override { return feed; }
    std::set<std::string> allowedChannels() const override { return channels; }
    std::shared_ptr<const foundation::Error> mayPerformUpdateCheck() const override { return nullptr; }

    std::string feed = "https://updates.example/home/rest/client/updater/appcast.xml";
    std::set<std::string> channels;
};

inline std::string feedOf(const std::vector<std::pair<std::string, std::string>>& versionsAndChannels) {
    std::string xml =
        R"(<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel><title>Lumora</title>)";
    for (const auto& [version, channel] : versionsAndChannels) {
        xml += "<item><title>Lumora " + version + "</title><version>" + version +
               "</version><link>https://lumora.example/download/" + version + "</link>";
        // An empty channel leaves the element out altogether.
        if (!channel.empty()) xml += "<channel>" + channel + "</channel>";
        xml += "</item>";
    }
    return xml + "</channel></rss>";
}

}  // namespace platform::update::testing
