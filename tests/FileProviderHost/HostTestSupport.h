#pragma once
// Small helpers for the host's disk-side tests: writing files in a real folder and collecting the
// folder watcher's events for a test to wait on.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileProvider/Host/FileIdentity.h"
#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/WatchEvent.h"

namespace tessel::testing {

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void appendFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << contents;
}

// The process's umask, read without changing it.
inline mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    throw std::runtime_error("no Umask line in /proc/self/status");
}

inline platform::fileprovider::FileIdentity identityOf(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
    return platform::fileprovider::FileIdentity::of(status);
}

// Collects what a FolderWatcher delivers; tests wait for the events they expect (never sleep).
class WatchEventLog {
public:
    platform::fileprovider::FolderWatcher::Handler handler() {
        return [this](std::vector<platform::fileprovider::WatchEvent> batch) {
            std::lock_guard lock(mutex_);
            events_.insert(events_.end(), batch.begin(), batch.end());
            changed_.notify_all();
        };
    }

    using Predicate = std::function<bool(const std::vector<platform::fileprovider::WatchEvent>&)>;

    // Whether `predicate` came to hold over every event so far within a generous bound.
    bool waitFor(const Predicate& predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return predicate(events_); });
    }

    bool waitForEvent(const platform::fileprovider::WatchEvent& expected) {
        return waitFor([&](const auto& events) {
            return std::find(events.begin(), events.end(), expected) != events.end();
        });
    }

    std::vector<platform::fileprovider::WatchEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<platform::fileprovider::WatchEvent> events_;
};

inline std::vector<platform::fileprovider::WatchEvent> eventsAbout(
    const std::vector<platform::fileprovider::WatchEvent>& events, const std::string& path) {
    std::vector<platform::fileprovider::WatchEvent> about;
    for (const auto& event : events) {
        if (event.path == path || event.previousPath == path) about.push_back(event);
    }
    return about;
}

}  // namespace tessel::testing

namespace platform::fileprovider {
// Readable failures: "moved a -> b (folder)".
inline void PrintTo(const WatchEvent& event, std::ostream* out) {
    static const char* const names[] = {"created", "written", "attributesChanged",
                                        "moved",   "deleted", "rescanNeeded"};
    *out << names[static_cast<int>(event.kind)] << ' ';
    if (!event.previousPath.empty()) *out << event.previousPath << " -> ";
    *out << event.path << (event.isFolder ? " (folder)" : "");
}
}  // namespace platform::fileprovider
