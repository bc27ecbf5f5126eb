#pragma once
// Asks the extension for the contents of a folder the user opened in the replica, as the file
// browser of a platform with File Provider support would: the extension counts such requests as
// the user's activity and keeps its short polling of the service alive meanwhile, so changes on
// the service keep arriving within seconds while the user works in the folder. A folder is asked
// for at most once per interval (30 s), whatever the number of openings; the first page of the
// answer is applied like the items of a change run (on the sync driver's worker), but only for
// items the host does not know yet, and only while the folder is still on disk.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FileProvider/Host/HostStateDatabase.h"
#include "FileProvider/Host/ReplicaFolder.h"
#include "FileProvider/ReplicatedExtension.h"

namespace platform::fileprovider {

class SyncDriver;

// Whether a folder's opening leads to a request: the first one does, then none until `interval`
// has passed since the last request for that folder.
class FolderRequestThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit FolderRequestThrottle(Clock::duration interval) : interval_(interval) {}
    bool admit(const ItemIdentifier& folder, Clock::time_point now);

private:
    Clock::duration interval_;
    std::map<ItemIdentifier, Clock::time_point> last_;
};

class OpenedFolderEnumerator {
public:
    using Clock = FolderRequestThrottle::Clock;

    struct Options {
        std::chrono::milliseconds interval{30'000};
        // The clock the interval is measured on (tests move it by hand).
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::function<void(const std::string&)> log;
    };

    OpenedFolderEnumerator(std::shared_ptr<HostStateDatabase> state, std::shared_ptr<ReplicaFolder> replica,
                           Options options);
    ~OpenedFolderEnumerator();
    OpenedFolderEnumerator(const OpenedFolderEnumerator&) = delete;
    OpenedFolderEnumerator& operator=(const OpenedFolderEnumerator&) = delete;

    void start(SyncDriver& driver, std::shared_ptr<ReplicatedExtension> extension);
    // Waits for a request under way. Call before the driver stops.
    void stop();

    // The folder at `relativePath` ("" for the root) was opened by someone else than the host.
    // Any thread; returns at once.
    void folderOpened(const std::string& relativePath);

    // Requests made so far (after the throttle).
    int requests() const;
    // Waits until `count` requests were answered and applied; false at the timeout.
    bool waitForAnswered(int count, std::chrono::milliseconds timeout) const;
    // Every request made so far was answered and its items handed to the driver.
    bool isQuiet() const;

private:
    void work();
    void request(const ItemIdentifier& folder);
    void log(const std::string& line) const;

    std::shared_ptr<HostStateDatabase> state_;
    std::shared_ptr<ReplicaFolder> replica_;
    Options options_;
    SyncDriver* driver_ = nullptr;
    std::shared_ptr<ReplicatedExtension> extension_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    FolderRequestThrottle throttle_;
    std::deque<ItemIdentifier> queue_;
    bool stopping_ = false;
    int requests_ = 0;
    int answered_ = 0;
    std::thread worker_;
};

}  // namespace platform::fileprovider
