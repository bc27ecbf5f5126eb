/*
 * Checks the tree of Progress objects. A child takes over a number of its parent's units when it
 * is attached: while it runs it moves only the parent's fraction, and when it finishes those units
 * join the parent's completed count. Completion travels up the tree and cancellation travels down.
 * progression() splits attaching in two, fixing the parent and the units first and taking the
 * child later.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Foundation/Progress.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {
namespace {

using platform::foundation::Progress;

TEST(ProgressTest, ChildrenContributeTheirFractionOfPendingUnits) {
    auto operation = Progress::discreteProgress(100);
    auto lookup = Progress::discreteProgress(1);
    auto transfer = Progress::discreteProgress(1000);
    progression(operation, 10)(lookup);
    progression(operation, 90)(transfer);
    EXPECT_DOUBLE_EQ(operation->fractionCompleted(), 0.0);

    transfer->setCompletedUnitCount(500);
    // Half of transfer's work is worth 45 of its 90 units, hence 45 / 100. The completed count
    // stays 0 because no child has finished.
    EXPECT_DOUBLE_EQ(operation->fractionCompleted(), 0.45);
    EXPECT_EQ(operation->completedUnitCount(), 0);

    // A finished child's units count for good.
    lookup->setCompletedUnitCount(1);
    EXPECT_EQ(operation->completedUnitCount(), 10);
    EXPECT_EQ(operation->runningChildCount(), 1u);
    // 10 units from the finished lookup plus 45 from the running transfer.
    EXPECT_DOUBLE_EQ(operation->fractionCompleted(), 0.55);

    transfer->setCompletedUnitCount(1000);
    EXPECT_EQ(operation->completedUnitCount(), 100);
    EXPECT_TRUE(operation->isFinished());
    EXPECT_DOUBLE_EQ(operation->fractionCompleted(), 1.0);
}

TEST(ProgressTest, NestedChildrenReportUpTheTree) {
    auto root = Progress::discreteProgress(10);
    auto middle = Progress::discreteProgress(2);
    auto leaf = Progress::discreteProgress(4);
    root->addChild(middle, 10);
    middle->addChild(leaf, 2);
    std::vector<double> seen;
    // The handler writes to seen by reference, so seen has to outlive the updates. Only the last
    // value is checked, which leaves open how many reports one change causes.
    root->setFractionHandler([&](double fraction) { seen.push_back(fraction); });
    leaf->setCompletedUnitCount(2);
    // 2 of 4 leaf units are worth 1 of middle's 2 units, and that half is worth 5 of the root's
    // 10.
    EXPECT_DOUBLE_EQ(root->fractionCompleted(), 0.5);
    leaf->setCompletedUnitCount(4);
    EXPECT_TRUE(middle->isFinished());
    EXPECT_TRUE(root->isFinished());
    // Must be an ASSERT, since back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.back(), 1.0);
}

// With a total of 0 there is nothing to divide by, so the fraction stays 0 even when 5 units are
// reported.
TEST(ProgressTest, AZeroUnitProgressIsNeverFinishedOrAboveZero) {
    auto empty = Progress::discreteProgress(0);
    EXPECT_FALSE(empty->isFinished());
    EXPECT_DOUBLE_EQ(empty->fractionCompleted(), 0.0);
    empty->setCompletedUnitCount(5);
    EXPECT_DOUBLE_EQ(empty->fractionCompleted(), 0.0);
}

TEST(ProgressTest, CancellationReachesChildrenHandlersAndStopTokens) {
    auto operation = Progress::discreteProgress(100);
    auto transfer = Progress::discreteProgress(10);
    operation->addChild(transfer, 100);
    int operationHandlerRuns = 0, transferHandlerRuns = 0;
    operation->setCancellationHandler([&] { ++operationHandlerRuns; });
    transfer->setCancellationHandler([&] { ++transferHandlerRuns; });
    auto token = transfer->stopToken();
    EXPECT_FALSE(token.stop_requested());

    operation->cancel();
    // The second call changes nothing: each handler is still expected to have run once.
    operation->cancel();
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(transfer->isCancelled());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_EQ(operationHandlerRuns, 1);
    EXPECT_EQ(transferHandlerRuns, 1);

    // Late handlers and late children see the cancellation at once.
    int lateRuns = 0;
    operation->setCancellationHandler([&] { ++lateRuns; });
    EXPECT_EQ(lateRuns, 1);
    auto late = Progress::discreteProgress(1);
    operation->addChild(late, 1);
    EXPECT_TRUE(late->isCancelled());
}

// The function returned by progression() must own the parent. After the inner scope it is the only
// owner left, so a weak reference inside it would leave nothing to attach the child to.
TEST(ProgressTest, ProgressionKeepsItsParentAlive) {
    std::function<void(std::shared_ptr<Progress>)> wire;
    std::weak_ptr<Progress> watched;
    {
        auto parent = Progress::discreteProgress(1);
        watched = parent;
        wire = progression(parent, 1);
    }
    ASSERT_FALSE(watched.expired());
    auto child = Progress::discreteProgress(1);
    wire(child);
    child->setCompletedUnitCount(1);
    EXPECT_TRUE(watched.lock()->isFinished());
}

TEST(ProgressTest, ConcurrentChildrenSumExactly) {
    auto parent = Progress::discreteProgress(8);
    std::vector<std::shared_ptr<Progress>> children;
    for (int i = 0; i < 8; ++i) {
        children.push_back(Progress::discreteProgress(1000));
        // The children are attached before the threads start, so only the updates run at the same
        // time.
        parent->addChild(children.back(), 1);
    }
    std::vector<std::thread> threads;
    for (auto& child : children)
        threads.emplace_back([child] {
            for (int unit = 1; unit <= 1000; ++unit) child->setCompletedUnitCount(unit);
        });
    for (auto& thread : threads) thread.join();
    // Each child adds its one unit on reaching 1000. A lost or repeated addition among the eight
    // threads would make the sum differ from 8.
    EXPECT_EQ(parent->completedUnitCount(), 8);
    EXPECT_EQ(parent->runningChildCount(), 0u);
}

}  // namespace
}  // namespace tessel
