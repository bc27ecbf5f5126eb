#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "FileProvider/Host/FolderWatcher.h"
#include "FileProvider/Host/HostManager.h"
#include "FileProvider/Host/OpenedFolderEnumerator.h"
#include "FileProvider/Host/SyncDriver.h"
#include "HostTestSupport.h"
#include "PendingItemsOf.h"
#include "RecordingSystemLogger.h"
#include "ScriptedExtension.h"
#include "TemporaryFolder.h"
#include "WithoutFileAccessOverride.h"

namespace tessel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string root = fp::kRootContainerItemIdentifier;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every path under `folder`, relative, folders with a trailing "/", files with their contents, links
// as "->" (never followed).
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        auto relative = it->path().lexically_relative(folder).string();
        if (it->is_symlink())
            out[relative] = "->";
        else if (it->is_directory())
            out[relative + "/"] = "";
        else
            out[relative] = readFile(it->path());
    }
    return out;
}

// Makes a folder refuse any change of what it holds (an entry made, removed or renamed), for as long
// as the object lives: its permissions for another user, its immutable attribute for the superuser,
// whom permissions do not bind. refuses() says whether the file system took it.
class RefusingFolder {
public:
    explicit RefusingFolder(fs::path folder) : folder_(std::move(folder)) {
        if (::geteuid() != 0) {
            fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec,
                            fs::perm_options::replace);
            return;
        }
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
    }
    ~RefusingFolder() { lift(); }
    RefusingFolder(const RefusingFolder&) = delete;
    RefusingFolder& operator=(const RefusingFolder&) = delete;

    bool refuses() const {
        const auto probe = folder_ / "probe";
        if (::mkdir(probe.c_str(), 0700) != 0) return true;
        ::rmdir(probe.c_str());
        return false;
    }
    void lift() {
        if (::geteuid() != 0) {
            std::error_code ignored;
            fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace, ignored);
            return;
        }
        if (!std::exchange(immutable_, false)) return;
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }

private:
    fs::path folder_;
    bool immutable_ = false;
};

class SyncDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(outside);
        std::ofstream(outside / "secret") << "keep";
    }
    void TearDown() override {
        if (driver) driver->stop();
    }

    void startDriver() {
        state = std::make_shared<fp::HostStateDatabase>(folder.path() / "state.sqlite");
        fp::SyncDriver::Options options;
        options.temporaryFolder = tmp;
        options.maximumOutstandingFetches = 3;
        options.backoffBase = backoffBase;
        options.backoffCap = backoffCap;
        options.startSignIn = [this] {
            ++signIns;
            return true;
        };
        options.listingChunkSize = listingChunkSize;
        options.localPass = localPass;
        options.expectWrite = expectWrite;
        options.runsFailing = runsFailing;
        options.pendingItemsApplied = pendingItemsApplied;
        options.pollInterval = pollInterval;
        if (now) options.now = now;
        options.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logLines.push_back(line);
        };
        driver =
            std::make_unique<fp::SyncDriver>(state, std::make_shared<fp::ReplicaFolder>(replica), options);
        driver->start(service);
    }
    void restartDriver() {
        driver->stop();
        driver.reset();
        state.reset();
        startDriver();
    }
    void settle() { ASSERT_TRUE(driver->waitUntilIdle(10s)); }
    void signalAndSettle() {
        driver->signalChanges();
        settle();
    }

    TemporaryFolder folder;
    fs::path replica = folder.path() / "replica";
    fs::path tmp = folder.path() / "tmp";
    fs::path outside = folder.path() / "outside";
    std::shared_ptr<ScriptedExtension> service = std::make_shared<ScriptedExtension>(tmp);
    std::shared_ptr<fp::HostStateDatabase> state;
    std::unique_ptr<fp::SyncDriver> driver;
    std::atomic<int> signIns{0};
    std::chrono::milliseconds backoffBase = 20ms;
    std::chrono::milliseconds backoffCap = 80ms;
    std::size_t listingChunkSize = 2'000;
    std::function<std::optional<fp::SyncDriver::Clock::time_point>()> localPass;
    std::function<fp::FolderWatcher::Expectation(const std::string&)> expectWrite;
    std::function<void(const fp::ErrorPtr&)> runsFailing;
    std::function<void()> pendingItemsApplied;
    std::chrono::milliseconds pollInterval{0};
    std::function<fp::SyncDriver::Clock::time_point()> now;
    std::mutex logMutex;
    std::vector<std::string> logLines;
    // The lines of the driver's log that hold `part`.
    std::vector<std::string> logged(const std::string& part) {
        std::lock_guard lock(logMutex);
        std::vector<std::string> lines;
        for (const auto& line : logLines)
            if (line.find(part) != std::string::npos) lines.push_back(line);
        return lines;
    }
};

TEST_F(SyncDriverTest, FirstStartTakesTheAnchorThenListsToTheEndAndDownloadsEverything) {
    service->addFolder("A", root, "A");
    service->addFolder("B", "A", "B b");
    service->putFile("f1", "B", "Café & co.txt", "one");
    service->putFile("f2", root, "empty", "");
    service->putFile("f3", "A", "three", std::string(100'000, 'x'));
    service->addFolder("E", root, "Empty");
    startDriver();
    settle();

    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"A/", ""},
                                                                 {"A/B b/", ""},
                                                                 {"A/B b/Café & co.txt", "one"},
                                                                 {"A/three", std::string(100'000, 'x')},
                                                                 {"Empty/", ""},
                                                                 {"empty", ""}}));
    auto calls = service->journal();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "anchor");
    EXPECT_EQ(service->count("list"), 2);  // 6 items in pages of 3
    struct stat empty {};
    ASSERT_EQ(::stat((replica / "empty").c_str(), &empty), 0);
    EXPECT_EQ(empty.st_mtim.tv_sec, 1'600'000'004);  // the service's date of its fourth version
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(state->checkInvariants().empty());
    EXPECT_TRUE(state->itemsNeedingDownload().empty());

    // A restart with the anchor stored reads changes, never lists again, and fetches nothing.
    restartDriver();
    settle();
    EXPECT_EQ(service->count("list"), 2);
    EXPECT_EQ(service->count("fetch f1"), 1);
}

TEST_F(SyncDriverTest, AListingCutShortGoesOnFromItsStoredPageWithTheAnchorItTookFirst) {
    backoffBase = backoffCap = 600s;  // the pause holds until the restart
    service->addFolder("A", root, "A");
    for (int i = 0; i < 7; ++i)
        service->putFile("f" + std::to_string(i), i % 2 ? "A" : root, "file " + std::to_string(i),
                         "bytes " + std::to_string(i));
    // Pages of three: the second one meets an unreachable server.
    service->listingErrors = {nullptr, fileProviderFailure(fp::FileProviderErrorCode::serverUnreachable)};
    startDriver();
    settle();
    ASSERT_TRUE(driver->isPaused());
    EXPECT_EQ(state->listedItems().size(), 3u);
    EXPECT_EQ(state->anchor(fp::HostStateDatabase::kListingPageKey), fp::Page{std::byte{1}});
    EXPECT_FALSE(state->anchor(fp::HostStateDatabase::kWorkingSetAnchorKey));

    service->putFile("late", root, "late", "changed while listing");  // read from the anchor afterwards
    service->scriptChanges({{"late"}, {}, nullptr});
    restartDriver();
    settle();
    EXPECT_EQ(service->listedPages, (std::vector<std::size_t>{0, 1, 1, 2}));
    EXPECT_EQ(service->count("anchor"), 1);
    std::map<std::string, std::string> expected{{"A/", ""}, {"late", "changed while listing"}};
    for (int i = 0; i < 7; ++i)
        expected[(i % 2 ? "A/" : "") + std::string("file ") + std::to_string(i)] =
            "bytes " + std::to_string(i);
    EXPECT_EQ(tree(replica), expected);
    EXPECT_EQ(state->anchor(fp::HostStateDatabase::kWorkingSetAnchorKey), fp::SyncAnchor{std::byte{1}});
    EXPECT_FALSE(state->anchor(fp::HostStateDatabase::kListingAnchorKey));
    EXPECT_FALSE(state->anchor(fp::HostStateDatabase::kListingPageKey));
    EXPECT_TRUE(state->listedItems().empty());
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST_F(SyncDriverTest, AListingThatFailsStartsAgainFromANewAnchorAndTheFirstPage) {
    for (int i = 0; i < 5; ++i) service->putFile("f" + std::to_string(i), root, "f" + std::to_string(i), "x");
    service->listingErrors = {nullptr, std::make_shared<platform::foundation::Error>(
                                           platform::foundation::kCocoaErrorDomain, 4101, "boom")};
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "f4"); }, 10s));
    EXPECT_EQ(service->listedPages, (std::vector<std::size_t>{0, 1, 0, 1}));
    EXPECT_EQ(service->count("anchor"), 2);
}

TEST_F(SyncDriverTest, AFailedListingIsTriedAgainOnlyAfterItsBackoffWhateverAsksForIt) {
    backoffBase = backoffCap = 300ms;
    service->putFile("f", root, "f", "x");
    const auto boom =
        std::make_shared<platform::foundation::Error>(platform::foundation::kCocoaErrorDomain, 4101, "boom");
    service->listingErrors = {boom, boom};
    const auto began = std::chrono::steady_clock::now();
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("list") >= 1; }, 10s));
    // Signals (the extension's polling, the application) during the backoff do not cut it short.
    for (int i = 0; i < 5; ++i) driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "f"); }, 10s));
    // Two failures, each followed by its whole backoff.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 600ms);
    EXPECT_EQ(service->count("anchor"), 3);
}

TEST_F(SyncDriverTest, RunsThatKeepFailingAreToldWhenTheirRetryFailsTooAndAgainWhenOneCompletes) {
    // Shared with the driver, which outlives the test's own variables.
    struct Told {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto told = std::make_shared<Told>();
    runsFailing = [told](const fp::ErrorPtr& failure) {
        std::lock_guard lock(told->mutex);
        told->lines.push_back(failure ? failure->description() : "completes");
    };
    auto toldSoFar = [told] {
        std::lock_guard lock(told->mutex);
        return told->lines;
    };
    auto failure = [](const char* what) {
        return std::make_shared<platform::foundation::Error>(platform::foundation::kCocoaErrorDomain, 4101,
                                                             what);
    };
    service->putFile("f", root, "f", "x");
    // One failure of the first listing, then one of a change run: each retried once and done.
    service->listingErrors = {failure("listing")};
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().fullListings == 1; }, 10s));
    service->scriptChanges({{}, {}, failure("once")});
    driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().changeRuns == 1; }, 10s));
    EXPECT_EQ(toldSoFar(), std::vector<std::string>{});
    // Three in a row: told from the second on, until a run completes.
    for (const char* what : {"first", "second", "third"}) service->scriptChanges({{}, {}, failure(what)});
    driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().changeRuns == 2; }, 10s));
    EXPECT_EQ(toldSoFar(), (std::vector<std::string>{"second", "third", "completes"}));
}

TEST_F(SyncDriverTest, UnaskedAChangeRunComesWhenNoneHasCompletedForThePollInterval) {
    // Moved by hand; shared with the driver, which outlives the test's own variables.
    struct ManualClock {
        std::mutex mutex;
        fp::SyncDriver::Clock::time_point at = fp::SyncDriver::Clock::now();
    };
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->at;
    now = [clock] {
        std::lock_guard lock(clock->mutex);
        return clock->at;
    };
    pollInterval = 10min;
    startDriver();
    settle();  // the first listing completes at minute 0
    // The clock moves, then the worker looks at it (a step wakes it) and does what is due.
    auto at = [&](std::chrono::minutes minutes) {
        {
            std::lock_guard lock(clock->mutex);
            clock->at = start + minutes;
        }
        driver->perform([] {});
        settle();
        return driver->statistics().changeRuns;
    };
    EXPECT_EQ(at(6min), 0);
    driver->signalChanges();  // the application, or the extension's polling
    settle();
    ASSERT_EQ(driver->statistics().changeRuns, 1);
    // Counted from the last completed run, not from the start: nothing is added while others ask.
    EXPECT_EQ(at(12min), 1);
    EXPECT_EQ(at(16min), 2);
    EXPECT_EQ(at(25min), 2);
    EXPECT_EQ(at(26min), 3);
}

TEST_F(SyncDriverTest, HostileNamesAreExcludedWithTheirReasonAndNothingLeavesTheFolder) {
    service->addFolder("A", root, "A");
    const std::vector<std::string> hostile = {
        "..", ".", "../outside", "a/b", std::string("nul\0x", 5), "bell\x07", std::string(256, 'n')};
    for (std::size_t i = 0; i < hostile.size(); ++i)
        service->putFile("h" + std::to_string(i), "A", hostile[i], "pwned");
    service->addFolder("D", root, "..");
    service->putFile("child", "D", "secret", "pwned");
    service->putFile("ok", "A", "fine", "fine");
    startDriver();
    settle();

    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"A/", ""}, {"A/fine", "fine"}}));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"secret", "keep"}}));
    EXPECT_EQ(tree(folder.path() / "replica" / ".."), tree(folder.path()));
    auto pending = state->pendingItems();
    EXPECT_EQ(pending.size(), hostile.size() + 2);
    for (const auto& record : pending) {
        EXPECT_TRUE(record.excluded);
        EXPECT_FALSE(record.excludedReason.empty());
        EXPECT_EQ(service->count("fetch " + record.identifier), 0);
    }
    EXPECT_TRUE(state->checkInvariants().empty());

    // The extension reads them as pending items carrying "excluded from sync" and the reason.
    fp::HostManager manager(tmp, {}, state);
    const auto items = tessel::testing::pendingItemsOf(manager);
    ASSERT_EQ(items.size(), pending.size());
    ASSERT_TRUE(items.front().downloadingError && *items.front().downloadingError);
    EXPECT_TRUE(fp::isFileProviderError(**items.front().downloadingError,
                                        fp::FileProviderErrorCode::excludedFromSync));
}

TEST_F(SyncDriverTest, AFetchedFileThatCannotBePlacedIsRemovedAndNothingLeavesTheFolder) {
    service->addFolder("A", root, "A");
    service->putFile("f", "A", "f", "bytes");
    // While the file comes, its folder is swapped for a link to a folder outside the replica.
    service->beforeFetchAnswer = [&](const std::string&) {
        fs::remove_all(replica / "A");
        fs::create_directory_symlink(outside, replica / "A");
    };
    startDriver();
    settle();

    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"secret", "keep"}}));
    EXPECT_FALSE(logged("not placing A/f").empty());
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(state->item("f")->needsDownload());
}

TEST_F(SyncDriverTest, ChangesRenameMoveEditAndDeleteButNeverTouchUnsentLocalChanges) {
    service->addFolder("A", root, "A");
    service->addFolder("G", root, "Gone");
    service->putFile("keep", "G", "edited locally", "v1");
    service->putFile("drop", "G", "untouched", "v1");
    service->putFile("r", root, "old name", "r");
    service->putFile("e", root, "edit me", "v1");
    service->putFile("l", root, "local", "v1");
    startDriver();
    settle();
    std::ofstream(replica / "Gone" / "edited locally") << "mine";
    std::ofstream(replica / "local") << "mine too";

    service->rename("r", "A", "new name");
    service->putFile("e", root, "edit me", "v2");
    service->putFile("l", root, "local", "v2");
    service->erase("G");
    service->erase("keep");
    service->erase("drop");
    service->scriptChanges({{"r", "e", "l"}, {"G"}, nullptr});
    signalAndSettle();

    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"A/", ""},
                                                                 {"A/new name", "r"},
                                                                 {"Gone/", ""},
                                                                 {"Gone/edited locally", "mine"},
                                                                 {"edit me", "v2"},
                                                                 {"local", "mine too"}}));
    // The kept file no longer belongs to a service item: the local side sends it as new.
    EXPECT_FALSE(state->item("keep"));
    EXPECT_FALSE(state->item("G"));
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST_F(SyncDriverTest, AnItemMissingFromAListingIsDroppedOnlyWhenTheServiceSaysItIsGone) {
    service->addFolder("D", root, "D");
    service->putFile("inside", "D", "inside", "0");
    service->putFile("gone", root, "gone", "1");
    service->putFile("failing", root, "failing", "2");
    service->putFile("hidden", root, "hidden", "3");
    startDriver();
    settle();
    service->erase("D");
    service->erase("inside");
    service->erase("gone");
    service->erase("failing");
    service->lookupErrors["failing"] =
        std::make_shared<platform::foundation::Error>(platform::foundation::kCocoaErrorDomain, 4101, "boom");
    service->hiddenFromListing.insert("hidden");
    driver->requestFullListing();
    settle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"failing", "2"}, {"hidden", "3"}}));
    EXPECT_EQ(service->count("item gone"), 1);
    EXPECT_EQ(service->count("item D"), 1);
    EXPECT_EQ(service->count("item inside"), 0);  // gone with its folder
    EXPECT_TRUE(state->item("failing"));
    EXPECT_TRUE(state->item("hidden"));
    EXPECT_TRUE(state->checkInvariants().empty());
}

// A file the service moved out of a folder the user deleted here waits for the local side (its old
// place is gone on disk). When the run reads it again, a local pass may run while the lookup is
// answered and send the folder's deletion, taking the file's record with it: the answer then
// predates the local change and waits once more. It never dropped out of the waiting ones, which
// left the file on the service and never in the folder.
TEST_F(SyncDriverTest, AServiceMoveOutOfAFolderDeletedHereIsPlacedWhenTheFolderGoesAsItIsReadAgain) {
    service->addFolder("A", root, "A");
    service->addFolder("B", root, "B");
    service->putFile("f", "A", "f", "bytes");
    service->putFile("x", root, "x", "x");
    startDriver();
    settle();
    fs::remove_all(replica / "A");
    service->rename("f", "B", "f");
    // The listing leaves x out: its lookup stands for a local change noted during the run, so the
    // run reads what waits again at its end.
    service->hiddenFromListing.insert("x");
    bool once = false;
    service->beforeItemAnswer = [&](const std::string& identifier) {
        if (identifier == "x") driver->noteChangedHere("x");
        if (identifier != "f" || std::exchange(once, true)) return;
        // The local pass sends the folder's deletion meanwhile: the records below it go.
        state->write([](fp::HostStateDatabase::Transaction& t) {
            t.remove("f");
            t.remove("A");
        });
        driver->noteChangedHere("f");
    };
    driver->requestFullListing();
    settle();
    ASSERT_TRUE(once) << "the file was not read again at the end of the listing";
    signalAndSettle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"B/", ""}, {"B/f", "bytes"}, {"x", "x"}}));
    EXPECT_TRUE(state->checkInvariants().empty());
}

// The service changes files whose place the user changed here (their folder moved or removed,
// the file itself removed) before the local side has sent that: none of them can be placed, so
// none is fetched, at first or at any retry while the local change waits (a large file would come
// down whole each time, only to be thrown away). Once its place is back, the file comes down.
TEST_F(SyncDriverTest, AFileWhosePlaceWentHereIsNotFetchedUntilItIsBack) {
    service->addFolder("A", root, "A");
    service->addFolder("D", root, "D");
    service->putFile("f", "A", "f", "v1");
    service->putFile("g", "D", "g", "v1");
    service->putFile("r", root, "r", "v1");
    startDriver();
    settle();
    fs::rename(replica / "A", replica / "moved");
    fs::remove_all(replica / "D");
    fs::remove(replica / "r");

    service->putFile("f", "A", "f", "v2");
    service->putFile("n", "A", "n", "new");
    service->putFile("g", "D", "g", "v2");
    service->putFile("r", root, "r", "v2");
    service->scriptChanges({{"f", "n", "g", "r"}, {}, nullptr});
    driver->signalChanges();
    // Each is looked at again after its backoff, a few times over.
    for (const char* path : {"A/f", "A/n", "D/g", "r"})
        ASSERT_TRUE(
            driver->waitUntil([&] { return logged("not placing " + std::string(path)).size() >= 3; }, 10s))
            << path;
    EXPECT_EQ(service->count("fetch f"), 1);
    EXPECT_EQ(service->count("fetch n"), 0);
    EXPECT_EQ(service->count("fetch g"), 1);
    EXPECT_EQ(service->count("fetch r"), 1);

    fs::rename(replica / "moved", replica / "A");
    ASSERT_TRUE(driver->waitUntil(
        [&] { return fs::exists(replica / "A" / "n") && readFile(replica / "A" / "f") == "v2"; }, 10s));
    EXPECT_EQ(readFile(replica / "A" / "n"), "new");
    EXPECT_EQ(service->count("fetch f"), 2);
    EXPECT_EQ(service->count("fetch n"), 1);
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST_F(SyncDriverTest, ALocalPassDueWhileFilesArePlacedWaitsForTheirBatchInsteadOfRecordingEachFew) {
    // The watcher reports every file the host places, so the local pass keeps coming due while a
    // large download runs. Each pass needs the placed files recorded (and flushed to disk) first:
    // a pass for every few files would cost a disk flush for every few files.
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        service->putFile("f" + std::to_string(i), root, "file " + std::to_string(i), std::to_string(i));
    using Clock = fp::SyncDriver::Clock;
    std::mutex passMutex;
    int passesWhileDownloading = 0;
    std::optional<Clock::time_point> firstPass, lastPass;
    localPass = [&]() -> std::optional<Clock::time_point> {
        const int downloads = driver->statistics().downloads;
        if (downloads >= kFiles) return std::nullopt;
        if (downloads > 0) {
            std::lock_guard lock(passMutex);
            ++passesWhileDownloading;
            if (!firstPass) firstPass = Clock::now();
            lastPass = Clock::now();
        }
        return Clock::now() + 1ms;  // due again at once, as under a steady stream of events
    };
    startDriver();
    settle();

    ASSERT_EQ(tree(replica).size(), static_cast<std::size_t>(kFiles));
    EXPECT_TRUE(state->checkInvariants().empty());
    std::lock_guard lock(passMutex);
    // At most about two passes per batch age (a quarter of a second), however slow the machine.
    const auto span = firstPass ? *lastPass - *firstPass : Clock::duration{};
    EXPECT_LE(passesWhileDownloading, 3 + 2 * static_cast<int>(span / 250ms))
        << "over " << (span / 1ms) << " ms";
}

TEST_F(SyncDriverTest, PlacedDownloadsAreDeclaredToTheWatcherSoOnlyTheUsersChangesAreReported) {
    service->addFolder("A", root, "A");
    std::vector<std::string> files;
    for (int i = 0; i < 10; ++i) {
        service->putFile("r" + std::to_string(i), root, "r" + std::to_string(i), "root file");
        service->putFile("a" + std::to_string(i), "A", "a" + std::to_string(i), "file in A");
        files.push_back("r" + std::to_string(i));
        files.push_back("A/a" + std::to_string(i));
    }
    fs::create_directories(replica);
    RecordingSystemLogger logger{"FolderWatcher"};
    WatchEventLog events;
    auto watcher = std::make_unique<fp::FolderWatcher>(replica, events.handler(), logger);
    expectWrite = [&watcher](const std::string& path) { return watcher->expectWrite(path); };
    startDriver();
    settle();
    ASSERT_EQ(tree(replica).size(), files.size() + 1);

    // Events come in the kernel's order: once this one is in, so is everything placed before it.
    std::ofstream(replica / "sentinel") << "";
    ASSERT_TRUE(events.waitForEvent({fp::WatchEvent::Kind::written, "sentinel", {}, false}));
    for (const auto& file : files) EXPECT_TRUE(eventsAbout(events.events(), file).empty()) << file;
    // The user's edit right after a download is the user's.
    std::ofstream(replica / "A" / "a3", std::ios::app) << " and more";
    EXPECT_TRUE(events.waitForEvent({fp::WatchEvent::Kind::written, "A/a3", {}, false}));
    driver->stop();
}

TEST_F(SyncDriverTest, AListingAppliedInChunksPlacesChildrenListedBeforeTheirFoldersAndDropsWhatIsGone) {
    // The listing comes in identifier order: every file before its folder, the deepest folder
    // first, so chunks of two cut it between items and their folders three levels deep.
    listingChunkSize = 2;
    service->addFolder("f3", root, "Top");
    service->addFolder("f2", "f3", "Middle");
    service->addFolder("f1", "f2", "Deep");
    service->putFile("a0", root, "at the root", "0");
    service->putFile("a1", "f1", "deep", "1");
    service->putFile("a2", "f2", "middle", "2");
    service->putFile("a3", "f3", "top", "3");
    for (int i = 0; i < 5; ++i)
        service->putFile("b" + std::to_string(i), "f1", "more " + std::to_string(i), "b");
    service->addFolder("e0", "f2", "Empty");
    startDriver();
    settle();
    std::map<std::string, std::string> expected{{"Top/", ""},
                                                {"Top/top", "3"},
                                                {"Top/Middle/", ""},
                                                {"Top/Middle/middle", "2"},
                                                {"Top/Middle/Empty/", ""},
                                                {"Top/Middle/Deep/", ""},
                                                {"Top/Middle/Deep/deep", "1"},
                                                {"at the root", "0"}};
    for (int i = 0; i < 5; ++i) expected["Top/Middle/Deep/more " + std::to_string(i)] = "b";
    EXPECT_EQ(tree(replica), expected);
    EXPECT_EQ(logged("is not known"), std::vector<std::string>{});
    EXPECT_EQ(logged("listing: "), std::vector<std::string>{"listing: 13 item(s)"});
    EXPECT_EQ(service->count("anchor"), 1);
    EXPECT_TRUE(state->checkInvariants().empty());

    // Left out of a later listing: the deep folder (its items go with it unasked), a file at the
    // root, and a file the lookup still finds.
    for (const auto& id : {"f1", "a1", "b0", "b1", "b2", "b3", "b4", "a0"}) service->erase(id);
    service->hiddenFromListing.insert("a2");
    driver->requestFullListing();
    settle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"Top/", ""},
                                                                 {"Top/top", "3"},
                                                                 {"Top/Middle/", ""},
                                                                 {"Top/Middle/middle", "2"},
                                                                 {"Top/Middle/Empty/", ""}}));
    EXPECT_EQ(service->count("item f1"), 1);
    EXPECT_EQ(service->count("item a0"), 1);
    EXPECT_EQ(service->count("item a2"), 1);
    EXPECT_EQ(service->count("item a1"), 0);
    EXPECT_EQ(service->count("item b0"), 0);
    EXPECT_FALSE(state->item("a1"));
    EXPECT_TRUE(state->item("a2"));
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST_F(SyncDriverTest, AnItemWaitingForANameFreedInALaterChunkIsPlacedInTheSameListing) {
    listingChunkSize = 2;
    service->putFile("a0", root, "first", "0");
    service->putFile("m1", root, "x", "m1");
    service->putFile("m9", root, "y", "m9");
    for (int i = 0; i < 3; ++i) service->putFile("p" + std::to_string(i), root, "p" + std::to_string(i), "p");
    startDriver();
    settle();
    // In chunks of two (a0 m1, m9 p0, p1 p2): m1 wants the name m9 holds until the next chunk
    // moves it away.
    service->rename("m1", root, "y");
    service->rename("m9", root, "z");
    driver->requestFullListing();
    settle();
    EXPECT_EQ(tree(replica),
              (std::map<std::string, std::string>{
                  {"first", "0"}, {"y", "m1"}, {"z", "m9"}, {"p0", "p"}, {"p1", "p"}, {"p2", "p"}}));
    EXPECT_EQ(logged("cannot place"), std::vector<std::string>{});
    EXPECT_EQ(service->count("anchor"), 2);  // no further listing was needed
    EXPECT_TRUE(state->checkInvariants().empty());
}

// A listing that ends with an item whose path another item holds is followed by another, to place
// it once the other has gone; while it stays held, each waits twice as long as the one before,
// and once it is placed, none follows.
TEST_F(SyncDriverTest, ListingsThatEndWithAnItemStillHeldWaitOutAGrowingBackoff) {
    backoffBase = 100ms;
    backoffCap = 1600ms;
    service->putFile("a", root, "same", "a");
    service->putFile("b", root, "same", "b");  // the service's own two files of one name
    startDriver();
    // The fifth comes 800 ms after the fourth (100, 200, 400, then 800 ms after each).
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("anchor") >= 4; }, 20s));
    const auto fourth = std::chrono::steady_clock::now();
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("anchor") >= 5; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - fourth, 600ms);
    EXPECT_GE(logged("cannot place b").size(), 5u);

    service->rename("b", root, "other");
    settle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"same", "a"}, {"other", "b"}}));
    const auto listings = service->count("anchor");
    signalAndSettle();
    EXPECT_EQ(service->count("anchor"), listings);
    EXPECT_TRUE(driver->isSettled());
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST_F(SyncDriverTest, AnExpiredAnchorLeadsToACompleteListingAfterTheChangeRunEnded) {
    service->putFile("a", root, "a", "1");
    startDriver();
    settle();
    service->putFile("b", root, "b", "2");
    service->scriptChanges({{}, {}, fileProviderFailure(fp::FileProviderErrorCode::syncAnchorExpired)});
    {
        std::lock_guard lock(service->mutex);
        service->calls.clear();
    }
    signalAndSettle();
    auto calls = service->journal();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "changes");
    EXPECT_EQ(calls[1], "anchor");
    EXPECT_EQ(calls[2], "list");
    EXPECT_EQ(readFile(replica / "b"), "2");
}

// A change run reports a new folder but not what it holds (its items changed in the folder's own
// container, which the feed does not name): the host lists the folder itself, and each subfolder
// that listing finds, so every file is on disk without anyone opening the folder.
TEST_F(SyncDriverTest, AFolderArrivingInAChangeRunIsListedWithItsSubfoldersAndItsFilesComeDown) {
    service->addFolder("A", root, "A");
    service->putFile("a", "A", "a.txt", "alpha");
    startDriver();
    settle();
    // The first listing holds every item: it lists no folder on its own.
    EXPECT_TRUE(service->folderEnumerations().empty());

    service->addFolder("N", root, "New");
    for (int i = 0; i < 3; ++i)
        service->putFile("n" + std::to_string(i), "N", "file " + std::to_string(i), "n" + std::to_string(i));
    service->addFolder("S", "N", "Sub");
    service->putFile("s", "S", "deep.txt", "deep");
    service->addFolder("E", "S", "Empty");
    service->scriptChanges({{"N"}, {}, nullptr});
    signalAndSettle();

    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"A/", ""},
                                                                 {"A/a.txt", "alpha"},
                                                                 {"New/", ""},
                                                                 {"New/Sub/", ""},
                                                                 {"New/Sub/Empty/", ""},
                                                                 {"New/Sub/deep.txt", "deep"},
                                                                 {"New/file 0", "n0"},
                                                                 {"New/file 1", "n1"},
                                                                 {"New/file 2", "n2"}}));
    EXPECT_EQ(service->folderEnumerations(),
              (std::vector<std::pair<std::string, bool>>{{"N", false}, {"S", false}, {"E", false}}));
    // Pages as large as the extension gives (this one gives two items a page).
    EXPECT_EQ(service->count("list N 1"), 1);
    for (auto size : service->suggestedFolderPageSizes) EXPECT_EQ(size, 1000);
    EXPECT_TRUE(state->unlistedFolders().empty());
    EXPECT_TRUE(state->checkInvariants().empty());

    // Listed once: later runs that do not report the folder again leave it alone.
    signalAndSettle();
    EXPECT_EQ(service->folderEnumerations().size(), 3u);
}

// The folder stays marked in the state until its last page is applied: a stop (or a kill) in the
// middle of its listing is taken up at the next start.
TEST_F(SyncDriverTest, ANewFoldersListingCutShortIsTakenUpAgainAfterARestart) {
    startDriver();
    settle();
    service->addFolder("N", root, "New");
    for (int i = 0; i < 5; ++i)
        service->putFile("n" + std::to_string(i), "N", "file " + std::to_string(i), "n" + std::to_string(i));
    std::promise<void> held;
    service->beforeFolderPage = [&held](const std::string& folder, std::size_t page) {
        if (folder != "N" || page != 1) return true;
        held.set_value();
        return false;  // never answered: the stop finds the listing under way
    };
    service->scriptChanges({{"N"}, {}, nullptr});
    driver->signalChanges();
    ASSERT_EQ(held.get_future().wait_for(10s), std::future_status::ready);
    driver->stop();
    EXPECT_EQ(state->unlistedFolders(), std::vector<fp::ItemIdentifier>{"N"});
    EXPECT_FALSE(fs::exists(replica / "New" / "file 4"));

    service->beforeFolderPage = nullptr;
    restartDriver();
    settle();
    std::map<std::string, std::string> expected{{"New/", ""}};
    for (int i = 0; i < 5; ++i) expected["New/file " + std::to_string(i)] = "n" + std::to_string(i);
    EXPECT_EQ(tree(replica), expected);
    EXPECT_TRUE(state->unlistedFolders().empty());
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST_F(SyncDriverTest, AFileLeftOnDiskWithoutARecordIsAdoptedWhenEqualAndKeptBesideWhenNot) {
    service->putFile("same", root, "same", "equal bytes");
    service->putFile("diff", root, "diff", "service bytes");
    fs::create_directories(replica);
    std::ofstream(replica / "same") << "equal bytes";
    std::ofstream(replica / "diff") << "local bytes";
    struct stat before {};
    ::stat((replica / "same").c_str(), &before);
    startDriver();
    settle();
    struct stat after {};
    ::stat((replica / "same").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);  // adopted, not replaced
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"diff", "service bytes"},
                                                                 {"diff (conflicted copy)", "local bytes"},
                                                                 {"same", "equal bytes"}}));
    EXPECT_TRUE(state->itemsNeedingDownload().empty());
}

TEST_F(SyncDriverTest, FailedDownloadsBackOffAndSucceedLater) {
    service->putFile("f", root, "f", "bytes");
    auto failure =
        std::make_shared<platform::foundation::Error>(platform::foundation::kCocoaErrorDomain, 4101, "boom");
    service->fetchErrors["f"] = {failure, failure};
    startDriver();
    // A placed file is recorded with its batch, after it appears on disk.
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().downloads >= 1; }, 10s));
    EXPECT_EQ(readFile(replica / "f"), "bytes");
    EXPECT_EQ(service->count("fetch f"), 3);
    EXPECT_TRUE(state->item("f")->lastError.empty());
}

// A file of the user's waits at a path for the service's version to be compared with it (here
// one found at the first start; an edit over a version not brought down yet waits the same way).
// When that version can never be downloaded (its bytes never match the service's digest), the
// user's file is not held back for good: after a few failed attempts it takes a conflict name,
// for the local side to send as a new item, and the download goes on into the path left free.
TEST_F(SyncDriverTest, AFileWaitingForADownloadThatKeepsFailingIsKeptBesideAfterItsRetries) {
    service->putFile("f", root, "f", "service bytes");
    auto failure = std::make_shared<platform::foundation::Error>(
        platform::foundation::kCocoaErrorDomain, 4101, "the contents received are not the service's");
    service->fetchErrors["f"] = std::deque<fp::ErrorPtr>(1000, failure);
    fs::create_directories(replica);
    std::ofstream(replica / "f") << "local bytes";
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "f (conflicted copy)"); }, 10s));
    EXPECT_FALSE(fs::exists(replica / "f"));
    EXPECT_GE(service->count("fetch f"), 5);
    {
        std::lock_guard lock(service->mutex);
        service->fetchErrors.erase("f");
    }
    ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "f"); }, 10s));
    settle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"f", "service bytes"},
                                                                 {"f (conflicted copy)", "local bytes"}}));
}

TEST_F(SyncDriverTest, ADriverWaitingToRetryADownloadIsNotSettledUntilTheRetryIsDone) {
    // Three failures a second apart: the driver waits for a retry for seconds, idle meanwhile.
    backoffBase = 1s;
    backoffCap = 1s;
    service->putFile("f", root, "f", "bytes");
    auto failure =
        std::make_shared<platform::foundation::Error>(platform::foundation::kCocoaErrorDomain, 4101, "boom");
    service->fetchErrors["f"] = {failure, failure, failure};
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("fetch f") >= 1; }, 10s));
    ASSERT_TRUE(driver->waitUntilIdle(10s));
    EXPECT_FALSE(driver->isSettled());
    ASSERT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 20s));
    EXPECT_EQ(readFile(replica / "f"), "bytes");
    EXPECT_EQ(service->count("fetch f"), 4);
}

// A failed download's retry is forgotten only when a later download of the item is recorded: once
// the item needs no download any more (deleted on the service, or its local edit sent), the due
// retry asks for a download pass at every turn of the worker, which finds nothing to fetch, for
// ever: a core kept busy and a host that never settles. Enable with the fix.
TEST_F(SyncDriverTest, ARetryOfADownloadWhoseItemWentLeavesTheDriverSettled) {
    service->putFile("f", root, "f", "bytes");
    auto failure =
        std::make_shared<platform::foundation::Error>(platform::foundation::kCocoaErrorDomain, 4101, "boom");
    service->fetchErrors["f"] = {failure};
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("fetch f") >= 1; }, 10s));
    service->erase("f");
    service->scriptChanges({{}, {"f"}, nullptr});
    driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return !state->item("f"); }, 10s));
    const auto fetches = service->count("fetch f");
    EXPECT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 5s));
    EXPECT_EQ(service->count("fetch f"), fetches);
}

TEST_F(SyncDriverTest, NotAuthenticatedPausesStartsTheSignInOnceAndResumesOnlyOnItsOwnCauses) {
    service->putFile("f", root, "f", "bytes");
    service->listingErrors = {fileProviderFailure(fp::FileProviderErrorCode::notAuthenticated)};
    startDriver();
    settle();
    const std::string domain = platform::foundation::kFileProviderErrorDomain;
    EXPECT_TRUE(driver->isPaused(domain, -1000));
    for (int i = 0; i < 3; ++i) signalAndSettle();
    driver->errorResolved(domain, -1004);  // the extension's start-up signal: not ours
    driver->authStatusChanged(false);      // a sign-out notice
    driver->signInFinished(1);             // the sheet was cancelled
    settle();
    EXPECT_TRUE(driver->isPaused(domain, -1000));
    EXPECT_EQ(signIns, 1);
    EXPECT_FALSE(fs::exists(replica / "f"));
    EXPECT_EQ(service->count("list"), 1);

    driver->signInFinished(0);
    ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "f"); }, 10s));
    EXPECT_FALSE(driver->isPaused());
}

TEST_F(SyncDriverTest, EachResumeLiftsOnlyItsOwnPause) {
    backoffBase = backoffCap = 600s;  // no retry of its own while the test looks
    const std::string domain = platform::foundation::kFileProviderErrorDomain;
    struct Case {
        const char* what;
        fp::FileProviderErrorCode cause;
        std::function<void(fp::SyncDriver&)> resume;
    };
    const std::vector<Case> cases = {
        {"reachability returns", fp::FileProviderErrorCode::serverUnreachable,
         [](fp::SyncDriver& d) { d.reachabilityChanged(true); }},
        {"unreachable resolved", fp::FileProviderErrorCode::serverUnreachable,
         [domain](fp::SyncDriver& d) { d.errorResolved(domain, -1004); }},
        {"token stored again", fp::FileProviderErrorCode::notAuthenticated,
         [](fp::SyncDriver& d) { d.authStatusChanged(true); }},
        {"not authenticated resolved", fp::FileProviderErrorCode::notAuthenticated,
         [domain](fp::SyncDriver& d) { d.errorResolved(domain, -1000); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(replica);
        fs::remove(folder.path() / "state.sqlite");
        service = std::make_shared<ScriptedExtension>(tmp);
        service->putFile("f", root, "f", "bytes");
        service->listingErrors = {fileProviderFailure(c.cause)};
        if (driver) driver->stop();
        driver.reset();
        state.reset();
        fs::remove(folder.path() / "state.sqlite-wal");
        fs::remove(folder.path() / "state.sqlite-shm");
        fs::remove(folder.path() / "state.sqlite");
        startDriver();
        settle();
        ASSERT_TRUE(driver->isPaused(domain, static_cast<std::int64_t>(c.cause)));
        driver->reachabilityChanged(false);
        driver->errorResolved(platform::foundation::kURLErrorDomain, static_cast<std::int64_t>(c.cause));
        settle();
        EXPECT_TRUE(driver->isPaused());
        c.resume(*driver);
        ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "f"); }, 10s));
    }
}

// Another device deletes a file in a folder the user replaced here by a link (or by a file): the
// deletion reaches nothing through it, and the run goes on past it. Every run failed at it once,
// so the anchor never moved and nothing of the service came down again.
TEST_F(SyncDriverTest, ADeletionUnderAFolderReplacedHereIsAppliedToTheStateAndTheRunGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& place)> replace;
    };
    const Case cases[] = {
        {"a link to a folder outside",
         [&](const fs::path& place) { fs::create_directory_symlink(outside, place); }},
        {"a link to a folder inside",
         [&](const fs::path& place) {
             fs::create_directories(replica / "elsewhere");
             std::ofstream(replica / "elsewhere" / "a.txt") << "mine";
             fs::create_directory_symlink(replica / "elsewhere", place);
         }},
        {"a file", [](const fs::path& place) { std::ofstream(place) << "a file now"; }},
    };
    startDriver();
    settle();
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(run++);
        service->addFolder("d" + n, root, "d" + n);
        service->putFile("a" + n, "d" + n, "a.txt", "alpha");
        service->scriptChanges({{"d" + n}, {}, nullptr});
        signalAndSettle();
        ASSERT_EQ(readFile(replica / ("d" + n) / "a.txt"), "alpha");
        fs::remove_all(replica / ("d" + n));
        c.replace(replica / ("d" + n));
        const auto before = tree(replica);

        service->erase("a" + n);
        service->putFile("later" + n, root, "later" + n, "later");
        service->scriptChanges({{"later" + n}, {"a" + n}, nullptr});
        const auto runs = driver->statistics().changeRuns;
        signalAndSettle();
        EXPECT_EQ(driver->statistics().changeRuns, runs + 1);
        EXPECT_EQ(logged("step failed"), std::vector<std::string>{});
        EXPECT_FALSE(state->item("a" + n));
        EXPECT_TRUE(state->item("d" + n));
        auto expected = before;
        expected["later" + n] = "later";
        EXPECT_EQ(tree(replica), expected);
        EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"secret", "keep"}}));
        EXPECT_TRUE(state->checkInvariants().empty());
    }
}

// The service moves a folder (or a file) that the user replaced here by a link. The link is the
// user's own, which the local side never sends: nothing here would ever settle a wait for it, so
// the item does not wait. It is placed anew where the service has it now, what it holds brought
// down there, and the link stays where it is, pointing where it did.
TEST_F(SyncDriverTest, AnItemTheServiceMovedFromWhereALinkStandsHereIsPlacedAnewAndTheLinkStays) {
    service->addFolder("D", root, "D");
    service->addFolder("S", "D", "S");
    service->putFile("f", "S", "f", "deep");
    service->putFile("g", "D", "g", "top");
    service->putFile("r", root, "r", "file");
    startDriver();
    settle();
    for (const char* place : {"D", "r"}) {
        fs::remove_all(replica / place);
        fs::create_directory_symlink(outside, replica / place);
    }
    state->write([&](fp::HostStateDatabase::Transaction& t) {
        for (const char* id : {"D", "r"}) {  // as the local side shows them
            auto replaced = *state->item(id);
            replaced.lastError = "not a regular file";
            t.put(replaced);
        }
    });
    service->rename("D", root, "D2");
    service->rename("r", root, "r2");
    service->scriptChanges({{"D", "r"}, {}, nullptr});
    signalAndSettle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"D", "->"},
                                                                 {"D2/", ""},
                                                                 {"D2/S/", ""},
                                                                 {"D2/S/f", "deep"},
                                                                 {"D2/g", "top"},
                                                                 {"r", "->"},
                                                                 {"r2", "file"}}));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"secret", "keep"}}));
    EXPECT_TRUE(state->pendingItems().empty());
    EXPECT_EQ(state->item("f")->path, "D2/S/f");
    EXPECT_TRUE(state->itemsNeedingDownload().empty());
    EXPECT_TRUE(state->checkInvariants().empty());
}

// The disk refuses what the service changed in one folder (here: the folder refuses every change
// of what it holds, as an unwritable or full disk would): a new folder cannot be made in it, a
// deleted file cannot be removed from it. Each is set aside and shown pending where it has a
// record, and the run applies the rest and moves its anchor on. Each is looked up again on a
// backoff of its own, doubling, across a restart too, and applied once the disk takes it.
TEST_F(SyncDriverTest, WhatTheDiskRefusesIsSetAsideAndTriedAgainOnItsOwnWhileTheRunMovesOn) {
    service->addFolder("A", root, "A");
    service->putFile("g", "A", "gone", "g");
    startDriver();
    settle();
    auto refusing = std::make_unique<RefusingFolder>(replica / "A");
    if (!refusing->refuses()) GTEST_SKIP() << "this file system cannot make a folder refuse changes";

    service->addFolder("N", "A", "New");
    service->putFile("n", "N", "inside", "inside");
    service->erase("g");
    service->putFile("t", root, "top", "top");
    service->scriptChanges({{"N", "n", "t"}, {"g"}, nullptr});
    signalAndSettle();
    EXPECT_EQ(driver->statistics().changeRuns, 1);
    EXPECT_EQ(logged("step failed"), std::vector<std::string>{});
    EXPECT_EQ(state->anchor(fp::HostStateDatabase::kWorkingSetAnchorKey), fp::SyncAnchor{std::byte{2}});
    EXPECT_EQ(readFile(replica / "top"), "top");
    EXPECT_FALSE(state->item("N"));
    ASSERT_TRUE(state->item("g"));
    EXPECT_TRUE(state->item("g")->isPending());
    EXPECT_TRUE(state->item("g")->lastError.starts_with("The service's change cannot be applied here yet: "))
        << state->item("g")->lastError;
    // Looked up again after 20, 40 and 80 ms, then every 80 ms (the cap).
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("item N") >= 3; }, 10s));
    for (const char* delay : {"20 ms", "40 ms", "80 ms"})
        EXPECT_FALSE(
            logged("set aside the service's change of N, tried again in " + std::string(delay)).empty())
            << delay;
    EXPECT_EQ(service->count("changes"), 1);
    EXPECT_FALSE(driver->isSettled());

    // Kept across a restart: tried again, with no change run to report them.
    driver->stop();
    const auto lookupsOfG = service->count("item g");
    restartDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("item g") >= lookupsOfG + 2; }, 10s));
    refusing.reset();
    ASSERT_TRUE(driver->waitUntil(
        [&] { return fs::exists(replica / "A" / "New" / "inside") && !state->item("g"); }, 10s));
    ASSERT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 10s));
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{
                                 {"A/", ""}, {"A/New/", ""}, {"A/New/inside", "inside"}, {"top", "top"}}));
    EXPECT_TRUE(state->pendingItems().empty());
    EXPECT_TRUE(state->checkInvariants().empty());
    const auto lookups = service->count("item N") + service->count("item g");
    signalAndSettle();
    EXPECT_EQ(service->count("item N") + service->count("item g"), lookups);
}

// A change of the service waits for the user's change of the same item here (the file's folder was
// removed here; the local side sends that first). Read again, nothing shown of it changed: nobody
// hears of the pending list. A local pass that sent nothing settled nothing that waits: it asks
// for no change run. Either alone made a loop of notices, passes, change runs and lookups, every
// half second for good.
TEST_F(SyncDriverTest, AWaitingChangeReadAgainUnchangedNoticesNobodyAndAPassThatSentNothingAsksForNoRun) {
    service->addFolder("A", root, "A");
    service->putFile("f", "A", "f", "bytes");
    std::atomic<int> notices{0};
    std::atomic<bool> sendOnce{false};
    pendingItemsApplied = [&] {
        ++notices;
        driver->scheduleLocalPass(fp::SyncDriver::Clock::now());  // the sender's notice runs in a pass
    };
    localPass = [&]() -> std::optional<fp::SyncDriver::Clock::time_point> {
        if (sendOnce.exchange(false)) driver->noteChangedHere("f");
        return std::nullopt;
    };
    startDriver();
    settle();
    state->write([&](fp::HostStateDatabase::Transaction& t) {
        auto f = *state->item("f");
        f.lastError = "an upload failed";  // pending
        t.put(f);
    });
    fs::remove_all(replica / "A");
    service->rename("f", "A", "g");
    service->scriptChanges({{"f"}, {}, nullptr});
    signalAndSettle();
    ASSERT_FALSE(logged("waiting with the service's change of f").empty());
    EXPECT_EQ(notices, 0);

    const auto runs = service->count("changes");
    driver->scheduleLocalPass(fp::SyncDriver::Clock::now());
    EXPECT_FALSE(driver->waitUntil([&] { return service->count("changes") > runs; }, 500ms));
    EXPECT_EQ(service->count("item f"), 0);
    EXPECT_EQ(notices, 0);

    // A pass that changed the item on the service is followed by a run, which reads it again.
    sendOnce = true;
    driver->scheduleLocalPass(fp::SyncDriver::Clock::now());
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("item f") == 1; }, 10s));
    settle();
    EXPECT_FALSE(driver->waitUntil([&] { return service->count("changes") > runs + 1; }, 500ms));
    EXPECT_EQ(service->count("item f"), 1);
}

// A folder removed here stays on the service, excluded, for what it holds that cannot be here
// (kKeptForItemsNotHeldHere), and so does a folder kept so inside it. The inner folder reported
// again (its date changed) is not a thing this computer can hold: the outer one is not made again,
// which made it again, empty, after every report. A file that can be here brings both back.
TEST_F(SyncDriverTest, AKeptFolderInsideAKeptFolderDoesNotBringItBackButAFileThatCanBeHereDoes) {
    service->addFolder("O", root, "Outer");
    service->addFolder("I", "O", "Inner");
    service->putFile("bad", "I", std::string(256, 'n'), "too long a name");
    startDriver();
    settle();
    ASSERT_EQ(tree(replica), (std::map<std::string, std::string>{{"Outer/", ""}, {"Outer/Inner/", ""}}));
    // What the local side leaves when the user removes Outer: both kept away from the disk.
    fs::remove_all(replica / "Outer");
    state->write([&](fp::HostStateDatabase::Transaction& t) {
        for (const char* id : {"O", "I"}) {
            auto kept = *state->item(id);
            kept.excluded = true;
            kept.excludedReason = fp::kKeptForItemsNotHeldHere;
            kept.path.reset();
            kept.identity.reset();
            t.put(kept);
        }
    });
    ASSERT_TRUE(state->checkInvariants().empty());

    service->addFolder("I", "O", "Inner");  // a new date
    service->scriptChanges({{"I"}, {}, nullptr});
    signalAndSettle();
    EXPECT_TRUE(tree(replica).empty());
    EXPECT_EQ(logged("made Outer again"), std::vector<std::string>{});
    EXPECT_EQ(state->item("O")->excludedReason, fp::kKeptForItemsNotHeldHere);
    EXPECT_EQ(state->item("I")->excludedReason, fp::kKeptForItemsNotHeldHere);

    service->putFile("fine", "I", "fine", "fine");
    service->scriptChanges({{"fine"}, {}, nullptr});
    signalAndSettle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{
                                 {"Outer/", ""}, {"Outer/Inner/", ""}, {"Outer/Inner/fine", "fine"}}));
    EXPECT_TRUE(state->checkInvariants().empty());
}

// A local pass that keeps failing (its cause outlasts it: a disk that refuses, a damaged file) is
// tried again on a backoff of its own, doubling to the cap. It forces no change run, and a change
// run that completes meanwhile neither resets nor cuts short its backoff: a failed pass forced a
// run, whose completion reset the backoff, in a cycle of a run, a full walk of the disk and a
// listing every two seconds for as long as the cause lasted.
TEST_F(SyncDriverTest, ALocalPassThatKeepsFailingBacksOffOnItsOwnAndForcesNoChangeRun) {
    backoffBase = 50ms;
    backoffCap = 400ms;
    using Clock = fp::SyncDriver::Clock;
    std::mutex passMutex;
    std::vector<Clock::time_point> attempts;
    std::atomic<bool> failing{true};
    localPass = [&]() -> std::optional<Clock::time_point> {
        {
            std::lock_guard lock(passMutex);
            attempts.push_back(Clock::now());
        }
        if (failing) throw std::runtime_error("the disk refuses");
        return std::nullopt;
    };
    auto attemptsSoFar = [&] {
        std::lock_guard lock(passMutex);
        return attempts;
    };
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return attemptsSoFar().size() >= 6; }, 10s));
    EXPECT_EQ(service->count("changes"), 0);
    EXPECT_EQ(service->count("anchor"), 1);  // the first listing only

    // A change run that completes meanwhile.
    driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().changeRuns == 1; }, 10s));
    const auto before = attemptsSoFar().size();
    ASSERT_TRUE(driver->waitUntil([&] { return attemptsSoFar().size() >= before + 2; }, 10s));
    EXPECT_EQ(service->count("changes"), 1);
    const auto times = attemptsSoFar();
    std::chrono::milliseconds expected = backoffBase;
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], expected) << "attempt " << i;
        expected = std::min(backoffCap, expected * 2);
    }

    // Once it passes, passes come when asked again.
    failing = false;
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().localPasses == 1; }, 10s));
    driver->scheduleLocalPass(Clock::now());
    ASSERT_TRUE(driver->waitUntil([&] { return driver->statistics().localPasses == 2; }, 10s));
    EXPECT_LT(attemptsSoFar().back() - *(attemptsSoFar().end() - 2), backoffCap);
}

// Two items of one name on the service: the second waits for a listing to find its name free. The
// block outlasts a few listings: no more follow (one every five minutes, for good, listed the whole
// account for nothing). The item is pending with its reason, and is looked at again when a change
// run reports something in its folder, or the item itself.
TEST_F(SyncDriverTest, ABlockThatOutlastsAFewListingsStopsThemAndWaitsForItsFolderToChange) {
    backoffBase = 20ms;
    backoffCap = 160ms;
    service->addFolder("F", root, "F");
    service->putFile("a", "F", "same", "a");
    service->putFile("b", "F", "same", "b");
    service->putFile("x", root, "x", "x");
    startDriver();
    ASSERT_TRUE(driver->waitUntil([&] { return !logged("not placing b until").empty(); }, 10s));
    ASSERT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 10s));
    const auto listings = service->count("anchor");
    EXPECT_EQ(listings, 6);  // the first, and five more
    EXPECT_FALSE(driver->waitUntil([&] { return service->count("anchor") > listings; }, 500ms));
    ASSERT_TRUE(state->item("b"));
    EXPECT_TRUE(state->item("b")->excluded);
    EXPECT_EQ(state->item("b")->excludedReason,
              "Another item in its folder on the service has the same name");
    EXPECT_TRUE(state->checkInvariants().empty());

    // Something elsewhere changes: nothing is asked about b.
    service->putFile("x", root, "x", "x2");
    service->scriptChanges({{"x"}, {}, nullptr});
    signalAndSettle();
    EXPECT_EQ(service->count("item b"), 0);

    // The other item leaves the name: its folder's report has b looked at again, and placed.
    service->rename("a", "F", "other");
    service->scriptChanges({{"a"}, {}, nullptr});
    signalAndSettle();
    EXPECT_EQ(service->count("item b"), 1);
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{
                                 {"F/", ""}, {"F/other", "a"}, {"F/same", "b"}, {"x", "x2"}}));
    EXPECT_TRUE(state->pendingItems().empty());
    EXPECT_EQ(service->count("anchor"), listings);

    // Blocked again by a rename of its own (relisted six times, from the run that found it),
    // given up on again: once reported with a free name, it is placed.
    service->rename("b", "F", "other");
    service->scriptChanges({{"b"}, {}, nullptr});
    driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return service->count("anchor") == listings + 6; }, 10s));
    ASSERT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 10s));
    EXPECT_EQ(state->item("b")->path, "F/same");  // its earlier place, pending with the reason
    EXPECT_EQ(state->item("b")->lastError, "Another item in its folder on the service has the same name");
    service->rename("b", "F", "third");
    service->scriptChanges({{"b"}, {}, nullptr});
    signalAndSettle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{
                                 {"F/", ""}, {"F/other", "a"}, {"F/third", "b"}, {"x", "x2"}}));
    EXPECT_TRUE(state->pendingItems().empty());
    EXPECT_EQ(service->count("anchor"), listings + 6);
    EXPECT_TRUE(state->checkInvariants().empty());
}

TEST(FolderRequestThrottle, AFolderIsAskedForAtMostOncePerIntervalEachOnItsOwnClock) {
    fp::FolderRequestThrottle throttle(30s);
    const fp::FolderRequestThrottle::Clock::time_point start{};
    struct Step {
        const char* folder;
        std::chrono::milliseconds at;
        bool admitted;
    };
    const Step steps[] = {
        {"A", 0ms, true},        // the first opening
        {"A", 10'000ms, false},  // opened again while the interval runs
        {"B", 10'000ms, true},   // another folder has an interval of its own
        {"A", 29'999ms, false},
        {"A", 30'000ms, true},  // the interval counts from the last request, not the
                                // last opening
        {"B", 39'999ms, false},
        {"A", 59'999ms, false},
        {"B", 40'000ms, true},
        {"A", 60'000ms, true},
    };
    for (const auto& step : steps)
        EXPECT_EQ(throttle.admit(step.folder, start + step.at), step.admitted)
            << step.folder << " at " << step.at.count() << " ms";
}

TEST_F(SyncDriverTest, AnOpenedFolderIsEnumeratedAsTheFileViewerAtMostOncePerIntervalAndItsAnswerApplied) {
    service->addFolder("A", root, "A");
    service->putFile("a", "A", "a.txt", "alpha");
    startDriver();
    settle();
    fp::OpenedFolderEnumerator::Clock::time_point now{};
    fp::OpenedFolderEnumerator::Options options;
    options.interval = 30s;
    options.now = [&now] { return now; };
    options.log = [](const std::string&) {};
    fp::OpenedFolderEnumerator opened(state, std::make_shared<fp::ReplicaFolder>(replica), options);
    opened.start(*driver, service);

    // New on the service, with no change run to say so: the folder's own listing brings it.
    service->putFile("n", "A", "new.txt", "fresh");
    opened.folderOpened("A");
    opened.folderOpened("A");
    ASSERT_TRUE(opened.waitForAnswered(1, 10s));
    settle();
    EXPECT_EQ(readFile(replica / "A" / "new.txt"), "fresh");
    EXPECT_EQ(service->folderEnumerations(), (std::vector<std::pair<std::string, bool>>{{"A", true}}));

    // Within the interval nothing more is asked; the root, a file and unknown paths are not A.
    now += 29s;
    opened.folderOpened("A");
    opened.folderOpened("A/a.txt");
    opened.folderOpened("no such folder");
    opened.folderOpened("");
    ASSERT_TRUE(opened.waitForAnswered(2, 10s));
    now += 1s;
    opened.folderOpened("A");
    ASSERT_TRUE(opened.waitForAnswered(3, 10s));
    settle();
    EXPECT_EQ(opened.requests(), 3);
    EXPECT_EQ(service->folderEnumerations(),
              (std::vector<std::pair<std::string, bool>>{{"A", true}, {root, true}, {"A", true}}));
    EXPECT_EQ(service->count("fetch n"), 1);
    opened.stop();
}

// A folder here cannot be read (its mode taken away) while the service changes a file in it and
// adds one elsewhere. The file in it waits on a backoff of its own, and is not fetched meanwhile:
// the others come down, no step fails, and nothing asks the service for a run. Once the folder can
// be read again, the file's new version comes. Before, the whole download pass failed at that
// file, the file beside never came, and each failure forced a change run, for good.
TEST_F(SyncDriverTest, AFileWhoseFolderCannotBeReadWaitsOnItsOwnWhileTheOthersComeDown) {
    service->addFolder("A", root, "A");
    service->putFile("f", "A", "f", "one");
    WithoutFileAccessOverride owner;
    startDriver();
    settle();
    fs::permissions(replica / "A", fs::perms::none);
    service->putFile("f", "A", "f", "two");
    service->putFile("x", root, "x", "beside");
    service->scriptChanges({{"f", "x"}, {}, nullptr});
    driver->signalChanges();
    ASSERT_TRUE(driver->waitUntil([&] { return fs::exists(replica / "x"); }, 10s));
    EXPECT_FALSE(driver->waitUntil([&] { return service->count("changes") > 1; }, 500ms));
    EXPECT_EQ(logged("step failed"), std::vector<std::string>{});
    EXPECT_EQ(service->count("fetch f"), 1);  // the first listing's
    EXPECT_FALSE(logged("not placing A/f yet").empty());

    fs::permissions(replica / "A", fs::perms::owner_all);
    ASSERT_TRUE(driver->waitUntil([&] { return readFile(replica / "A" / "f") == "two"; }, 10s));
    ASSERT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 10s));
    EXPECT_EQ(service->count("changes"), 1);
    EXPECT_TRUE(state->checkInvariants().empty());
}


// A step that fails for a cause of its own (the disk, the state) is tried again on its own
// backoff: a change run would cure nothing of it, and, forced at the end of a backoff it shared
// with the runs, it reset that backoff into a loop of runs every few seconds.
TEST_F(SyncDriverTest, AStepThatFailsForcesNoChangeRun) {
    startDriver();
    settle();
    const auto runs = service->count("changes");
    driver->perform([] { throw std::runtime_error("the disk refuses"); });
    ASSERT_TRUE(driver->waitUntil([&] { return !logged("step failed").empty(); }, 10s));
    EXPECT_FALSE(driver->waitUntil([&] { return service->count("changes") > runs; }, 500ms));
    EXPECT_TRUE(driver->waitUntil([&] { return driver->isSettled(); }, 10s));
}


// The user removes a folder here and moves another into its place, and another device adds a file
// to the folder removed. The folder at that path now is not the one the file belongs in: it waits
// (the local side sends the removal and the move first) instead of landing among the moved
// folder's files.
TEST_F(SyncDriverTest, AFileTheServiceAddsToAFolderWhosePlaceAnotherTookHereIsNotPlacedThere) {
    service->addFolder("d", root, "d");
    service->addFolder("e", root, "e");
    service->putFile("x", "e", "x", "in e");
    startDriver();
    settle();
    fs::remove_all(replica / "d");
    fs::rename(replica / "e", replica / "d");
    service->putFile("n", "d", "n", "theirs");
    service->addFolder("s", "d", "s");
    service->scriptChanges({{"n", "s"}, {}, nullptr});
    signalAndSettle();
    EXPECT_EQ(tree(replica), (std::map<std::string, std::string>{{"d/", ""}, {"d/x", "in e"}}));
    EXPECT_FALSE(logged("not placing d/n: its folder was moved or removed here").empty());
}

}  // namespace
}  // namespace tessel::testing
