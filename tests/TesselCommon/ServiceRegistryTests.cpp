#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessel {
namespace {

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
    std::vector<std::shared_ptr<Counter>> seen(16);
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = ServiceRegistry::shared().get<CounterKey>(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builtCounters.load(), 1);
    for (auto& value : seen) EXPECT_EQ(value, seen.front());
}

TEST_F(ServiceRegistryTest, BuildingAValueMayReadAnotherKey) {
    auto outer = ServiceRegistry::shared().get<OuterKey>();
    EXPECT_EQ(builtCounters.load(), 1);
    EXPECT_EQ(outer->counter.get(), ServiceRegistry::shared().get<CounterKey>());
}

TEST_F(ServiceRegistryTest, InstalledValueWinsAndResetRestoresLiveValue) {
    auto installed = std::make_shared<Counter>();
    ServiceRegistry::shared().install<CounterKey>(installed);
    EXPECT_EQ(ServiceRegistry::shared().get<CounterKey>(), installed);
    ServiceRegistry::shared().resetForTesting();
    EXPECT_NE(ServiceRegistry::shared().get<CounterKey>(), installed);
}

TEST_F(ServiceRegistryTest, FieldBoundToAMemberResolvesOnRead) {
    InjectedMember<AppEnvironmentKey, std::string> appName(
        [](const AppEnvironment& env) { return env.appName(); });
    EXPECT_EQ(appName(), "Dummy");
}

}  // namespace
}  // namespace tessel
