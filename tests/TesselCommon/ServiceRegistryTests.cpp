/*
 * Checks the registry that builds one shared value for each key on first read, lets tests install
 * their own, and chooses between live and test factories by context. A key is a type that names
 * its Value and a liveValue() factory, and optionally a testValue(). Because the registry is
 * shared by the whole process, tests reset it before relying on it. Injected fields look their
 * value up when read, not when declared, and the build counters make that visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"

namespace tessel {
namespace {

// Counts every construction of a Counter, including those a test makes directly without the
// registry.
std::atomic<int> builtCounters{0};

struct Counter {
    Counter() {
        builtCounters++;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race window
    }
};
struct CounterKey {
    using Value = Counter;
    static std::shared_ptr<Counter> liveValue() { return std::make_shared<Counter>(); }
};

struct Outer {
    Injected<CounterKey> counter;  // declared, not read: building Outer builds no Counter
};
struct OuterKey {
    using Value = Outer;
    static std::shared_ptr<Outer> liveValue() {
        auto outer = std::make_shared<Outer>();
        // OuterKey is still being built at this point, so the registry must not hold a
        // non-recursive lock that the read of CounterKey needs too.
        outer->counter.get();  // building one value may read another key without deadlock
        return outer;
    }
};

class ServiceRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        builtCounters = 0;
    }
};

TEST_F(ServiceRegistryTest, ConcurrentFirstReadsBuildOneValue) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<std::shared_ptr<Counter>> seen(16);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = ServiceRegistry::shared().get<CounterKey>(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builtCounters.load(), 1);
    // Compares pointers, so every thread must have received the same object.
    for (auto& value : seen) EXPECT_EQ(value, seen.front());
}

TEST_F(ServiceRegistryTest, BuildingAValueMayReadAnotherKey) {
    auto outer = ServiceRegistry::shared().get<OuterKey>();
    EXPECT_EQ(builtCounters.load(), 1);
    // The registry hands out the Counter that was built while Outer was under construction.
    EXPECT_EQ(outer->counter.get(), ServiceRegistry::shared().get<CounterKey>());
}

TEST_F(ServiceRegistryTest, InstalledValueWinsAndResetRestoresLiveValue) {
    auto installed = std::make_shared<Counter>();
    ServiceRegistry::shared().install<CounterKey>(installed);
    EXPECT_EQ(ServiceRegistry::shared().get<CounterKey>(), installed);
    ServiceRegistry::shared().resetForTesting();
    // The local pointer keeps the installed Counter alive, so a new one cannot reuse its address
    // and the comparison is reliable.
    EXPECT_NE(ServiceRegistry::shared().get<CounterKey>(), installed);
}

TEST_F(ServiceRegistryTest, FieldBoundToAMemberResolvesOnRead) {
    // Nothing is installed after the reset, so the name comes from the environment key's own
    // value.
    InjectedMember<AppEnvironmentKey, std::string> appName(
        [](const AppEnvironment& env) { return env.appName(); });
    EXPECT_EQ(appName(), "Dummy");
}

}  // namespace
}  // namespace tessel

namespace tessel {
namespace {

// The name tells which factory built the value.
struct Flavoured {
    std::string name;
};
struct FlavouredKey {
    using Value = Flavoured;
    static std::shared_ptr<Flavoured> liveValue() { return std::make_shared<Flavoured>(Flavoured{"live"}); }
    static std::shared_ptr<Flavoured> testValue() { return std::make_shared<Flavoured>(Flavoured{"test"}); }
};
// Has no testValue(), so the live factory serves it even in the test context.
struct LiveOnlyKey {
    using Value = Flavoured;
    static std::shared_ptr<Flavoured> liveValue() { return std::make_shared<Flavoured>(Flavoured{"live"}); }
};

struct Failing {};
std::atomic<int> failingAttempts{0};
struct FailingKey {
    using Value = Failing;
    static std::shared_ptr<Failing> liveValue() {
        // The increment yields the old count: the first attempt sees 0 and throws, the second sees
        // 1 and succeeds.
        if (failingAttempts++ == 0) throw std::runtime_error("no bus yet");
        return std::make_shared<Failing>();
    }
};

TEST(ServiceRegistryContextTest, TestValuesServeOnlyInTheTestContextAndOnlyWhereAKeyHasOne) {
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    registry.setContext(ServiceRegistry::Context::test);
    EXPECT_EQ(registry.get<FlavouredKey>()->name, "test");
    EXPECT_EQ(registry.get<LiveOnlyKey>()->name, "live");
    registry.setContext(ServiceRegistry::Context::preview);
    // Drops the value already built under the former context, so that the next read chooses a
    // factory again.
    registry.resetForTesting();
    EXPECT_EQ(registry.get<FlavouredKey>()->name, "live");
    // Also puts the live context back for the tests that follow, which share this registry.
    registry.setContext(ServiceRegistry::Context::live);
    registry.resetForTesting();
    EXPECT_EQ(registry.get<FlavouredKey>()->name, "live");
}

TEST(ServiceRegistryContextTest, AFailedFirstBuildLeavesTheKeyToBeBuiltAgain) {
    ServiceRegistry::shared().resetForTesting();
    failingAttempts = 0;
    EXPECT_THROW(ServiceRegistry::shared().get<FailingKey>(), std::runtime_error);
    auto built = ServiceRegistry::shared().get<FailingKey>();
    EXPECT_TRUE(built);
    // A third read returns the stored value, which is why the attempts stay at 2: one failure and
    // one success.
    EXPECT_EQ(ServiceRegistry::shared().get<FailingKey>(), built);
    EXPECT_EQ(failingAttempts.load(), 2);
}

TEST(ServiceRegistryContextTest, DeclaringAFieldBuildsNothingUntilItIsRead) {
    ServiceRegistry::shared().resetForTesting();
    builtCounters = 0;
    // Created directly, because OuterKey's factory would read the counter itself.
    Outer declaredOnly;  // its field names CounterKey
    EXPECT_EQ(builtCounters.load(), 0);
    declaredOnly.counter.get();
    EXPECT_EQ(builtCounters.load(), 1);
}

}  // namespace
}  // namespace tessel

#include "DI/DistributedNotificationCenterKey.h"

namespace tessel {
namespace {

TEST(DistributedNotificationCenterKeyTest, ConcurrentFirstReadsShareTheSessionBusCenter) {
    ServiceRegistry::shared().resetForTesting();
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<platform::ipc::NotificationCenter>> seen(8);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back(
            [&, i] { seen[i] = ServiceRegistry::shared().get<DistributedNotificationCenterKey>(); });
    for (auto& thread : threads) thread.join();
    // Checked first, since eight null pointers would also compare equal.
    ASSERT_TRUE(seen.front());
    for (auto& center : seen) EXPECT_EQ(center, seen.front());
}

}  // namespace
}  // namespace tessel
