/*
 * Follows a commit from the shared store's history to the contexts that merge it, and on to the
 * cleaning of old history. Each target keeps an anchor, the number and time of the last
 * transaction it has merged, in a defaults store. An observer fetches what lies past its anchor,
 * merges it and moves the anchor; the cleaner may delete only what the anchors of both targets
 * have passed. Observer work finishes in the background, so the tests call waitUntilIdle before
 * reading anchors or history. The last test checks the keys and value types in a real suite.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ChildProcess.h"
#include "DI/ServiceRegistry.h"
#include "InMemoryHistoryDefaults.h"
#include "StoreFixture.h"
#include "TemporaryFolder.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryCleaner.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"
#include "TesselDAO/CoreData/PersistentHistory/SuiteHistoryDefaults.h"

namespace tessel::dao {
namespace {

using platform::store::HistoryTransaction;

// The observers are given only a target and the defaults, so the stack has to be in the registry
// before a test creates one.
class PersistentHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        stack = std::make_shared<CoreDataStack>(group, AppTarget::app, coreDataModelURL("Extension"),
                                                "Extension", true);
        ServiceRegistry::shared().install<CoreDataStackKey>(stack);
        container = stack->persistentContainer();
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    // Each call is a commit of its own and so adds one history transaction; the cleaning test
    // counts on that.
    void commitRow(const std::string& name) {
        container->backgroundManagedContext().insertObject("OperationHistory", {{"name", name}});
    }

    std::string group = testing::uniqueGroup("history");
    std::shared_ptr<CoreDataStack> stack;
    std::shared_ptr<CustomPersistentContainer> container;
    std::shared_ptr<testing::InMemoryHistoryDefaults> defaults =
        std::make_shared<testing::InMemoryHistoryDefaults>();
    TesselLogger logger{"PersistentHistoryObserver"};
};

TEST_F(PersistentHistoryTest, ACommitOfTheOtherProcessIsMergedAndTheAnchorAdvances) {
    auto observer = std::make_shared<PersistentHistoryObserverImpl>(AppTarget::app, defaults);
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<HistoryTransaction> merged;
    // The callback shares the vector with the waiting test, so it copies the transactions under
    // the lock. It is added before observing starts, so that no early merge is missed.
    container->viewContext().addMergeSubscriber([&](const std::vector<HistoryTransaction>& transactions) {
        std::lock_guard lock(mutex);
        merged.insert(merged.end(), transactions.begin(), transactions.end());
        cv.notify_all();
    });
    observer->startObserving();

    // The peer commits three rows, one transaction each; this process does nothing meanwhile, so
    // only the bus signal can wake it.
    testing::ChildProcess peer(TESSEL_STORE_PEER, {"commit", group, "3"});
    // The peer reports the number of its last transaction after the word "committed " and a space,
    // 10 characters in all, so "committed 3" yields 3. The rfind call at position 0 tests for that
    // prefix.
    auto line = peer.readLine();
    ASSERT_TRUE(line && line->rfind("committed ", 0) == 0) << line.value_or("(nothing)");
    auto last = std::stoll(line->substr(10));
    EXPECT_EQ(peer.wait(), 0);
    {
        std::unique_lock lock(mutex);
        // The three transactions may arrive in more than one merge, so the wait is for the last
        // number and not for the first callback.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10),
                                [&] { return !merged.empty() && merged.back().transactionNumber == last; }));
        for (const auto& t : merged) {
            ASSERT_EQ(t.changes.size(), 1u);
            EXPECT_EQ(t.changes[0].entityName, "OperationHistory");
        }
    }
    // The subscriber can be called before the anchor is written, so the run has to finish before
    // the anchor is read.
    observer->waitUntilIdle();
    EXPECT_EQ(historyTransactionNumber(*defaults, AppTarget::app), last);
    EXPECT_TRUE(historyTimestamp(*defaults, AppTarget::app));
}

TEST_F(PersistentHistoryTest, CleaningWaitsForBothAnchorsAndKeepsWhatTheSlowerHasNotMerged) {
    auto& context = container->backgroundManagedContext();
    for (int i = 0; i < 4; ++i) commitRow("r" + std::to_string(i));
    auto history = context.fetchHistory(0);
    ASSERT_EQ(history.size(), 4u);
    // Both targets are listed, so an anchor missing for either one holds the cleaning back.
    PersistentHistoryCleaner cleaner{context, logger, {AppTarget::app, AppTarget::appExtension}, *defaults};

    // Only the application has merged: nothing goes, and its anchor stays.
    setHistoryMark(*defaults, AppTarget::app,
                   std::make_pair(history[3].transactionNumber, history[3].timestamp));
    cleaner.clean(false);
    EXPECT_EQ(context.fetchHistory(0).size(), 4u);
    EXPECT_EQ(historyTransactionNumber(*defaults, AppTarget::app), history[3].transactionNumber);

    // Both have merged; the extension only up to the second: the first goes, both anchors too.
    setHistoryMark(*defaults, AppTarget::appExtension,
                   std::make_pair(history[1].transactionNumber, history[1].timestamp));
    // The anchors stand at the fourth and the second transaction. The lower one sets the limit and
    // is itself kept: only the first goes, leaving the second, third and fourth.
    cleaner.clean(false);
    auto left = context.fetchHistory(0);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left.front().transactionNumber, history[1].transactionNumber);
    // With both anchors removed, the next cleaning has to wait until both targets have merged
    // again.
    for (auto target : {AppTarget::app, AppTarget::appExtension}) {
        EXPECT_FALSE(defaults->contains(historyTimestampKey(target)));
        EXPECT_FALSE(defaults->contains(historyTransactionNumberKey(target)));
    }
}

TEST_F(PersistentHistoryTest, CleanHistoryDeletesEverythingAndBothAnchors) {
    // The observer belongs to the extension, yet cleanHistory must also remove the application's
    // anchor, which would otherwise point into deleted history.
    auto observer = std::make_shared<PersistentHistoryObserverImpl>(AppTarget::appExtension, defaults);
    commitRow("a");
    commitRow("b");
    setHistoryMark(*defaults, AppTarget::app, std::make_pair(std::int64_t{1}, platform::foundation::now()));
    observer->cleanHistory();
    observer->waitUntilIdle();
    EXPECT_TRUE(container->backgroundManagedContext().fetchHistory(0).empty());
    EXPECT_FALSE(defaults->contains(historyTransactionNumberKey(AppTarget::app)));
    // Only the history is deleted; the two rows it described remain.
    EXPECT_EQ(container->backgroundManagedContext().count({"OperationHistory", std::nullopt, {}, 0}), 2);
}

TEST_F(PersistentHistoryTest, ARunWithNothingNewLeavesTheAnchor) {
    auto observer = std::make_shared<PersistentHistoryObserverImpl>(AppTarget::app, defaults);
    commitRow("a");
    observer->processStoreRemoteChanges();
    observer->waitUntilIdle();
    auto anchor = historyTransactionNumber(*defaults, AppTarget::app);
    // The first run must set an anchor, or the comparison below would pass with two empty values.
    ASSERT_TRUE(anchor);
    // There is nothing past the anchor now. An empty result must neither clear it nor move it.
    observer->processStoreRemoteChanges();
    observer->waitUntilIdle();
    EXPECT_EQ(historyTransactionNumber(*defaults, AppTarget::app), anchor);
}

TEST(SuiteHistoryDefaults, AnchorsLiveInTheSharedSuiteUnderTheirKeys) {
    testing::TemporaryFolder folder;
    // The lambda below holds its own shared pointer to the suite, so the suite lives at least as
    // long as the defaults that use it.
    auto suite = std::make_shared<platform::defaults::Suite>(folder.path() / "suite.sqlite");
    SuiteHistoryDefaults defaults([suite]() -> platform::defaults::Suite& { return *suite; });
    // A quarter of a second is exact in binary, so the equality checks are not upset by rounding.
    auto when = platform::foundation::dateFromUnixSeconds(1'700'000'000.25);
    setHistoryMark(defaults, AppTarget::appExtension, std::make_pair(std::int64_t{5000000000}, when));
    EXPECT_EQ(suite->object("lastHistoryTransactionTimeStamp-appExtension"), platform::defaults::Value(when));
    EXPECT_EQ(historyTransactionNumber(defaults, AppTarget::appExtension), 5000000000);
    EXPECT_EQ(historyTimestamp(defaults, AppTarget::appExtension), when);

    // A value of the wrong type under the right key reads as no anchor instead of raising an
    // error.
    suite->set("lastHistoryTransactionTimeStamp-app", platform::defaults::Value("yesterday"));
    EXPECT_FALSE(historyTimestamp(defaults, AppTarget::app));  // not a date: none

    // Passing no mark removes both keys, so a time cannot stay behind without its number.
    setHistoryMark(defaults, AppTarget::appExtension, std::nullopt);
    EXPECT_FALSE(suite->object("lastHistoryTransactionTimeStamp-appExtension"));
    EXPECT_FALSE(suite->object("lastHistoryTransactionNumber-appExtension"));
}

}  // namespace
}  // namespace tessel::dao
