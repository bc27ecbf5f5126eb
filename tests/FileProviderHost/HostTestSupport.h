#pragma once
// Small helpers for the host's disk-side tests: writing files in a real folder (also deeper than
// PATH_MAX) and collecting the folder watcher's events for a test to wait on.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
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

// Removes `name` of the folder `parentFd` with everything in it, through folder handles only (a
// tree deeper than PATH_MAX cannot be removed by paths).
inline void removeTreeAt(int parentFd, const std::string& name) {
    const int folderFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        ::unlinkat(parentFd, name.c_str(), 0);
        return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* folder = ::fdopendir(::dup(folderFd))) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string entryName = entry->d_name;
            if (entryName != "." && entryName != "..")
                entries.emplace_back(entryName, entry->d_type == DT_DIR);
        }
        ::closedir(folder);
    }
    for (const auto& [entryName, isFolder] : entries) {
        if (isFolder)
            removeTreeAt(folderFd, entryName);
        else
            ::unlinkat(folderFd, entryName.c_str(), 0);
    }
    ::close(folderFd);
    ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
}

// A chain of folders made below `parent` from each folder's handle (mkdirat), whose path is
// longer than PATH_MAX: nothing reaches its end by path. Removed with the object.
class DeepFolders {
public:
    DeepFolders(const std::filesystem::path& parent, const std::string& first)
        : parent_(parent), first_(first) {
        int current = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const std::string level(200, 'd');
        for (std::size_t i = 0; relativePath_.size() <= PATH_MAX; ++i) {
            const std::string name = i == 0 ? first : level + std::to_string(i);
            if (::mkdirat(current, name.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + name);
            const int next = ::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(current);
            current = next;
            relativePath_ += (i == 0 ? "" : "/") + name;
        }
        deepest_ = current;
    }
    ~DeepFolders() {
        ::close(deepest_);
        const int parentFd = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        removeTreeAt(parentFd, first_);
        ::close(parentFd);
    }
    DeepFolders(const DeepFolders&) = delete;
    DeepFolders& operator=(const DeepFolders&) = delete;

    // From `parent` to the deepest folder.
    const std::string& relativePath() const { return relativePath_; }
    // The deepest folder, open.
    int deepest() const { return deepest_; }
    // Writes the file `name` in the deepest folder.
    void write(const std::string& name, const std::string& contents) const {
        const int fd = ::openat(deepest_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
            throw std::runtime_error("cannot write " + name);
        ::close(fd);
    }

private:
    std::filesystem::path parent_;
    std::string first_;
    std::string relativePath_;
    int deepest_ = -1;
};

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
