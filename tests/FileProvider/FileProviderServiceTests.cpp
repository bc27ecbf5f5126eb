/*
 * Checks how FileProviderService adds and removes a domain, finds earlier sync folders, passes on
 * synchronization requests and walks the files. Each test builds a Fixture, which makes a
 * temporary Desktop, installs the doubles and then creates the service with a logger, sleeper and
 * attribute reader of its own. The test sets up the fakes and real folders, calls the service, and
 * compares the recorded calls, alerts, log lines and waits. Walks run in the background, so their
 * results are read only after waitForWalksForTesting. The replaced sleeper keeps the five-minute
 * wait from taking real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>

#include "DomainTestSupport.h"
#include "Service/FileProviderService.h"
#include "Service/FileProviderServiceError.h"
#include "TemporaryFolder.h"
#include "WithoutFileAccessOverride.h"

namespace tessel {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using platform::fileprovider::kWorkingSetContainerItemIdentifier;
using tessel::testing::TemporaryFolder;

const std::string kMail = "ada@example.com";
const std::string kPrefix = "Lumora-" + kMail;

// Records how long each walk was asked to wait, and either lets it go on or stops it.
struct RecordingSleeper {
    // Shared with the lambda, so the service's copy of the sleeper and the test see the same
    // vector. It has no lock and is read after the walks have been waited for.
    std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
        std::make_shared<std::vector<std::chrono::nanoseconds>>();
    bool proceed = false;
    FileProviderService::Sleeper sleeper() {
        // `proceed` is copied when sleeper() is called; changing the field afterwards has no
        // effect on a sleeper already handed out. Returning false ends the walk in its wait,
        // before it reads a folder.
        return [waits = waits, proceed = proceed](std::chrono::nanoseconds d, std::stop_token) {
            waits->push_back(d);
            return proceed;
        };
    }
};

// Member order matters. `desktop` is computed from `folder`, which must therefore come first;
// being first, the folder is also destroyed last, after the service that works in it.
struct Fixture {
    TemporaryFolder folder;
    fs::path desktop = folder.path() / "Desktop";
    std::shared_ptr<FakeDomainManager> manager = std::make_shared<FakeDomainManager>();
    std::shared_ptr<KeepingLogger> logger = std::make_shared<KeepingLogger>();
    std::shared_ptr<ScriptedPresenter> presenter;
    RecordingSleeper sleeper;
    // Three states are distinct: a name that is absent makes the reader throw, a name with no
    // value gives attributes without a date, and a number gives a creation date in Unix seconds.
    std::map<std::string, std::optional<double>> creationDates;  // by file name
    std::unique_ptr<FileProviderService> service;

    // By default questions are declined, the e-mail is known, there is no previous-generation
    // folder, and walks stop in their wait.
    explicit Fixture(std::vector<bool> answers = {}, std::optional<std::string> mail = kMail,
                     std::optional<fs::path> previous = std::nullopt, bool walksProceed = false)
        : presenter(std::make_shared<ScriptedPresenter>(std::move(answers))) {
        fs::create_directories(desktop);
        // The registry is filled before the service exists, so the service meets the doubles
        // whether it looks them up while being built or later.
        installDomainDoubles(manager, mail, previous, presenter);
        // Has to precede the sleeper() call below, which copies the flag.
        sleeper.proceed = walksProceed;
        FileProviderService::Options options;
        options.logger = logger;
        options.sleeper = sleeper.sleeper();
        options.desktopDirectory = [d = desktop] { return std::optional<fs::path>(d); };
        // Reads the map at call time, so tests can enter dates after construction. It captures
        // `this`, so the fixture must stay where it is while the service lives.
        options.attributesOfItem = [this](const fs::path& path) {
            auto it = creationDates.find(path.filename().string());
            if (it == creationDates.end())
                throw platform::foundation::Error("test.attributes", 1, "unreadable");
            platform::foundation::FileAttributes attributes;
            if (it->second) attributes.creationDate = platform::foundation::dateFromUnixSeconds(*it->second);
            return attributes;
        };
        service = std::make_unique<FileProviderService>(options);
    }
    ~Fixture() {
        // The service goes first, while the doubles it may still use are installed; only then is
        // the registry cleared for the next test.
        service.reset();
        ServiceRegistry::shared().resetForTesting();
    }
    fs::path makeFolder(const fs::path& path) {
        fs::create_directories(path);
        return path;
    }
    // Waits for the running walks to end, then counts sleeper calls. This equals the number of
    // walks because a walk waits once, before it starts reading. A sleeper that never returned
    // would block here.
    std::size_t walksStarted() {
        service->waitForWalksForTesting();
        return sleeper.waits->size();
    }
};

// ---- Adding: the decision table --------------------------------------------------------------

TEST(FileProviderServiceAdd, DecisionTable) {
    // The three flags describe what exists before the add; the expectations cover the questions
    // asked, the change made, the error and the walk.
    struct Case {
        const char* name;
        bool registered;
        bool previousFolder;
        bool desktopBackup;
        std::vector<bool> answers;
        std::vector<std::string> expectedAlerts;   // message texts
        std::vector<std::string> expectedChanges;  // add / import calls
        bool expectRefusal;
        bool expectWalk;
    };
    // Read together, the rows give the order of precedence: an existing registration, then the
    // previous folder, then a Desktop backup, then an empty domain. The two refusals differ.
    // Declining the previous folder throws and adds nothing, while declining the Desktop backup
    // still adds an empty domain. With both folders present and the answer {true}, a single alert
    // about "Sync" appears and the Desktop is not asked about.
    const Case cases[] = {
        {"registered: nothing asked, nothing done", true, true, true, {}, {}, {}, false, false},
        {"previous folder accepted is migrated",
         false,
         true,
         false,
         {true},
         {"Migrate old sync folder Sync"},
         {"import " + kMail + " Sync"},
         false,
         true},
        {"previous folder refused ends the add",
         false,
         true,
         false,
         {false},
         {"Migrate old sync folder Sync"},
         {},
         true,
         false},
        {"previous folder wins over a Desktop backup",
         false,
         true,
         true,
         {true},
         {"Migrate old sync folder Sync"},
         {"import " + kMail + " Sync"},
         false,
         true},
        {"Desktop backup accepted is imported",
         false,
         false,
         true,
         {true},
         {"Import old sync folder " + kPrefix + " (1)"},
         {"import " + kMail + " " + kPrefix + " (1)"},
         false,
         true},
        {"Desktop backup declined: added empty, no walk",
         false,
         false,
         true,
         {false},
         {"Import old sync folder " + kPrefix + " (1)"},
         {"add " + kMail},
         false,
         false},
        {"nothing earlier: added empty without a question",
         false,
         false,
         false,
         {},
         {},
         {"add " + kMail},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the fixture so that the folder outlasts the service that was given its
        // path.
        TemporaryFolder old;
        auto previous = old.path() / "Sync";
        fs::create_directories(previous);
        // A new fixture for each row keeps calls, alerts and waits from one case out of the next.
        Fixture f(c.answers, kMail, c.previousFolder ? std::optional<fs::path>(previous) : std::nullopt);
        if (c.registered) f.manager->domains = {{testDomainIdentifier(), kMail}};
        if (c.desktopBackup) f.makeFolder(f.desktop / (kPrefix + " (1)"));

        // Only the service's own error type is caught. Another exception leaves the loop and fails
        // the test, so it cannot pass for a refusal.
        bool refused = false;
        try {
            f.service->addDomain();
        } catch (const FileProviderServiceError& e) {
            refused = true;
            EXPECT_TRUE(e == FileProviderServiceError::refuseDomainMigration(testDomainIdentifier()));
        }
        EXPECT_EQ(refused, c.expectRefusal);
        std::vector<std::string> alerts;
        for (auto& alert : f.presenter->shown) alerts.push_back(alert.messageText);
        EXPECT_EQ(alerts, c.expectedAlerts);
        std::vector<std::string> changes;
        // Looks at changes only, so the table does not depend on how often the domains are listed.
        // The trailing space makes the whole verb match.
        for (auto& call : f.manager->calls())
            if (call.rfind("add ", 0) == 0 || call.rfind("import ", 0) == 0) changes.push_back(call);
        EXPECT_EQ(changes, c.expectedChanges);
        EXPECT_EQ(f.walksStarted(), c.expectWalk ? 1u : 0u);
        if (c.expectWalk) {
            // The wait the walk asked for before reading anything; the sleeper records it without
            // sleeping.
            EXPECT_EQ((*f.sleeper.waits)[0], std::chrono::seconds(300));
        }
    }
}

TEST(FileProviderServiceAdd, AlertsShowTheFolderNameAndTheirButtons) {
    // The answer does not alter the alert, and declining avoids an import.
    Fixture f({false});
    f.makeFolder(f.desktop / (kPrefix + " (1)"));
    f.service->addDomain();
    ASSERT_EQ(f.presenter->shown.size(), 1u);
    const auto& alert = f.presenter->shown[0];
    EXPECT_EQ(alert.informativeText, "Would you like to import " + kPrefix + " (1)");
    // The accepting title comes first, in line with the presenter reporting acceptance as the
    // first button.
    EXPECT_EQ(alert.buttonTitles, (std::vector<std::string>{"Start import", "Do not import"}));
    EXPECT_EQ(alert.style, ConfirmationAlert::Style::informational);
}

// The domain's display name is the user's e-mail, so without one nothing may be added. The error
// from the lookup is logged twice on its way and still reaches the caller.
TEST(FileProviderServiceAdd, UnavailableMailFailsAfterLoggingTwice) {
    Fixture f({}, std::nullopt);
    EXPECT_THROW(f.service->addDomain(), platform::foundation::Error);
    EXPECT_EQ(f.logger->messagesStartingWith("no e-mail").size(), 2u);
    for (auto& call : f.manager->calls()) EXPECT_EQ(call.rfind("add", 0), std::string::npos);
}

// Here the e-mail is known and the manager itself fails, which gives one log line instead of two.
// The caller must get the error too, or it would take the domain for registered.
TEST(FileProviderServiceAdd, FailedAddIsLoggedAndPassedOn) {
    Fixture f;
    f.manager->failAdd = true;
    EXPECT_THROW(f.service->addDomain(), platform::foundation::Error);
    EXPECT_EQ(f.logger->messagesStartingWith("add failed").size(), 1u);
}

// ---- The Desktop backup search ---------------------------------------------------------------

TEST(FileProviderServiceBackup, ChoosesTheNewestRealBackupFolder) {
    // Each listed folder is really created on the Desktop; its date comes from the fixture's map,
    // not from the disk.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<double>>> folders;  // name, creation date
        std::optional<std::string> expected;
    };
    // The date decides only between several matches. One match without a date is returned, yet two
    // without dates give nothing. The suffix in brackets need not be a number, as "(a)" and "(b)"
    // show. "Lumora-ada@exampleXcom (1)" would be taken if the dot of the e-mail acted as a
    // pattern character, and " (1) copy" if only the beginning of the name were compared.
    const Case cases[] = {
        {"the later creation date wins",
         {{kPrefix + " (1)", 100.0}, {kPrefix + " (2)", 200.0}},
         kPrefix + " (2)"},
        {"listing order does not decide",
         {{kPrefix + " (1)", 300.0}, {kPrefix + " (2)", 200.0}},
         kPrefix + " (1)"},
        {"equal dates keep the earlier entry",
         {{kPrefix + " (a)", 100.0}, {kPrefix + " (b)", 100.0}},
         kPrefix + " (a)"},
        {"an entry without a date is skipped",
         {{kPrefix + " (1)", std::nullopt}, {kPrefix + " (2)", 5.0}},
         kPrefix + " (2)"},
        {"no entry with a date gives none",
         {{kPrefix + " (1)", std::nullopt}, {kPrefix + " (2)", std::nullopt}},
         std::nullopt},
        {"a single match needs no attributes", {{kPrefix + " (7)", std::nullopt}}, kPrefix + " (7)"},
        {"no suffix is no backup", {{kPrefix, 100.0}}, std::nullopt},
        {"the prefix is literal: a dot matches only a dot",
         {{"Lumora-ada@exampleXcom (1)", 100.0}},
         std::nullopt},
        {"the whole name must match",
         {{"Old " + kPrefix + " (1)", 100.0}, {kPrefix + " (1) copy", 100.0}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (auto& [name, date] : c.folders) {
            f.makeFolder(f.desktop / name);
            // Stores the entry even when it has no value, so the reader returns attributes without
            // a date instead of throwing.
            f.creationDates[name] = date;
        }
        auto found = f.service->getOldBackupFolder();
        if (c.expected) {
            // Asserted, not just expected, because the next line dereferences the result.
            ASSERT_TRUE(found);
            EXPECT_EQ(found->filename().string(), *c.expected);
        } else {
            EXPECT_FALSE(found);
        }
    }
}

// Both names fit the backup pattern, so only the kind of entry can exclude them: one is a link to
// an existing folder, the other a plain file.
TEST(FileProviderServiceBackup, OnlyRealFoldersAreOffered) {
    Fixture f;
    TemporaryFolder elsewhere;
    fs::create_symlink(elsewhere.path(), f.desktop / (kPrefix + " (1)"));
    std::ofstream(f.desktop / (kPrefix + " (2)")) << "a file";
    EXPECT_FALSE(f.service->getOldBackupFolder());
}

// Many Linux desktops have no Desktop folder until something is put there.
TEST(FileProviderServiceBackup, NoDesktopFolderIsNoBackupAndNoError) {
    Fixture f;
    fs::remove(f.desktop);
    EXPECT_FALSE(f.service->getOldBackupFolder());
    // A missing Desktop and a failed search both return nothing; the absence of this log line is
    // what tells them apart.
    EXPECT_TRUE(f.logger->messagesStartingWith("Error when looking for the old backup folder: ").empty());
}

TEST(FileProviderServiceBackup, UnreadableAttributesAreLoggedAndOfferNothing) {
    Fixture f;
    // Two matches are needed here, since a single one is returned without its attributes being
    // read.
    f.makeFolder(f.desktop / (kPrefix + " (1)"));
    f.makeFolder(f.desktop / (kPrefix + " (2)"));  // no creation date known: the reader throws
    EXPECT_FALSE(f.service->getOldBackupFolder());
    EXPECT_EQ(f.logger->messagesStartingWith("Error when looking for the old backup folder: ").size(), 1u);
}

// ---- Removal ---------------------------------------------------------------------------------

TEST(FileProviderServiceRemove, KeptCopiesMoveToTheDesktop) {
    Fixture f;
    auto cloud = f.makeFolder(f.folder.path() / "CloudStorage");
    // This path is never created. The service needs just its parent and its name, to find the
    // copies lying beside it.
    f.manager->root = cloud / kPrefix;
    // The inner folder shows that the contents move along with the copy.
    f.makeFolder(cloud / (kPrefix + " (1)") / "inside");
    f.makeFolder(cloud / (kPrefix + " (2)"));
    // Has the same kind of suffix but another prefix, so it belongs to something else and must
    // stay.
    f.makeFolder(cloud / ("Other (1)"));
    f.service->removeDomain();
    EXPECT_TRUE(fs::exists(f.desktop / (kPrefix + " (1)") / "inside"));
    EXPECT_TRUE(fs::exists(f.desktop / (kPrefix + " (2)")));
    EXPECT_TRUE(fs::exists(cloud / "Other (1)"));
    // Being the last entry, it shows that no recorded call follows the removal. The domain is
    // named by its identifier, with an empty display name.
    EXPECT_EQ(f.manager->calls().back(), "remove " + testDomainIdentifier() + " '' mode 2");
}

// An unlink after an earlier one: the Desktop holds the earlier copy under the name the new one
// has beside the old root.
TEST(FileProviderServiceRemove, AKeptCopyNeverReplacesAnEarlierOneAndIsTheOneOfferedNext) {
    // A copy whose name is taken gets another number: "(1)" beside the root arrives as "(2)" on
    // the Desktop. The marker folders "newer" and "older" show which copy ended up where, and that
    // the two were not merged.
    Fixture f;
    auto cloud = f.makeFolder(f.folder.path() / "CloudStorage");
    f.manager->root = cloud / kPrefix;
    f.makeFolder(cloud / (kPrefix + " (1)") / "newer");
    f.makeFolder(f.desktop / (kPrefix + " (1)") / "older");
    f.service->removeDomain();
    EXPECT_TRUE(fs::exists(f.desktop / (kPrefix + " (1)") / "older"));
    EXPECT_FALSE(fs::exists(f.desktop / (kPrefix + " (1)") / "newer"));
    EXPECT_TRUE(fs::exists(f.desktop / (kPrefix + " (2)") / "newer"));
    // The copy must be gone from its old place: it is moved, not duplicated.
    EXPECT_FALSE(fs::exists(cloud / (kPrefix + " (1)")));
    EXPECT_TRUE(f.logger->messagesStartingWith("Cannot move old folder: ").empty());
    // The newer copy's folder was made later (its domain's root, at the later sign-in).
    f.creationDates[kPrefix + " (1)"] = 100.0;
    f.creationDates[kPrefix + " (2)"] = 200.0;
    // Two matches now lie on the Desktop, so the dates decide: 200 is later than 100, and "(2)" is
    // offered.
    EXPECT_EQ(f.service->getOldBackupFolder(), f.desktop / (kPrefix + " (2)"));
}

TEST(FileProviderServiceRemove, AFailedMoveStopsTheRelocationButNotTheRemoval) {
    Fixture f;
    auto cloud = f.makeFolder(f.folder.path() / "CloudStorage");
    f.manager->root = cloud / kPrefix;
    f.makeFolder(cloud / (kPrefix + " (1)") / "mine");
    // A second movable copy is what makes the log count below meaningful: going on after the first
    // failure would log two errors.
    f.makeFolder(cloud / (kPrefix + " (2)"));
    // A file where the Desktop folder should be: nothing can be moved into it.
    fs::remove(f.desktop);
    std::ofstream(f.desktop) << "not a folder";
    // Leftover copies must not keep the user from unlinking, so the failure is logged and the
    // removal goes ahead.
    EXPECT_NO_THROW(f.service->removeDomain());
    EXPECT_TRUE(fs::exists(cloud / (kPrefix + " (1)") / "mine"));
    EXPECT_TRUE(fs::exists(cloud / (kPrefix + " (2)")));
    EXPECT_EQ(f.logger->messagesStartingWith("Cannot move old folder: ").size(), 1u);
}

TEST(FileProviderServiceRemove, NeedsNoServerAndMovesNothingWithoutARoot) {
    Fixture f({}, std::nullopt);  // the e-mail lookup fails, as after a ban
    f.manager->hasManager = false;
    EXPECT_NO_THROW(f.service->removeDomain());
    // Compares the complete list: removal works without listing domains, asking for a service or
    // knowing the e-mail.
    EXPECT_EQ(f.manager->calls(),
              (std::vector<std::string>{"remove " + testDomainIdentifier() + " '' mode 2"}));
}

// ---- Synchronisation requests --------------------------------------------------------------

TEST(FileProviderServiceSync, RequestRoads) {
    // The first three flags after the name are the input; `walks` is counted separately, because a
    // walk leaves no entry in the manager's calls.
    struct Case {
        const char* name;
        bool full;
        bool offersService;
        bool adopts;
        std::vector<std::string> expectedCalls;
        std::size_t walks;
    };
    const std::string id = testDomainIdentifier();
    const std::string iface = "interface com.veltiq.tessel.FileProviderServiceRemote";
    // The walk depends on `full` alone: it starts in the third row although no message was sent,
    // and in the fourth, where the working set is signalled instead. A connection that was opened
    // is invalidated even when the remote object cannot take the message.
    const Case cases[] = {
        {"service: one message, then invalidated",
         false,
         true,
         true,
         {"getService " + id, iface, "resume", "requestSynchronization false", "invalidate"},
         0},
        {"full through the service starts a walk",
         true,
         true,
         true,
         {"getService " + id, iface, "resume", "requestSynchronization true", "invalidate"},
         1},
        {"a remote object without the protocol gets nothing",
         true,
         true,
         false,
         {"getService " + id, iface, "resume", "invalidate"},
         1},
        {"no service: the working set is signalled",
         true,
         false,
         true,
         {"getService " + id, std::string("signal ") + kWorkingSetContainerItemIdentifier},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.manager->offersService = c.offersService;
        f.manager->adopts = c.adopts;
        f.service->requestSynchronization(c.full);
        // Comparing whole lists also fixes the order: the interface is set and the connection
        // resumed before the message, and invalidation comes last. A walk still running cannot
        // disturb this, since getting a manager or its root is not recorded.
        EXPECT_EQ(f.manager->calls(), c.expectedCalls);
        EXPECT_EQ(f.walksStarted(), c.walks);
    }
}

// The one recorded call is the lookup itself. A lookup that throws is not treated like a domain
// without a service: there is no fallback signal, and even a full request starts no walk.
TEST(FileProviderServiceSync, FailedLookupSignalsNothingAndStartsNoWalk) {
    Fixture f;
    f.manager->serviceLookupFails = true;
    EXPECT_THROW(f.service->requestSynchronization(true), platform::foundation::Error);
    EXPECT_EQ(f.manager->calls().size(), 1u);
    EXPECT_EQ(f.walksStarted(), 0u);
}

TEST(FileProviderServiceSync, MissingManagerFailsWithTheDomainIdentifier) {
    Fixture f;
    f.manager->hasManager = false;
    try {
        f.service->requestSynchronization(false);
        // Reached only if the request returns normally; without it, a missing exception would let
        // the test pass.
        FAIL() << "no error";
    } catch (const FileProviderServiceError& e) {
        EXPECT_TRUE(e == FileProviderServiceError::missingProviderManagerForDomain(testDomainIdentifier()));
    }
    EXPECT_EQ(f.logger
                  ->messagesStartingWith("Impossible to create manager instance for domain ID: " +
                                         testDomainIdentifier())
                  .size(),
              1u);
}

// Holds the first walk in its wait while four threads ask for a full synchronization, then checks
// that they caused one wait between them.
TEST(FileProviderServiceSync, ConcurrentFullRequestsShareOnePendingWalk) {
    Fixture f;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waits = 0;
    // Rebuild the service with a sleeper that holds the walk until released.
    FileProviderService::Options options;
    options.logger = f.logger;
    options.desktopDirectory = [] { return std::optional<fs::path>(); };
    // Captures the test's locals by reference. They are destroyed before `f`, so each walk must be
    // waited for before the test ends.
    options.sleeper = [&](std::chrono::nanoseconds, std::stop_token) {
        ++waits;
        std::unique_lock lock(mutex);
        // The condition is checked before sleeping, so a walk that arrives here after the release
        // passes straight through.
        cv.wait(lock, [&] { return release; });
        return false;
    };
    f.service = std::make_unique<FileProviderService>(options);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) callers.emplace_back([&] { f.service->requestSynchronization(true); });
    // The joins finish while the walk is still held, which also shows that a request does not wait
    // for its walk.
    for (auto& t : callers) t.join();
    {
        // Setting the flag under the mutex keeps the change from slipping in between the walk's
        // check and its sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    f.service->waitForWalksForTesting();
    EXPECT_EQ(waits.load(), 1);
    // Once the pending walk has left its wait, a new request starts a new one.
    release = true;
    // The flag is still set, so this walk leaves its wait at once and raises the count from 1 to
    // 2.
    f.service->requestSynchronization(true);
    f.service->waitForWalksForTesting();
    EXPECT_EQ(waits.load(), 2);
}

TEST(FileProviderServiceSync, EndedWalksAreNotKept) {
    Fixture f;  // each walk is stopped in its wait and returns at once
    for (int i = 0; i < 8; ++i) {
        f.service->requestSynchronization(true);
        // Only the walk just started may still be held once every walk has returned.
        EXPECT_LE(f.service->keptWalksAfterTheyEndForTesting(), 1u);
    }
    // The check in the loop lets each walk end before the next request, so none is shared and
    // eight requests give eight waits.
    EXPECT_EQ(f.walksStarted(), 8u);
}

TEST(FileProviderServiceSync, ErrorsCompareByCaseAndIdentifier) {
    using E = FileProviderServiceError;
    EXPECT_TRUE(E::refuseDomainMigration("a") == E::refuseDomainMigration("a"));
    EXPECT_FALSE(E::refuseDomainMigration("a") == E::refuseDomainMigration("b"));
    // The same identifier in a different error case must not compare equal; the tests above rely
    // on this to tell a refusal from a missing manager.
    EXPECT_FALSE(E::refuseDomainMigration("a") == E::missingProviderManagerForDomain("a"));
}

// ---- The folder walk -------------------------------------------------------------------------

TEST(FileProviderServiceWalk, WalksEachFolderOnceAndReadsEachFileNeverFollowingLinks) {
    // The sleeper returns true at once, so the walk really reads the tree built below.
    Fixture f({}, kMail, std::nullopt, /*walksProceed=*/true);
    auto root = f.makeFolder(f.folder.path() / "root");
    f.makeFolder(root / "A");
    std::ofstream(root / "A" / "a") << "x";
    std::ofstream(root / "b") << "";                          // zero length: opened and closed, nothing read
    fs::create_directory_symlink(root, root / "A" / "loop");  // a cycle back to the root
    fs::create_symlink(root / "b", root / "c-link");
    f.manager->root = root;
    // Without a service the request takes the signalling road; the walk happens on either one.
    f.manager->offersService = false;

    f.service->requestSynchronization(true);
    f.service->waitForWalksForTesting();

    ASSERT_EQ(f.sleeper.waits->size(), 1u);
    EXPECT_EQ((*f.sleeper.waits)[0], std::chrono::seconds(300));
    // The root itself is not logged, so one line for "A" is the full list. Following "loop" would
    // bring the walk back to the root and log "A" again.
    EXPECT_EQ(f.logger->messagesStartingWith("enumerate directory: "),
              (std::vector<std::string>{"enumerate directory: " + (root / "A").string()}));
    // The exact list fixes the order, with the contents of "A" before "b", and shows that "c-link"
    // is not read as a second copy of "b". The empty file is logged as well.
    EXPECT_EQ(f.logger->messagesStartingWith("read file: "),
              (std::vector<std::string>{"read file: " + (root / "A" / "a").string(),
                                        "read file: " + (root / "b").string()}));
    EXPECT_TRUE(f.logger->messagesStartingWith("Cannnot read file").empty());
    EXPECT_TRUE(f.logger->messagesStartingWith("Error when enumerating").empty());
}

TEST(FileProviderServiceWalk, AMissingRootEndsTheWalkWithOneError) {
    Fixture f({}, kMail, std::nullopt, /*walksProceed=*/true);
    // The manager reports this path although nothing exists there, so it is the listing of the
    // root that fails, not the lookup.
    f.manager->root = f.folder.path() / "gone";
    f.manager->offersService = false;
    f.service->requestSynchronization(true);
    f.service->waitForWalksForTesting();
    EXPECT_EQ(f.logger->messagesStartingWith("Error when enumerating files: ").size(), 1u);
}

TEST(FileProviderServiceWalk, UnlistableSubfolderIsSkippedAndItsSiblingsWalked) {
    WithoutFileAccessOverride owner;  // before the fixture starts the threads that walk
    Fixture f({}, kMail, std::nullopt, /*walksProceed=*/true);
    auto root = f.makeFolder(f.folder.path() / "root");
    f.makeFolder(root / "A");
    std::ofstream(root / "b") << "b";
    // With no permission bits the folder cannot be listed, while its entry in the root stays
    // visible, so the walk meets it and fails on entering.
    fs::permissions(root / "A", fs::perms::none);
    f.manager->root = root;
    f.manager->offersService = false;
    f.service->requestSynchronization(true);
    f.service->waitForWalksForTesting();
    // Restored before the checks, so the temporary folder can be cleared whatever their outcome.
    fs::permissions(root / "A", fs::perms::owner_all);
    EXPECT_EQ(f.logger->messagesStartingWith("Error when enumerating " + (root / "A").string()).size(), 2u);
    // The one file read is "b", the sibling of "A": a failure in a subfolder does not end the
    // walk, unlike a missing root.
    EXPECT_EQ(f.logger->messagesStartingWith("read file: ").size(), 1u);
}

}  // namespace
}  // namespace tessel
