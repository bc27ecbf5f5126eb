#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "Foundation/TaskRunner.h"

namespace {

using platform::foundation::TaskPriority;
using platform::foundation::TaskRunner;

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

}  // namespace
