#include "FileProvider/Host/QuietPeriod.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "FileProvider/Host/DirectoryHandle.h"

namespace platform::fileprovider {

namespace {
using ReadyKind = QuietPeriod::Ready::Kind;
}

QuietPeriod::QuietPeriod(std::chrono::milliseconds interval) : interval_(interval) {}

void QuietPeriod::note(const WatchEvent& event, Clock::time_point now) {
    switch (event.kind) {
        case WatchEvent::Kind::created:
            created(event.path, event.isFolder, now);
            break;
        case WatchEvent::Kind::written:
        case WatchEvent::Kind::attributesChanged:
            changed(event.path, event.isFolder, now);
            break;
        case WatchEvent::Kind::deleted:
            removed(event.path, event.isFolder, now);
            break;
        case WatchEvent::Kind::moved:
            moved(event.previousPath, event.path, event.isFolder, now);
            break;
        case WatchEvent::Kind::rescanNeeded:
            break;
    }
}

void QuietPeriod::created(const std::string& path, bool isFolder, Clock::time_point now) {
    auto [it, inserted] = pending_.try_emplace(path);
    Pending& entry = it->second;
    if (inserted) {
        entry = {ReadyKind::changed, {}, true, isFolder, now};
        return;
    }
    // Something new where an item was removed in this burst: a replacement, an edit of that item.
    if (entry.kind == ReadyKind::removed) entry = {ReadyKind::changed, {}, false, isFolder, now};
    entry.isFolder = isFolder;
    entry.last = now;
}

void QuietPeriod::changed(const std::string& path, bool isFolder, Clock::time_point now) {
    auto [it, inserted] = pending_.try_emplace(path);
    Pending& entry = it->second;
    if (inserted || entry.kind == ReadyKind::removed) entry = {ReadyKind::changed, {}, false, isFolder, now};
    entry.last = now;
}

std::vector<std::pair<std::string, QuietPeriod::Pending>> QuietPeriod::takeBelow(const std::string& folder) {
    std::vector<std::pair<std::string, Pending>> below;
    auto it = pending_.lower_bound(folder + "/");
    while (it != pending_.end() && isSameOrBelow(it->first, folder)) {
        below.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
    }
    return below;
}

void QuietPeriod::originGone(const std::string& origin, bool isFolder, Clock::time_point now) {
    auto [it, inserted] = pending_.try_emplace(origin);
    Pending& entry = it->second;
    if (inserted) {
        entry = {ReadyKind::removed, origin, false, isFolder, now};
        return;
    }
    // A new item already took the name: it replaces the one that went (an editor's save).
    if (entry.kind == ReadyKind::changed) entry.bornInBurst = false;
    entry.last = std::max(entry.last, now);
}

void QuietPeriod::removed(const std::string& path, bool isFolder, Clock::time_point now) {
    if (isFolder) {
        // One removal for the folder: what it held goes with it; what was moved into it during
        // the burst is gone from where it came from.
        for (auto& [childPath, child] : takeBelow(path)) {
            if (child.kind == ReadyKind::moved && !isSameOrBelow(child.origin, path)) {
                originGone(child.origin, child.isFolder, now);
            }
        }
    }
    auto it = pending_.find(path);
    if (it == pending_.end()) {
        pending_[path] = {ReadyKind::removed, path, false, isFolder, now};
        return;
    }
    Pending& entry = it->second;
    if (entry.kind == ReadyKind::changed && entry.bornInBurst) {
        pending_.erase(it);  // came and went unseen (an editor's temporary file)
    } else if (entry.kind == ReadyKind::moved) {
        const std::string origin = entry.origin;
        pending_.erase(it);
        originGone(origin, isFolder, now);
    } else {
        entry = {ReadyKind::removed, path, false, isFolder, now};
    }
}

void QuietPeriod::moved(const std::string& from, const std::string& to, bool isFolder,
                        Clock::time_point now) {
    if (from == to) return;
    Pending moving{ReadyKind::moved, from, false, isFolder, now};
    if (auto source = pending_.find(from); source != pending_.end()) {
        const Pending& before = source->second;
        if (before.kind == ReadyKind::changed && before.bornInBurst) {
            // A file made during the burst and renamed into place: whatever stood at `to` before
            // (if anything) is replaced by new contents, a change of `to`, never a move.
            moving = {ReadyKind::changed, {}, false, isFolder, now};
        } else if (before.kind == ReadyKind::moved) {
            moving.origin = before.origin;
            if (moving.origin == to) moving = {ReadyKind::changed, {}, false, isFolder, now};  // moved back
        }
        pending_.erase(source);
    }
    if (isFolder) {
        for (auto& [childPath, child] : takeBelow(from)) {
            pending_[to + childPath.substr(from.size())] = std::move(child);
        }
    }
    auto [it, inserted] = pending_.try_emplace(to);
    if (!inserted && it->second.kind == ReadyKind::moved && it->second.origin != moving.origin) {
        // The item moved to `to` earlier in the burst was replaced by this one: it is gone.
        const std::string replacedOrigin = it->second.origin;
        const bool replacedFolder = it->second.isFolder;
        it->second = moving;
        originGone(replacedOrigin, replacedFolder, now);
        return;
    }
    it->second = moving;
}

void QuietPeriod::foundMoved(const std::string& origin, const std::string& path, bool isFolder,
                             Clock::time_point now) {
    if (origin == path) return;
    auto [it, inserted] = pending_.try_emplace(path);
    Pending& entry = it->second;
    if (inserted) {
        entry = {ReadyKind::moved, origin, false, isFolder, now};
        return;
    }
    if (entry.kind == ReadyKind::moved && entry.origin != origin) {
        // Another item was moved here too: its origin comes up at the same moment, so one pass
        // compares the three places.
        const std::string other = entry.origin;
        entry.origin = origin;
        originGone(other, entry.isFolder, entry.last);
        return;
    }
    entry.kind = ReadyKind::moved;
    entry.origin = origin;
    entry.bornInBurst = false;
    entry.isFolder = isFolder;
}

void QuietPeriod::stateMoved(const std::string& from, const std::string& to) {
    if (from == to) return;
    auto rebased = [&](const std::string& path) { return to + path.substr(from.size()); };
    std::vector<std::pair<std::string, Pending>> removals;
    for (auto it = pending_.begin(); it != pending_.end();) {
        Pending& entry = it->second;
        if (entry.kind == ReadyKind::removed && isSameOrBelow(it->first, from)) {
            removals.emplace_back(rebased(it->first), std::move(entry));
            it = pending_.erase(it);
            continue;
        }
        if (entry.kind == ReadyKind::moved && isSameOrBelow(entry.origin, from)) {
            entry.origin = rebased(entry.origin);
            if (entry.origin == it->first)
                entry = {ReadyKind::changed, {}, false, entry.isFolder, entry.last};
        }
        ++it;
    }
    for (const auto& [path, entry] : removals) originGone(path, entry.isFolder, entry.last);
}

std::string QuietPeriod::closestPendingFolder(const std::string& path) const {
    for (std::string_view above = parentOfRelativePath(path); !above.empty();
         above = parentOfRelativePath(above)) {
        if (pending_.contains(std::string(above))) return std::string(above);
    }
    return {};
}

std::vector<QuietPeriod::Ready> QuietPeriod::takeReady(Clock::time_point now) {
    // Quiet, and not inside a folder still held. A folder sorts before what it holds, so a folder
    // still held is still in the map when its items come up.
    std::set<std::string> taken;
    auto heldAbove = [&](const std::string& path) {
        for (std::string folder = closestPendingFolder(path); !folder.empty();
             folder = closestPendingFolder(folder))
            if (!taken.contains(folder)) return true;
        return false;
    };
    for (const auto& [path, entry] : pending_)
        if (now - entry.last >= interval_ && !heldAbove(path)) taken.insert(path);
    if (taken.empty()) return {};

    // The two ends of a move are compared together: a move goes with what is still held at its
    // origin or above it (the removal of the folder it left), and a place goes with every move out
    // of it. Either alone would be misread: the move put off for a busy origin, and the items that
    // left a removed folder taken for removed with it.
    std::vector<std::pair<std::string, std::string>> movesByOrigin;  // (origin, path), sorted
    for (const auto& [path, entry] : pending_)
        if (entry.kind == ReadyKind::moved) movesByOrigin.emplace_back(entry.origin, path);
    std::sort(movesByOrigin.begin(), movesByOrigin.end());
    std::vector<std::string> work(taken.begin(), taken.end());
    auto take = [&](const std::string& path) {
        if (taken.insert(path).second) work.push_back(path);
    };
    while (!work.empty()) {
        const std::string path = std::move(work.back());
        work.pop_back();
        const Pending& entry = pending_.at(path);
        if (entry.kind == ReadyKind::moved) {
            for (std::string above = entry.origin;; above = std::string(parentOfRelativePath(above))) {
                if (pending_.contains(above)) take(above);
                if (above.empty()) break;
            }
        }
        // Sorted, the origins at `path` come first, then those below it ("a b" sorts between "a"
        // and "a/b").
        for (const std::string& from : {path, path + "/"})
            for (auto it = std::lower_bound(movesByOrigin.begin(), movesByOrigin.end(),
                                            std::pair{from, std::string()});
                 it != movesByOrigin.end() &&
                 (from == path ? it->first == path : it->first.starts_with(from));
                 ++it)
                take(it->second);
        // What goes early goes with the folders above it still held, which come first.
        for (std::string folder = closestPendingFolder(path); !folder.empty();
             folder = closestPendingFolder(folder))
            take(folder);
    }

    std::vector<Ready> ready;
    for (const auto& path : taken) {
        auto it = pending_.find(path);
        const Pending& entry = it->second;
        ready.push_back({entry.kind, path, entry.kind == ReadyKind::moved ? entry.origin : std::string(),
                         entry.isFolder});
        pending_.erase(it);
    }
    return ready;
}

bool QuietPeriod::isHeld(const std::string& path) const {
    return pending_.count(path) > 0 || !closestPendingFolder(path).empty();
}

std::optional<QuietPeriod::Clock::time_point> QuietPeriod::nextDeadline() const {
    // An item waiting for its folder is ready no sooner than the folder.
    std::unordered_map<std::string_view, Clock::time_point> due;
    std::optional<Clock::time_point> earliest;
    for (const auto& [path, entry] : pending_) {
        auto deadline = entry.last + interval_;
        if (const std::string folder = closestPendingFolder(path); !folder.empty()) {
            deadline = std::max(deadline, due.at(pending_.find(folder)->first));
        }
        due.emplace(path, deadline);
        if (!earliest || deadline < *earliest) earliest = deadline;
    }
    return earliest;
}

}  // namespace platform::fileprovider
