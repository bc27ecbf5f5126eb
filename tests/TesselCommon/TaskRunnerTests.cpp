#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Foundation/TaskRunner.h"

namespace {

using platform::foundation::TaskLimit;
using platform::foundation::TaskPriority;
using platform::foundation::TaskRunner;

// Tasks hold here until the test opens the gate (or their stop is asked for).
struct Gate {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool open = false;
    int running = 0;
    int mostRunning = 0;
    int ran = 0;
    std::vector<std::string> order;

    void pass(const std::string& name, std::stop_token stop) {
        std::unique_lock lock(mutex);
        order.push_back(name);
        mostRunning = std::max(mostRunning, ++running);
        changed.notify_all();
        changed.wait_for(lock, stop, std::chrono::seconds(10), [&] { return open; });
        --running;
        ++ran;
    }
    void waitForRunning(int count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == count; }));
    }
    void openUp() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// Tasks started one right after another, while fewer workers are idle than tasks are started,
// each get a worker of their own: none waits for another to end (tasks that wait for each other
// would never end). Every task waits here until all of them run.
TEST(TaskRunnerTest, TasksStartedTogetherRunTogetherWhateverWorkersAreIdle) {
    struct Case {
        int idleWorkers;
        int tasks;
    };
    for (const Case& c : {Case{0, 4}, Case{1, 2}, Case{1, 4}, Case{3, 6}}) {
        SCOPED_TRACE(testing::Message() << c.idleWorkers << " idle, " << c.tasks << " tasks");
        TaskRunner runner(16);
        for (int i = 0; i < c.idleWorkers; ++i) runner.start(TaskPriority::low, [](std::stop_token) {});
        // Their workers stay, idle: the runner ends no worker while it lives.
        runner.waitUntilIdle();

        std::mutex mutex;
        std::condition_variable arrived;
        int running = 0;
        int metAll = 0;
        for (int i = 0; i < c.tasks; ++i)
            runner.start(TaskPriority::low, [&](std::stop_token) {
                std::unique_lock lock(mutex);
                ++running;
                arrived.notify_all();
                if (arrived.wait_for(lock, std::chrono::seconds(10), [&] { return running == c.tasks; }))
                    ++metAll;
            });
        runner.waitUntilIdle();
        EXPECT_EQ(metAll, c.tasks);
    }
}

// A limit holds its tasks to that many at once while the runner has workers to spare, and the
// runner is idle only once the waiting ones ran too.
TEST(TaskRunnerTest, TasksUnderALimitRunThatManyAtOnceAndAllRun) {
    TaskRunner runner(16);
    auto limit = std::make_shared<TaskLimit>(3);
    Gate gate;
    for (int i = 0; i < 12; ++i)
        runner.start(
            TaskPriority::low, [&](std::stop_token stop) { gate.pass("limited", stop); }, limit);
    gate.waitForRunning(3);
    // A task outside the limit, started after them, is not held up by those waiting their turn;
    // once it ran, every limited task that could start has started.
    bool markerRan = false;
    runner.start(TaskPriority::low, [&](std::stop_token) {
        std::lock_guard lock(gate.mutex);
        markerRan = true;
        gate.changed.notify_all();
    });
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(10), [&] { return markerRan; }));
        EXPECT_EQ(gate.running, 3);
    }
    gate.openUp();
    runner.waitUntilIdle();
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.ran, 12);
    EXPECT_EQ(gate.mostRunning, 3);
}

// Waiting tasks take their turns in the runner's order: priority first, then order of start.
TEST(TaskRunnerTest, TasksWaitingUnderALimitStartByPriorityThenArrival) {
    TaskRunner runner(16);
    auto limit = std::make_shared<TaskLimit>(1);
    Gate gate;
    runner.start(
        TaskPriority::low, [&](std::stop_token stop) { gate.pass("first", stop); }, limit);
    gate.waitForRunning(1);
    for (const auto& [name, priority] : std::vector<std::pair<std::string, TaskPriority>>{
             {"low 1", TaskPriority::low}, {"high", TaskPriority::high}, {"low 2", TaskPriority::low}})
        runner.start(
            priority, [&gate, name = name](std::stop_token stop) { gate.pass(name, stop); }, limit);
    gate.openUp();
    runner.waitUntilIdle();
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.order, (std::vector<std::string>{"first", "high", "low 1", "low 2"}));
    EXPECT_EQ(gate.mostRunning, 1);
}

// A runner ended with tasks waiting under a limit still runs each of them, its stop asked for, so
// every request they carry gets its answer.
TEST(TaskRunnerTest, EndingTheRunnerRunsTheTasksWaitingUnderALimitStopped) {
    Gate gate;
    int stoppedBodies = 0;
    {
        TaskRunner runner(16);
        auto limit = std::make_shared<TaskLimit>(1);
        runner.start(
            TaskPriority::low, [&](std::stop_token stop) { gate.pass("running", stop); }, limit);
        gate.waitForRunning(1);
        for (int i = 0; i < 3; ++i)
            runner.start(
                TaskPriority::low,
                [&](std::stop_token stop) {
                    std::lock_guard lock(gate.mutex);
                    if (stop.stop_requested()) ++stoppedBodies;
                    ++gate.ran;
                },
                limit);
    }
    EXPECT_EQ(gate.ran, 4);
    EXPECT_EQ(stoppedBodies, 3);
}

// A process that ends cancels everything the runner holds before the objects its tasks use go:
// the running task, those waiting under a limit, and any started later all run, stopped, and the
// runner is idle again; until then a bounded wait says it is not.
TEST(TaskRunnerTest, CancellingAllStopsEveryTaskHeldOrStartedLaterAndEachStillRuns) {
    TaskRunner runner(16);
    auto limit = std::make_shared<TaskLimit>(1);
    Gate gate;
    int stoppedBodies = 0;
    auto counted = [&](std::stop_token stop) {
        std::lock_guard lock(gate.mutex);
        if (stop.stop_requested()) ++stoppedBodies;
        ++gate.ran;
    };
    runner.start(
        TaskPriority::low, [&](std::stop_token stop) { gate.pass("running", stop); }, limit);
    gate.waitForRunning(1);
    for (int i = 0; i < 2; ++i) runner.start(TaskPriority::low, counted, limit);
    EXPECT_FALSE(runner.waitUntilIdle(std::chrono::milliseconds(50)));

    runner.cancelAll();
    runner.start(TaskPriority::low, counted);
    ASSERT_TRUE(runner.waitUntilIdle(std::chrono::seconds(10)));
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.ran, 4);
    EXPECT_EQ(stoppedBodies, 3);
    EXPECT_FALSE(gate.open);  // the first one ended on its stop, not on the gate
}

}  // namespace

namespace {

// Helpers queued by hand: the test decides when (and whether) each runs.
struct HeldHelpers {
    std::vector<std::function<void()>> bodies;
    // The start that throws, after queuing its body (a runner may queue a task and then fail to
    // add the thread for it); none: every start succeeds.
    std::optional<std::size_t> failingStart;

    platform::foundation::StartHelper starter() {
        return [this](std::function<void()> body) {
            bodies.push_back(std::move(body));
            if (failingStart && bodies.size() == *failingStart + 1)
                throw std::system_error(EAGAIN, std::generic_category());
        };
    }
};

}  // namespace

// Every call is made once, by the caller alone when no helper ever runs. A helper that runs
// after the caller returned touches nothing of it, even when calls are left unmade (one failed,
// so the rest were skipped): the work may refer to the caller's stack, gone by then.
TEST(ForEachTogetherTest, EveryCallIsMadeOnceAndALateOrFailedHelperTouchesNothingOfTheCaller) {
    struct Case {
        std::optional<std::size_t> failingStart;  // see HeldHelpers
        std::optional<std::size_t> failingCall;   // the index whose call throws
    };
    const Case cases[] = {{}, {0, {}}, {1, {}}, {{}, 3}, {1, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(
            (c.failingStart ? "start " + std::to_string(*c.failingStart) + " throws" : "no start throws") +
            (c.failingCall ? ", call " + std::to_string(*c.failingCall) + " throws" : ""));
        HeldHelpers helpers;
        helpers.failingStart = c.failingStart;
        std::vector<int> calls(10, 0);
        // The helpers are held until the caller returns, so the caller alone makes the calls, up
        // to the failing one.
        std::vector<int> expected(10, 0);
        std::fill_n(expected.begin(), c.failingCall ? *c.failingCall + 1 : calls.size(), 1);
        // The caller's work lives on the heap, freed once the caller returns: AddressSanitizer
        // reports any later touch of it, and a call made late shows in `calls`, which outlives it.
        auto work = std::make_unique<std::function<void(std::size_t)>>(
            [&calls, failingCall = c.failingCall](std::size_t index) {
                ++calls[index];
                if (index == failingCall) throw std::runtime_error("refused");
            });
        auto run = [&] { platform::foundation::forEachTogether(calls.size(), 4, *work, helpers.starter()); };
        if (c.failingCall)
            EXPECT_THROW(run(), std::runtime_error);
        else
            run();
        EXPECT_EQ(calls, expected);
        work.reset();
        ASSERT_FALSE(helpers.bodies.empty());
        for (auto& body : helpers.bodies) body();
        EXPECT_EQ(calls, expected);
    }
}

// The calls run side by side on the runner's threads, and the caller waits for the last of them.
TEST(ForEachTogetherTest, CallsRunSideBySideAndTheCallerWaitsForTheLast) {
    platform::foundation::TaskRunner runner;
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, mostAtOnce = 0, ended = 0;
    platform::foundation::forEachTogether(runner, 3, 3, [&](std::size_t) {
        std::unique_lock lock(mutex);
        mostAtOnce = std::max(mostAtOnce, ++running);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return mostAtOnce == 3; });
        --running;
        ++ended;
    });
    EXPECT_EQ(mostAtOnce, 3);
    EXPECT_EQ(ended, 3);
}

// A failed call stops the rest from beginning and reaches the caller.
TEST(ForEachTogetherTest, TheFirstFailureReachesTheCaller) {
    HeldHelpers helpers;
    std::vector<int> calls(5, 0);
    EXPECT_THROW(platform::foundation::forEachTogether(
                     calls.size(), 1,
                     [&](std::size_t index) {
                         ++calls[index];
                         if (index == 1) throw std::runtime_error("refused");
                     },
                     helpers.starter()),
                 std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 1, 0, 0, 0}));
}
