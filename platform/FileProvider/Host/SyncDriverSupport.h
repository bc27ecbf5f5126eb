#pragma once
// Internal to the sync driver's files (SyncDriver*.cpp, never included elsewhere): the state its
// worker shares with callers and with the extension's answers, the wait for an answer, and the
// small helpers more than one of those files uses.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/SyncDriver.h"

namespace platform::fileprovider {

using Milliseconds = std::chrono::milliseconds;

// How a record's lastError shows a change of the service that waits to be applied on disk (see
// SyncDriver::setAside()), before the reason the disk gave. Written by the driver only, and only
// where the local side shows no reason of its own; it goes once the change is applied.
inline constexpr std::string_view kNotAppliedHerePrefix = "The service's change cannot be applied here yet: ";
// Why an item of the service is not on disk: another item of its folder on the service has its
// name (the service holds two of one name, a folder here cannot), and listings of the whole
// account did not see that end. Recorded excluded when it has no place on disk yet, or as the
// lastError of a record that keeps its earlier place; looked at again when a change run reports
// the item or something in its folder.
inline constexpr const char* kNameHeldByAnotherItem =
    "Another item in its folder on the service has the same name";

inline bool isNotAppliedHereReason(const std::string& reason) {
    return reason.starts_with(kNotAppliedHerePrefix);
}

struct SyncDriver::Shared {
    struct Fetched {
        // The record the fetch was issued for, and the state's generation it was read at.
        HostItemRecord issued;
        std::uint64_t generation = 0;
        std::optional<std::filesystem::path> file;
        std::optional<FileProviderItem> item;
        ErrorPtr error;
    };
    struct Retry {
        Clock::time_point at;
        Milliseconds delay{0};
        // The item's downloads that failed in a row.
        int failures = 0;
    };

    mutable std::mutex mutex;
    // Every change but a fetch answer: waited for by the idle worker and by observers (waitUntil).
    std::condition_variable changed;
    // Every change, fetch answers included: waited for by the worker while it awaits answers. An
    // answer notifies only this one, so an observer does not wake for each of thousands of files.
    std::condition_variable answered;
    // Any change but an answer.
    void notifyAll() {
        changed.notify_all();
        answered.notify_all();
    }
    bool started = false;
    bool stopping = false;
    bool busy = false;
    bool fullRequested = false;
    bool changesRequested = false;
    bool downloadsRequested = false;
    std::set<std::pair<std::string, std::int64_t>> pauses;
    bool signInStarted = false;
    std::optional<Clock::time_point> retryAt;
    Milliseconds runDelay{0};
    // The backoff of failed local passes, apart from that of runs: whatever makes a pass fail (a
    // disk that refuses, the state) is not cured by a change run, which neither ends nor resets
    // it. No pass starts before `passHeldUntil`, whatever asks for one.
    Milliseconds passDelay{0};
    std::optional<Clock::time_point> passHeldUntil;
    // Likewise for a failed download pass or queued step: its own backoff, after which the
    // downloads are looked at again. Neither forces nor waits for a change run.
    Milliseconds stepDelay{0};
    std::optional<Clock::time_point> downloadsRetryAt;
    // The earliest retry of an item set aside (see SyncDriver::setAside()); none while none is.
    std::optional<Clock::time_point> setAsideAt;
    Milliseconds unreachableDelay{0};
    // On the poll's clock (Options::now).
    std::optional<Clock::time_point> nextPoll;
    std::optional<Clock::time_point> localAt;
    std::deque<std::function<void()>> steps;
    std::map<ItemIdentifier, Retry> itemRetries;
    // Downloads under way and the answers not yet applied.
    std::map<ItemIdentifier, ProgressPtr> inFlight;
    std::deque<Fetched> fetched;
    Statistics statistics;
    RemoteRuns runs;
    // A local pass waits for a run of this number or later to complete (0: none waits).
    std::uint64_t passAfterRun = 0;
    // Listings and change runs failed since the last one completed.
    int failedRuns = 0;
    // A complete listing for items whose path another record held, not before this time; the
    // delay doubles each time one ends with an item still held, and is dropped once one places
    // them all (a run that completes says nothing about them).
    std::optional<Clock::time_point> relistAt;
    Milliseconds relistDelay{0};

    // A local pass at `at` at the latest (sooner when one is due sooner already), but never
    // while a failed one's backoff lasts.
    void passBy(Clock::time_point at) {
        if (passHeldUntil && at < *passHeldUntil) at = *passHeldUntil;
        if (!localAt || at < *localAt) localAt = at;
    }

    bool listingDue(Clock::time_point now) const { return fullRequested || (relistAt && now >= *relistAt); }
    // A listing or a change run is asked for and may start: not while the backoff of a failed
    // run lasts, whatever asked for it meanwhile (a signal, the extension's polling, a relisting).
    bool runDue(Clock::time_point now) const {
        return (listingDue(now) || changesRequested) && !(retryAt && now < *retryAt);
    }
};

template <class T>
std::optional<T> SyncDriver::await(Awaited<T>& answer) {
    for (;;) {
        auto value = answer.wait([this] { return stopping() || localPassDue(); });
        if (value || stopping()) return value;
        yieldToLocalPass();
    }
}

}  // namespace platform::fileprovider
