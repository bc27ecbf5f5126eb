// The order of the item cache's stores: a store counts as made since a read exactly when it came
// after the read was marked, whichever other reads end meanwhile.

#include <gtest/gtest.h>

#include <optional>

#include "StoreOrder.h"

namespace tessel {
namespace {

TEST(StoreOrder, AStoreIsSinceAReadExactlyWhenItCameAfterTheReadWasMarked) {
    StoreOrder order;
    order.stored(1);  // no read on its way: nothing to remember
    auto first = std::optional(order.markRead());
    order.stored(2);
    const auto second = order.markRead();
    order.stored(3);
    order.stored(2);  // stored again after the second read was marked

    EXPECT_FALSE(order.storedSince(1, *first));
    EXPECT_TRUE(order.storedSince(2, *first));
    EXPECT_TRUE(order.storedSince(3, *first));
    EXPECT_TRUE(order.storedSince(2, second));
    EXPECT_TRUE(order.storedSince(3, second));

    // The first read ends: what only it could ask about is forgotten, not what the second needs.
    first.reset();
    EXPECT_TRUE(order.storedSince(2, second));
    EXPECT_TRUE(order.storedSince(3, second));
    EXPECT_FALSE(order.storedSince(4, second));

    // A read marked now comes after every store so far.
    const auto third = order.markRead();
    EXPECT_FALSE(order.storedSince(2, third));
    EXPECT_FALSE(order.storedSince(3, third));
    order.stored(3);
    EXPECT_TRUE(order.storedSince(3, third));
}

TEST(StoreOrder, ACopyOfAMarkKeepsItsReadKnown) {
    StoreOrder order;
    std::optional<StoreOrder::ReadMark> mark = order.markRead();
    const auto copy = *mark;
    order.stored(7);
    mark.reset();
    EXPECT_TRUE(order.storedSince(7, copy));
}

}  // namespace
}  // namespace tessel
