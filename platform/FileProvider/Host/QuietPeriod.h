#pragma once
// Holds the watcher's events back until each path has been quiet for a while (about a second), so
// a file is sent once its writer has finished rather than after every write, and an editor's save
// through a temporary file arrives as one modification of the original.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Host/WatchEvent.h"

namespace platform::fileprovider {

// Not thread-safe: one owner notes events and takes what is ready, passing the time each time (a
// test passes a fake one). The owner waits until nextDeadline() or the next event, never polls.
class QuietPeriod {
public:
    using Clock = std::chrono::steady_clock;

    // A path to look at again: what happened to it, folded over the whole burst of events.
    struct Ready {
        enum class Kind {
            changed,  // created or modified (compare the disk with the synced state to tell)
            moved,    // the item synced at `previousPath` is at `path` now (maybe changed as well)
            removed,  // the item at `path` is gone
        };
        Kind kind = Kind::changed;
        std::string path;
        std::string previousPath;
        bool isFolder = false;

        friend bool operator==(const Ready&, const Ready&) = default;
    };

    explicit QuietPeriod(std::chrono::milliseconds interval = std::chrono::seconds(1));

    // rescanNeeded is the owner's to handle and is ignored here.
    void note(const WatchEvent& event, Clock::time_point now);

    // The paths quiet for the whole interval at `now`, folders before what they hold; a path
    // inside a folder still busy waits for that folder.
    std::vector<Ready> takeReady(Clock::time_point now);

    // When the next path becomes ready if nothing else happens; none when nothing is held.
    std::optional<Clock::time_point> nextDeadline() const;
    bool empty() const { return pending_.empty(); }
    // Whether `path`, or a folder above it, still waits for its quiet period to end.
    bool isHeld(const std::string& path) const;

    // A comparison found the item the state has at `origin` at `path`, while one of the two (or a
    // folder above it) is still held: the events may name only one end (the move itself made while
    // nothing watched, the edit after it seen), so the two come up together, as that move,
    // whichever is quiet first. What is held at `path` keeps its time.
    void foundMoved(const std::string& origin, const std::string& path, bool isFolder, Clock::time_point now);

    // The synced state now records at `to` what it recorded at or below `from` (a move was sent).
    // The origins of moves and the removals held name items by where the state had them: they
    // follow, so the pass that takes them finds those items where the state has them now.
    void stateMoved(const std::string& from, const std::string& to);

private:
    struct Pending {
        Ready::Kind kind = Ready::Kind::changed;
        std::string origin;  // moved: the path before this burst
        // Made during this burst: if it goes again before being sent, nothing is left to send.
        bool bornInBurst = false;
        bool isFolder = false;
        Clock::time_point last;
    };

    void created(const std::string& path, bool isFolder, Clock::time_point now);
    void changed(const std::string& path, bool isFolder, Clock::time_point now);
    void removed(const std::string& path, bool isFolder, Clock::time_point now);
    void originGone(const std::string& origin, bool isFolder, Clock::time_point now);
    void moved(const std::string& from, const std::string& to, bool isFolder, Clock::time_point now);
    std::vector<std::pair<std::string, Pending>> takeBelow(const std::string& folder);
    // The nearest folder above `path` that is itself still held; empty when none is.
    std::string closestPendingFolder(const std::string& path) const;

    std::chrono::milliseconds interval_;
    std::map<std::string, Pending> pending_;  // ordered: a folder's subtree is one key range
};

}  // namespace platform::fileprovider
