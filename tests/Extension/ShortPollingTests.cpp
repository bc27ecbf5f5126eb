// Short polling with an injected clock and sleeper: one loop however many requests arrive, a
// signal every 30 s until 5 minutes after the latest activity, and no loop after invalidation.

#include <gtest/gtest.h>

#include "ExtensionFixture.h"
#include "FileProvider/FileProviderError.h"

namespace tessel::testing {
namespace {

namespace fp = platform::fileprovider;
using namespace std::chrono_literals;

class ShortPolling : public ExtensionFixture {
protected:
    // One request that counts as activity and does nothing else: a refused deletion of the trash.
    void activity() {
        extension->deleteItem(fp::kTrashContainerItemIdentifier, {}, {}, fp::Request::other(),
                              [](fp::ErrorPtr) {});
    }
    // A sleeper that lets 30 s pass on the clock at once, calling `during` with the time slept
    // since the loop began.
    void sleepInstantly(std::function<void(std::chrono::seconds)> during = {}) {
        sleeper = [this, during](std::chrono::nanoseconds duration, std::stop_token) {
            EXPECT_EQ(duration, 30s);
            advance(30s);
            slept_ += 30s;
            if (during) during(slept_);
            return true;
        };
    }
    std::chrono::seconds slept_{0};
};

TEST_F(ShortPolling, ManyRequestsStartOneLoop) {
    makeExtension();
    EXPECT_FALSE(extension->isShortPolling());
    for (int i = 0; i < 50; ++i) activity();
    ASSERT_TRUE(waitForSleepers(1));
    EXPECT_TRUE(extension->isShortPolling());
    // Requests from several threads at once still share the one loop.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this] {
            for (int i = 0; i < 20; ++i) activity();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(sleepersEntered(), 1);
    EXPECT_TRUE(manager->signals().empty());  // the first signal only follows the first sleep
}

TEST_F(ShortPolling, SignalsTheWorkingSetEveryTickUntilFiveMinutesAfterTheLastActivity) {
    sleepInstantly();
    makeExtension();
    activity();
    runner->waitUntilIdle();
    // Sleeps at 0, 30, ..., 270 s, each followed by a signal; at 300 s the deadline is reached.
    EXPECT_EQ(manager->signals(),
              std::vector<fp::ItemIdentifier>(10, fp::kWorkingSetContainerItemIdentifier));
    EXPECT_FALSE(extension->isShortPolling());
    // An ended loop is started again by the next activity.
    activity();
    runner->waitUntilIdle();
    EXPECT_EQ(manager->signals().size(), 20u);
}

TEST_F(ShortPolling, ActivityDuringTheLoopMovesTheDeadline) {
    // Four minutes in, a request arrives: the loop now runs to 4 + 5 minutes.
    sleepInstantly([this](std::chrono::seconds slept) {
        if (slept == 240s) activity();
    });
    makeExtension();
    activity();
    runner->waitUntilIdle();
    EXPECT_EQ(manager->signals().size(), 18u);  // ticks at 30 .. 540 s
}

TEST_F(ShortPolling, InvalidateStopsTheLoopAndNoNewOneStarts) {
    LogRecorder log;
    makeExtension();
    activity();
    ASSERT_TRUE(waitForSleepers(1));
    extension->invalidate();
    runner->waitUntilIdle();
    EXPECT_FALSE(extension->isShortPolling());
    EXPECT_TRUE(log.contains(LogType::info, "stop the extension"));
    EXPECT_TRUE(log.contains(LogType::info, "short polling: cancelled"));
    activity();
    extension->enumerator("17", fp::Request::other());  // a folder request counts as activity too
    EXPECT_FALSE(extension->isShortPolling());
    EXPECT_EQ(sleepersEntered(), 1);
    EXPECT_TRUE(manager->signals().empty());
}

TEST_F(ShortPolling, AFailedSignalEndsTheLoopWithAnErrorLine) {
    LogRecorder log;
    sleepInstantly();
    manager->answerSignalsWith(std::make_shared<platform::foundation::Error>(
        fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable)));
    makeExtension();
    activity();
    runner->waitUntilIdle();
    EXPECT_EQ(manager->signals().size(), 1u);
    bool logged = false;
    for (const auto& [type, category, message] : log.lines())
        logged |= type == LogType::error && message.rfind("short polling: something is wrong ", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_FALSE(extension->isShortPolling());
}

}  // namespace
}  // namespace tessel::testing
