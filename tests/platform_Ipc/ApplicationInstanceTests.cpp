// One instance of the application per session: the first start owns the bus name, later
// starts of the same user reach it and leave; another user's call is refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "Ipc/ApplicationInstance.h"

namespace platform::ipc {
namespace {

// A name of this test process alone, so suites running side by side on one bus never meet.
std::string testName(const char* suffix) {
    return "com.veltiq.tessel.test.p" + std::to_string(getpid()) + "." + suffix;
}

class ShowCounter {
public:
    void shown() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool waitFor(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(ApplicationInstance, TheFirstStartOwnsTheNameAndEachLaterStartAsksItToShowItself) {
    const auto name = testName("a");
    auto first = ApplicationInstance::claim(name);
    ASSERT_TRUE(first.instance);
    ShowCounter counter;
    first.instance->onShowRequested([&] { counter.shown(); });

    for (int start = 1; start <= 2; ++start) {
        auto later = ApplicationInstance::claim(name);
        EXPECT_FALSE(later.instance);
        EXPECT_TRUE(later.shownOther);
        EXPECT_TRUE(counter.waitFor(start));
    }
    EXPECT_EQ(counter.count(), 2);
}

TEST(ApplicationInstance, AShowRequestBeforeTheScenesExistIsKeptForThem) {
    const auto name = testName("b");
    auto first = ApplicationInstance::claim(name);
    ASSERT_TRUE(first.instance);
    EXPECT_TRUE(ApplicationInstance::claim(name).shownOther);

    ShowCounter counter;
    first.instance->onShowRequested([&] { counter.shown(); });
    EXPECT_TRUE(counter.waitFor(1));
}

TEST(ApplicationInstance, OnlyAStartOfThisSessionsUserIsHeard) {
    struct Case {
        const char* name;
        const char* suffix;
        std::optional<uid_t> callerUid;  // what the bus says of the later start
        bool heard;
    };
    const Case cases[] = {
        {"same user", "same", ::getuid(), true},
        {"another user", "other", ::getuid() + 1, false},
        {"a user the bus cannot tell", "unknown", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto name = testName(c.suffix);
        auto first = ApplicationInstance::claim(name, [&c](const std::string&) { return c.callerUid; });
        ASSERT_TRUE(first.instance);
        ShowCounter counter;
        first.instance->onShowRequested([&] { counter.shown(); });
        auto later = ApplicationInstance::claim(name);
        EXPECT_FALSE(later.instance);
        EXPECT_EQ(later.shownOther, c.heard);
        // The owner answers a call only after handling it: nothing is on its way.
        EXPECT_EQ(counter.count(), c.heard ? 1 : 0);
    }
}

TEST(ApplicationInstance, TheNameIsFreeAgainOnceTheOwnerIsGone) {
    const auto name = testName("c");
    auto first = ApplicationInstance::claim(name);
    ASSERT_TRUE(first.instance);
    first.instance.reset();
    auto next = ApplicationInstance::claim(name);
    EXPECT_TRUE(next.instance) << "a start after the owner quit runs";
}

}  // namespace
}  // namespace platform::ipc
