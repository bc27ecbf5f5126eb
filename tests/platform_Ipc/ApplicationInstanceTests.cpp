// One instance of the application per session: the first start owns the bus name, later
// starts reach it and leave.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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
