#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/DiskScanner.h"
#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/QuietPeriod.h"
#include "FileProvider/Host/ReplicaFolder.h"
#include "HostTestSupport.h"
#include "RecordingSystemLogger.h"
#include "TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;
using platform::fileprovider::FolderWatcher;
using platform::fileprovider::WatchEvent;
using Kind = WatchEvent::Kind;
using tessel::testing::eventsAbout;
using tessel::testing::identityOf;
using tessel::testing::writeFile;

WatchEvent created(std::string path, bool folder = false) {
    return {Kind::created, std::move(path), {}, folder};
}
WatchEvent written(std::string path) {
    return {Kind::written, std::move(path), {}, false};
}
WatchEvent deleted(std::string path, bool folder = false) {
    return {Kind::deleted, std::move(path), {}, folder};
}
WatchEvent moved(std::string from, std::string to, bool folder = false) {
    return {Kind::moved, std::move(to), std::move(from), folder};
}

class FolderWatcherTest : public ::testing::Test {
protected:
    FolderWatcherTest() {
        fs::create_directories(replica);
        fs::create_directories(outside);
    }

    void start(FolderWatcher::Options options = {}) {
        watcher = std::make_unique<FolderWatcher>(replica, log.handler(), logger, options);
    }

    // Events arrive in the kernel's order: once a later change is reported, every earlier one has
    // been, so a test can tell that an event it must not see did not come.
    void waitForSentinel() {
        static int count = 0;
        const std::string name = "sentinel-" + std::to_string(++count);
        writeFile(replica / name, "");
        ASSERT_TRUE(log.waitForEvent(written(name)));
    }

    tessel::testing::TemporaryFolder temporary;
    const fs::path replica = temporary.path() / "replica";
    const fs::path outside = temporary.path() / "outside";
    tessel::testing::RecordingSystemLogger logger{"FolderWatcher"};
    tessel::testing::WatchEventLog log;
    std::unique_ptr<FolderWatcher> watcher;
};

// A handler that holds the watcher's thread on its first batch until released, so the kernel
// queues what happens meanwhile and the watcher reads it all afterwards; later batches go to
// `afterwards`.
class FirstBatchGate {
public:
    // `watcher`, which calls the handler, is stopped before the gate goes: its thread may still be
    // delivering a batch when a test ends (or is held in the first one, if the test failed early).
    explicit FirstBatchGate(std::unique_ptr<FolderWatcher>& watcher) : watcher_(watcher) {}
    ~FirstBatchGate() {
        release();
        watcher_.reset();
    }
    FirstBatchGate(const FirstBatchGate&) = delete;
    FirstBatchGate& operator=(const FirstBatchGate&) = delete;

    FolderWatcher::Handler handler() {
        return [this, collect = afterwards.handler()](std::vector<WatchEvent> events) {
            std::unique_lock lock(mutex_);
            if (!entered_) {
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
                return;
            }
            lock.unlock();
            collect(std::move(events));
        };
    }
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    tessel::testing::WatchEventLog afterwards;

private:
    std::unique_ptr<FolderWatcher>& watcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST_F(FolderWatcherTest, ReportsEachKindOfChangeInTheWholeTree) {
    fs::create_directories(replica / "docs" / "deep");
    start();
    struct Step {
        const char* name;
        std::function<void()> change;
        WatchEvent expected;
    };
    const Step steps[] = {
        {"a new file", [&] { writeFile(replica / "docs/deep/a.txt", "alpha"); }, created("docs/deep/a.txt")},
        {"a write closed", [&] { tessel::testing::appendFile(replica / "docs/deep/a.txt", "!"); },
         written("docs/deep/a.txt")},
        {"a mode change",
         [&] { fs::permissions(replica / "docs/deep/a.txt", fs::perms::owner_read); },
         {Kind::attributesChanged, "docs/deep/a.txt", {}, false}},
        {"a rename in place", [&] { fs::rename(replica / "docs/deep/a.txt", replica / "docs/deep/b.txt"); },
         moved("docs/deep/a.txt", "docs/deep/b.txt")},
        {"a move across folders", [&] { fs::rename(replica / "docs/deep/b.txt", replica / "b.txt"); },
         moved("docs/deep/b.txt", "b.txt")},
        {"a folder rename", [&] { fs::rename(replica / "docs", replica / "papers"); },
         moved("docs", "papers", true)},
        {"a file in the renamed folder, under its new name",
         [&] { writeFile(replica / "papers/deep/c.txt", ""); }, created("papers/deep/c.txt")},
        {"a move out of the replica", [&] { fs::rename(replica / "b.txt", outside / "b.txt"); },
         deleted("b.txt")},
        {"a removal", [&] { fs::remove(replica / "papers/deep/c.txt"); }, deleted("papers/deep/c.txt")},
        {"a folder removal", [&] { fs::remove(replica / "papers/deep"); }, deleted("papers/deep", true)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        EXPECT_TRUE(log.waitForEvent(step.expected));
    }
    // A paired move is one event, never a removal and a creation of the same item.
    const auto events = log.events();
    for (const auto* path : {"docs/deep/a.txt", "docs/deep/b.txt", "docs", "papers"}) {
        EXPECT_THAT(eventsAbout(events, path),
                    ::testing::Not(::testing::Contains(::testing::Field(&WatchEvent::kind, Kind::deleted))))
            << path;
    }
    EXPECT_THAT(eventsAbout(events, "papers"), ::testing::ElementsAre(moved("docs", "papers", true)));
}

TEST_F(FolderWatcherTest, AFolderMovedOutIsOneDeletionAndNoLongerReported) {
    fs::create_directories(replica / "trip" / "day1");
    start();
    fs::rename(replica / "trip", outside / "trip");
    ASSERT_TRUE(log.waitForEvent(deleted("trip", true)));
    // Its watches went with it: changes out there are not the replica's.
    writeFile(outside / "trip/day1/photo.jpg", "x");
    waitForSentinel();
    for (const auto& event : log.events())
        EXPECT_EQ(event.path.find("photo"), std::string::npos) << event.path;
}

TEST_F(FolderWatcherTest, ATreeMovedInIsCreatedParentsFirstAndThenWatched) {
    fs::create_directories(outside / "album" / "2024" / "summer");
    writeFile(outside / "album/cover.jpg", "c");
    writeFile(outside / "album/2024/summer/beach.jpg", "b");
    start();
    fs::rename(outside / "album", replica / "album");
    const std::vector<std::string> tree = {"album", "album/cover.jpg", "album/2024", "album/2024/summer",
                                           "album/2024/summer/beach.jpg"};
    ASSERT_TRUE(log.waitFor([&](const auto& events) {
        return std::all_of(tree.begin(), tree.end(), [&](const auto& path) {
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& e) { return e.kind == Kind::created && e.path == path; });
        });
    }));
    const auto events = log.events();
    auto position = [&](const std::string& path) {
        return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.path == path; }) -
               events.begin();
    };
    EXPECT_LT(position("album"), position("album/2024"));
    EXPECT_LT(position("album/2024"), position("album/2024/summer"));
    EXPECT_LT(position("album/2024/summer"), position("album/2024/summer/beach.jpg"));
    writeFile(replica / "album/2024/summer/sunset.jpg", "s");
    EXPECT_TRUE(log.waitForEvent(written("album/2024/summer/sunset.jpg")));
}

TEST_F(FolderWatcherTest, NoFileIsMissedInFoldersCreatedJustBeforeIt) {
    start();
    // mkdir -p and a file straight after, many times over: the file is often made before the new
    // folders' watches exist, and must be reported all the same.
    std::vector<std::string> files;
    for (int round = 0; round < 30; ++round) {
        const std::string folder = "r" + std::to_string(round) + "/a/b/c";
        fs::create_directories(replica / folder);
        writeFile(replica / folder / "f.txt", "x");
        files.push_back(folder + "/f.txt");
    }
    EXPECT_TRUE(log.waitFor([&](const auto& events) {
        return std::all_of(files.begin(), files.end(), [&](const auto& file) {
            return std::any_of(events.begin(), events.end(),
                               [&](const auto& e) { return e.kind == Kind::created && e.path == file; });
        });
    }));
    // And the deepest folders are watched from then on.
    writeFile(replica / "r0/a/b/c/g.txt", "y");
    EXPECT_TRUE(log.waitForEvent(created("r0/a/b/c/g.txt")));
}

TEST_F(FolderWatcherTest, AFolderRenamedAsSoonAsItIsMadeIsWatchedUnderItsNewName) {
    start();
    // Renamed before the watcher reads the folder's creation, often enough: the watch must be
    // added under the new name all the same.
    for (int round = 0; round < 20; ++round) {
        const std::string made = "made " + std::to_string(round);
        const std::string renamed = "renamed " + std::to_string(round);
        fs::create_directory(replica / made);
        fs::rename(replica / made, replica / renamed);
    }
    for (int round = 0; round < 20; ++round)
        writeFile(replica / ("renamed " + std::to_string(round)) / "f.txt", "x");
    EXPECT_TRUE(log.waitFor([&](const auto& events) {
        for (int round = 0; round < 20; ++round) {
            const std::string file = "renamed " + std::to_string(round) + "/f.txt";
            if (std::none_of(events.begin(), events.end(), [&](const auto& e) { return e.path == file; }))
                return false;
        }
        return true;
    }));
}

// A folder made inside another that is renamed before the watcher reads of it: it cannot be
// watched by the path its creation names, so it is found and watched under the new name, and what
// it already held is reported.
TEST_F(FolderWatcherTest, AFolderMadeInAFolderRenamedAtOnceIsWatchedUnderTheNewName) {
    fs::create_directories(replica / "a" / "kept");
    FirstBatchGate gate{watcher};
    watcher = std::make_unique<FolderWatcher>(replica, gate.handler(), logger);
    writeFile(replica / "first", "");
    ASSERT_TRUE(gate.waitUntilHeld());
    fs::create_directories(replica / "a" / "new" / "inner");
    writeFile(replica / "a" / "new" / "early.txt", "x");
    fs::rename(replica / "a", replica / "c");
    gate.release();
    ASSERT_TRUE(gate.afterwards.waitForEvent(moved("a", "c", true)));
    EXPECT_TRUE(gate.afterwards.waitForEvent(created("c/new/early.txt")));
    EXPECT_TRUE(gate.afterwards.waitForEvent(created("c/new/inner", true)));
    for (const auto* file : {"c/new/late.txt", "c/new/inner/late.txt", "c/kept/late.txt"}) {
        writeFile(replica / file, "y");
        EXPECT_TRUE(gate.afterwards.waitForEvent(written(file))) << file;
    }
    // What was watched already is not reported again.
    for (const auto& event : gate.afterwards.events()) EXPECT_NE(event, created("c/kept", true));
}

TEST_F(FolderWatcherTest, ALostEventQueueAsksForARescanAndWatchesFoldersMadeMeanwhile) {
    int queueLimit = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queueLimit;
    if (queueLimit <= 0 || queueLimit > 1'000'000)
        GTEST_SKIP() << "the kernel's event queue is too long to fill";

    // The handler stalls on its first batch, so the kernel's queue fills while nobody reads it.
    FirstBatchGate gate{watcher};
    writeFile(replica / "a", "");
    writeFile(replica / "b", "");
    watcher = std::make_unique<FolderWatcher>(replica, gate.handler(), logger);
    writeFile(replica / "first", "");
    ASSERT_TRUE(gate.waitUntilHeld());
    // Alternating names keep the kernel from merging the events into one.
    const std::string a = (replica / "a").string();
    const std::string b = (replica / "b").string();
    for (int i = 0; i <= queueLimit; ++i) ::utimensat(AT_FDCWD, (i % 2 ? a : b).c_str(), nullptr, 0);
    // Made after the queue overflowed: no event tells of these folders.
    fs::create_directories(replica / "gap" / "inner");
    gate.release();
    ASSERT_TRUE(gate.afterwards.waitForEvent({Kind::rescanNeeded, "", {}, true}));
    writeFile(replica / "gap/inner/late.txt", "x");
    EXPECT_TRUE(gate.afterwards.waitForEvent(written("gap/inner/late.txt")));
}

TEST_F(FolderWatcherTest, TheWatchLimitIsLoggedOnceAndUnwatchedFoldersAreListedForRescans) {
    for (const auto* folder : {"a/a1", "b/b1", "c/c1", "d"}) fs::create_directories(replica / folder);
    start({.watchLimit = 3});

    auto listed = watcher->foldersToRescan();
    ASSERT_FALSE(listed.empty());
    auto coveredByRescans = [&](const std::string& folder) {
        return std::any_of(listed.begin(), listed.end(), [&](const std::string& top) {
            return platform::fileprovider::isSameOrBelow(folder, top);
        });
    };
    // Every folder is either watched (a change in it is reported) or covered by a listed folder.
    for (const auto* folder : {"a", "a/a1", "b", "b/b1", "c", "c/c1", "d"}) {
        SCOPED_TRACE(folder);
        if (coveredByRescans(folder)) continue;
        const std::string file = std::string(folder) + "/probe";
        writeFile(replica / file, "");
        EXPECT_TRUE(log.waitForEvent(written(file)));
    }
    // A new folder past the limit is still reported (with what it holds by then), then listed too:
    // what is made in it later is the rescans' to find.
    fs::create_directories(replica / "e" / "e1");
    EXPECT_TRUE(log.waitForEvent(created("e", true)));
    listed = watcher->foldersToRescan();
    EXPECT_TRUE(coveredByRescans("e/e1"));
    EXPECT_EQ(logger.entries().size(), 1u);
}

TEST_F(FolderWatcherTest, FoldersDeeperThanPathMaxAreWatchedAndScanned) {
    // Made before the start (watched by the first walk) and below it after (watched as new).
    tessel::testing::DeepFolders deep(replica, "deep");
    start();
    deep.write("new.txt", "x");
    ASSERT_TRUE(log.waitForEvent(created(deep.relativePath() + "/new.txt")));
    ASSERT_EQ(::mkdirat(deep.deepest(), "later", 0755), 0);
    ASSERT_TRUE(log.waitForEvent(created(deep.relativePath() + "/later", true)));
    const int later = ::openat(deep.deepest(), "later", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(later, 0);
    const int file = ::openat(later, "inner.txt", O_WRONLY | O_CREAT, 0644);
    ::close(file);
    EXPECT_TRUE(log.waitForEvent(created(deep.relativePath() + "/later/inner.txt")));

    // The host's own write down there is recognised as its own.
    const std::string download = deep.relativePath() + "/download.txt";
    auto expectation = watcher->expectWrite(download);
    deep.write("download.txt", "from the service");
    struct stat placed {};
    ASSERT_EQ(::fstatat(deep.deepest(), "download.txt", &placed, AT_SYMLINK_NOFOLLOW), 0);
    expectation.complete(platform::fileprovider::FileIdentity::of(placed));
    const int sentinel = ::openat(later, "sentinel", O_WRONLY | O_CREAT, 0644);
    ::close(sentinel);
    ::close(later);
    ASSERT_TRUE(log.waitForEvent(created(deep.relativePath() + "/later/sentinel")));
    EXPECT_THAT(eventsAbout(log.events(), download), ::testing::IsEmpty());

    const auto scan = platform::fileprovider::DiskScanner(replica).scan();
    std::vector<std::string> paths;
    for (const auto& entry : scan.entries) paths.push_back(entry.relativePath);
    EXPECT_THAT(paths, ::testing::Contains(deep.relativePath() + "/later/inner.txt"));
    EXPECT_THAT(paths, ::testing::Contains(deep.relativePath() + "/new.txt"));
    EXPECT_THAT(scan.unreadableFolders, ::testing::IsEmpty());
    watcher.reset();
}

TEST_F(FolderWatcherTest, ALinkSwappedInAboveANewFolderIsNeverFollowedByItsWatch) {
    fs::create_directories(replica / "a");
    fs::create_directories(outside / "trap" / "b");
    FirstBatchGate gate{watcher};
    watcher = std::make_unique<FolderWatcher>(replica, gate.handler(), logger);
    writeFile(replica / "first", "");
    ASSERT_TRUE(gate.waitUntilHeld());
    // While the watcher is busy: a new folder a/b, then its parent moved away and a link to a
    // folder outside (holding a "b" of its own) put in its place before the watcher gets to a/b.
    fs::create_directory(replica / "a" / "b");
    fs::rename(replica / "a", replica / "kept");
    fs::create_directory_symlink(outside / "trap", replica / "a");
    gate.release();
    ASSERT_TRUE(gate.afterwards.waitForEvent(moved("a", "kept", true)));
    ASSERT_TRUE(gate.afterwards.waitForEvent(created("a")));

    // What happens out there is never reported, under any name.
    writeFile(outside / "trap/b/secret.txt", "not the replica's");
    writeFile(replica / "kept/sentinel", "");
    ASSERT_TRUE(gate.afterwards.waitForEvent(created("kept/sentinel")));
    for (const auto& event : gate.afterwards.events())
        EXPECT_EQ(event.path.find("secret"), std::string::npos) << event.path;
    // Nor is it scanned: the link is listed as a link.
    for (const auto& entry : platform::fileprovider::DiskScanner(replica).scan().entries)
        EXPECT_FALSE(platform::fileprovider::isSameOrBelow(entry.relativePath, "a") &&
                     entry.relativePath != "a")
            << entry.relativePath;
}

TEST_F(FolderWatcherTest, TheHostsOwnWritesAndRenamesAreNotReported) {
    start();
    // A download: written outside the replica, moved into place, its date set.
    writeFile(outside / "download.tmp", "from the service");
    auto expectation = watcher->expectWrite("report.txt");
    fs::rename(outside / "download.tmp", replica / "report.txt");
    fs::last_write_time(replica / "report.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    expectation.complete(identityOf(replica / "report.txt"));
    // A rename the host makes itself (a conflict name from the service).
    auto rename = watcher->expectRename("report.txt", "report (1).txt");
    fs::rename(replica / "report.txt", replica / "report (1).txt");
    rename.complete(identityOf(replica / "report (1).txt"));
    waitForSentinel();
    const auto events = log.events();
    EXPECT_THAT(eventsAbout(events, "report.txt"), ::testing::IsEmpty());
    EXPECT_THAT(eventsAbout(events, "report (1).txt"), ::testing::IsEmpty());

    // The user's edit afterwards is theirs.
    tessel::testing::appendFile(replica / "report (1).txt", " and more");
    EXPECT_TRUE(log.waitForEvent(written("report (1).txt")));
}

TEST_F(FolderWatcherTest, HeldEventsAreReleasedWhenTheHostsChangeDoesNotExplainThem) {
    start();
    struct Case {
        const char* name;
        bool complete;  // the host finishes (with the identity of its own write) or gives up
    };
    for (const Case& c : {Case{"someone wrote after the host", true}, Case{"the host gave up", false}}) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("file-") + (c.complete ? "1" : "2");
        auto expectation = watcher->expectWrite(name);
        writeFile(replica / name, "host");
        const auto hostIdentity = identityOf(replica / name);
        tessel::testing::appendFile(replica / name, " and user");
        // Held while the host's change is open.
        waitForSentinel();
        EXPECT_THAT(eventsAbout(log.events(), name), ::testing::IsEmpty());
        if (c.complete) {
            expectation.complete(hostIdentity);
        } else {
            expectation = {};
        }
        EXPECT_TRUE(log.waitForEvent(written(name)));
    }
}

TEST_F(FolderWatcherTest, AnEditorsSaveOnDiskIsOneModificationOnceQuiet) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> save;
    };
    const Case cases[] = {
        {"a temporary file renamed over the original",
         [](const fs::path& file) {
             const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".swp");
             writeFile(temporary, "edited");
             fs::rename(temporary, file);
         }},
        {"the original kept as a backup while written anew",
         [](const fs::path& file) {
             const fs::path backup = file.parent_path() / (file.filename().string() + "~");
             fs::rename(file, backup);
             writeFile(file, "edited");
             fs::remove(backup);
         }},
    };
    fs::create_directories(replica / "notes");
    writeFile(replica / "notes/0.txt", "original");
    writeFile(replica / "notes/1.txt", "original");
    start();
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string file = "notes/" + std::to_string(index++) + ".txt";
        c.save(replica / file);
        waitForSentinel();
        platform::fileprovider::QuietPeriod quiet;
        const auto now = platform::fileprovider::QuietPeriod::Clock::now();
        for (const auto& event : log.events()) {
            if (event.path.starts_with("notes/") || event.previousPath.starts_with("notes/"))
                quiet.note(event, now);
        }
        using Ready = platform::fileprovider::QuietPeriod::Ready;
        EXPECT_THAT(quiet.takeReady(now + std::chrono::seconds(1)),
                    ::testing::ElementsAre(Ready{Ready::Kind::changed, file, {}, false}));
    }
}

// Whether every path an event names is one the host can use as it is: no empty, "." or ".."
// component, no doubled or trailing "/".
bool namesNormalPaths(const WatchEvent& event) {
    using platform::fileprovider::isInsideRelativePath;
    if (event.kind == Kind::rescanNeeded) return event.path.empty();
    return isInsideRelativePath(event.path) &&
           (event.kind == Kind::moved ? isInsideRelativePath(event.previousPath)
                                      : event.previousPath.empty());
}

std::vector<WatchEvent> withoutSentinels(const std::vector<WatchEvent>& events) {
    std::vector<WatchEvent> kept;
    for (const auto& event : events)
        if (!event.path.starts_with("sentinel-")) kept.push_back(event);
    return kept;
}

// Tools set a folder's mode or times after filling it (cp -a, tar -x), and the kernel reports
// that to the folder's own watch with no name, as well as to its parent's under its name.
TEST_F(FolderWatcherTest, AChangeOfAWatchedFolderItselfIsThatFoldersOwnAndTheRootsReportsNothing) {
    fs::create_directories(replica / "docs" / "deep");
    start();
    auto setMode = [](const fs::path& folder) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    };
    auto setTimes = [](const fs::path& folder) {
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0) << folder;
    };
    struct Case {
        const char* name;
        std::string folder;
        std::function<void(const fs::path&)> change;
    };
    const Case cases[] = {
        {"a folder's mode", "docs", setMode},
        {"a folder's times", "docs", setTimes},
        {"a nested folder's mode", "docs/deep", setMode},
        {"a nested folder's times", "docs/deep", setTimes},
        {"the root's mode", "", setMode},
        {"the root's times", "", setTimes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        c.change(c.folder.empty() ? replica : replica / c.folder);
        waitForSentinel();
        const auto events = withoutSentinels(log.events());
        for (const auto& event : events)
            EXPECT_TRUE(namesNormalPaths(event)) << ::testing::PrintToString(event);
        if (c.folder.empty()) {
            // The root's own mode and times are nothing the service holds.
            EXPECT_THAT(events, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(events, ::testing::Contains(WatchEvent{Kind::attributesChanged, c.folder, {}, true}));
            EXPECT_THAT(events, ::testing::Each(WatchEvent{Kind::attributesChanged, c.folder, {}, true}));
        }
    }
}

// The tools users copy and unpack trees with, run as they are: whatever order and kind of events
// they raise, every path reported is normal, and every item they made is reported.
TEST_F(FolderWatcherTest, TreesCopiedAndUnpackedByTheToolsAreReportedUnderNormalPathsOnly) {
    const fs::path source = outside / "tree";
    std::vector<std::string> items;
    for (const std::string folder :
         {"include", "include/GL", "include/GL/internal", "include/EGL", "empty"}) {
        fs::create_directories(source / folder);
        items.push_back(folder);
    }
    for (const std::string file :
         {"include/GL/gl.h", "include/GL/internal/dri.h", "include/EGL/egl.h", "README"}) {
        writeFile(source / file, file);
        items.push_back(file);
    }
    fs::create_symlink("GL/gl.h", source / "include" / "gl-link.h");
    items.push_back("include/gl-link.h");
    // Modes and times of their own, which cp -a and tar -x set on each folder after filling it.
    for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory() || it->is_symlink()) continue;
        fs::permissions(it->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    ASSERT_EQ(
        std::system(
            ("tar -C '" + outside.string() + "' -cf '" + (outside / "tree.tar").string() + "' tree").c_str()),
        0);
    start();
    struct Tool {
        const char* name;
        std::string command;
        std::string top;  // where the copy of the tree lands
    };
    const Tool tools[] = {
        {"cp -a", "cp -a '" + source.string() + "' '" + (replica / "a").string() + "'", "a"},
        {"cp -r", "cp -r '" + source.string() + "' '" + (replica / "r").string() + "'", "r"},
        {"tar -x",
         "mkdir '" + (replica / "x").string() + "' && tar -C '" + (replica / "x").string() + "' -xf '" +
             (outside / "tree.tar").string() + "'",
         "x/tree"},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        ASSERT_EQ(std::system(tool.command.c_str()), 0) << tool.command;
        std::vector<std::string> expected{tool.top};
        for (const auto& item : items) expected.push_back(tool.top + "/" + item);
        EXPECT_TRUE(log.waitFor([&](const auto& events) {
            return std::all_of(expected.begin(), expected.end(), [&](const std::string& path) {
                return std::any_of(events.begin(), events.end(), [&](const WatchEvent& event) {
                    return event.kind == Kind::created && event.path == path;
                });
            });
        }));
    }
    waitForSentinel();
    for (const auto& event : log.events())
        EXPECT_TRUE(namesNormalPaths(event)) << ::testing::PrintToString(event);
}

// The folders reported opened, in order.
class OpeningLog {
public:
    void add(const std::string& folder) {
        std::lock_guard lock(mutex_);
        folders_.push_back(folder);
        changed_.notify_all();
    }
    bool waitFor(const std::string& folder) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
        });
    }
    std::vector<std::string> folders() const {
        std::lock_guard lock(mutex_);
        return folders_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> folders_;
};

// Opens a folder of the replica as a file manager does, outside any walk of the host's.
void openAsUser(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << folder;
    ::close(fd);
}

TEST_F(FolderWatcherTest, ReportsFoldersOpenedByOthersButNeverTheHostsOwnWalks) {
    fs::create_directories(replica / "docs" / "deep");
    fs::create_directories(replica / "photos");
    writeFile(replica / "docs" / "a.txt", "alpha");
    fs::create_directories(temporary.path() / "tmp");
    OpeningLog openings;
    FolderWatcher::Options options;
    options.folderOpened = [&openings](const std::string& folder) { openings.add(folder); };
    start(options);

    // The host's own: a scan of the whole tree, a folder handle, a snapshot of a file.
    platform::fileprovider::DiskScanner(replica).scan();
    platform::fileprovider::ReplicaFolder folderOps(replica);
    folderOps.openDirectory("docs/deep");
    auto snapshot =
        platform::fileprovider::ContentSnapshot(replica, temporary.path() / "tmp").take("docs/a.txt");
    fs::remove(snapshot.path);
    // Someone else's: the openings come in the kernel's order, so once this one is reported every
    // opening before it has been, and none of the host's were.
    openAsUser(replica / "photos");
    ASSERT_TRUE(openings.waitFor("photos"));
    EXPECT_EQ(openings.folders(), (std::vector<std::string>{"photos"}));

    // A file opened in a folder is not the folder's opening, and a subfolder counts as itself
    // only (not also as an opening of its parent).
    std::ifstream(replica / "docs" / "a.txt").get();
    openAsUser(replica / "docs" / "deep");
    ASSERT_TRUE(openings.waitFor("docs/deep"));
    // A folder made since the start is watched for openings too (its own listing by the watcher
    // is the host's), under its new name once renamed; the root is "".
    fs::create_directories(replica / "new");
    ASSERT_TRUE(log.waitForEvent(created("new", true)));
    fs::rename(replica / "new", replica / "renamed");
    ASSERT_TRUE(log.waitForEvent(moved("new", "renamed", true)));
    openAsUser(replica / "renamed");
    openAsUser(replica);
    ASSERT_TRUE(openings.waitFor(""));
    EXPECT_EQ(openings.folders(), (std::vector<std::string>{"photos", "docs/deep", "renamed", ""}));
}

}  // namespace
