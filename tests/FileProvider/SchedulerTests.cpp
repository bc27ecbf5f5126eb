/*
 * Drives two schedulers with a clock moved by hand, so that intervals of ten minutes pass at once.
 * A scheduler waits on FakeClock in the background while the test waits for that wait to begin,
 * moves the time on and checks what ran. This order matters: if time moved before the wait had
 * begun, the deadline could be counted from the later time and the run would not come. The first
 * test covers the interval and the rule against overlapping runs, the second the file sync built
 * on the same scheduler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "DomainTestSupport.h"
#include "Scheduler/BackgroundActivityScheduler.h"
#include "Service/FileProviderService.h"
#include "Service/FilesBGSyncScheduler.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using platform::scheduler::BackgroundActivityScheduler;
using platform::scheduler::SchedulerClock;

// A clock that moves only when the test says so; waiters wake when their deadline is passed.
class FakeClock final : public SchedulerClock {
public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Counts the wait before blocking, so a test in waitForWaits wakes once the wait has begun;
    // the lock is released while it sleeps. The result is that of the condition: true when the
    // deadline is reached, false when a stop request ends the wait earlier.
    bool waitUntil(TimePoint deadline, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        ++waits_;
        // Sleepers and callers of waitForWaits share one condition variable, so all of them have
        // to be woken to check their own condition.
        cv_.notify_all();
        return cv_.wait(lock, stop, [&] { return now_ >= deadline; });
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
        cv_.notify_all();
    }
    // Blocks until the clock has been waited on `count` times in all.
    void waitForWaits(int count) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return waits_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    // The plain std::condition_variable has no wait that takes a stop token.
    std::condition_variable_any cv_;
    TimePoint now_{};
    int waits_ = 0;
};

TEST(BackgroundActivityScheduler, RunsEveryIntervalAndNeverOverlaps) {
    auto clock = std::make_shared<FakeClock>();
    BackgroundActivityScheduler scheduler("test.activity", clock);
    scheduler.repeats = true;
    scheduler.interval = 600s;
    std::mutex mutex;
    std::condition_variable cv;
    int runs = 0;
    BackgroundActivityScheduler::CompletionHandler pending;
    scheduler.schedule([&](BackgroundActivityScheduler::CompletionHandler done) {
        std::lock_guard lock(mutex);
        ++runs;
        // The handler only stores the completion, so the run counts as unfinished until the test
        // calls pending.
        pending = std::move(done);
        cv.notify_all();
    });
    auto runsNow = [&] {
        std::lock_guard lock(mutex);
        return runs;
    };
    // Makes sure the first deadline is set at 600 s, counted from zero, before the clock moves to
    // 599 s and then to 600 s.
    clock->waitForWaits(1);
    clock->advance(599s);
    // Gives a run that starts too early some real time to show itself. A slow machine can hide
    // such a run here but can't make a correct scheduler fail.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runsNow(), 0);
    clock->advance(1s);
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return runs == 1; });
    }
    // The run has not reported its end: however much time passes, no second run starts.
    clock->advance(3600s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runsNow(), 1);
    {
        std::lock_guard lock(mutex);
        pending(BackgroundActivityScheduler::Result::finished);
    }
    // The second wait begins only after the report above. The clock then stands at 4200 s, and the
    // next step takes it to 4800 s.
    clock->waitForWaits(2);
    clock->advance(600s);
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return runs == 2; });
    // The block below locks the same mutex, which is not recursive, so it must be released first.
    lock.unlock();
    {
        std::lock_guard l(mutex);
        pending(BackgroundActivityScheduler::Result::finished);
    }
}

TEST(FilesBGSyncScheduler, AsksForAnOrdinarySyncAndLogsOnlyFailures) {
    struct Case {
        const char* name;
        bool hasManager;
        std::size_t errorLines;
    };
    const Case cases[] = {{"success logs nothing", true, 0}, {"failure logs one line", false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manager = std::make_shared<testing::FakeDomainManager>();
        // Taking the manager away is how the second case makes the sync request fail.
        manager->hasManager = c.hasManager;
        testing::installDomainDoubles(manager, "ada@example.com", std::nullopt,
                                      std::make_shared<testing::ScriptedPresenter>());
        FileProviderService::Options options;
        // The service gets a logger of its own, so the lines counted below are only those of the
        // scheduler.
        options.logger = std::make_shared<testing::KeepingLogger>();
        ServiceRegistry::shared().install<FileProviderService>(
            std::make_shared<FileProviderService>(options));

        struct Logger final : TesselLogger {
            Logger() : TesselLogger("fileSyncTask") {}
            void log(LogType, const std::string& message) const override {
                std::lock_guard lock(mutex);
                lines.push_back(message);
            }
            // log() is const in the base class, so the mutex and the lines must be mutable for it
            // to record anything.
            mutable std::mutex mutex;
            mutable std::vector<std::string> lines;
        };
        auto logger = std::make_shared<Logger>();
        auto clock = std::make_shared<FakeClock>();
        {
            // The inner scope destroys the scheduler before the calls and log lines are examined.
            FilesBGSyncScheduler scheduler(clock, logger);
            EXPECT_EQ(scheduler.syncScheduler().identifier(), "com.veltiq.tessel.fileSyncTask");
            EXPECT_EQ(scheduler.syncScheduler().interval, 600s);
            EXPECT_TRUE(scheduler.syncScheduler().repeats);
            scheduler.schedule();
            clock->waitForWaits(1);
            clock->advance(600s);
            // The scheduler waits again only once the run has reported its end.
            clock->waitForWaits(2);
        }
        auto calls = manager->calls();
        if (c.hasManager) {
            // Besides asking for the sync, the run has to let go of the manager it was given, as
            // its very last call.
            EXPECT_EQ(calls.back(), "invalidate");
            EXPECT_NE(std::find(calls.begin(), calls.end(), "requestSynchronization false"), calls.end());
        }
        std::lock_guard lock(logger->mutex);
        EXPECT_EQ(logger->lines.size(), c.errorLines);
        if (c.errorLines) {
            // rfind with position 0 finds the text only at the very start, so this checks the
            // prefix and leaves the rest of the message open.
            EXPECT_EQ(logger->lines[0].rfind("Can not request synchronization: ", 0), 0u);
        }
        // The registry is shared by the whole process, so the services installed here must not
        // reach the next case.
        ServiceRegistry::shared().resetForTesting();
    }
}

}  // namespace
}  // namespace tessel
