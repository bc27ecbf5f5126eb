#pragma once
// Units of asynchronous work. A task runs one body on a worker thread of a runner; the body
// receives the task's own stop token, so cancelling the task (or the progress that owns it) asks
// exactly that body to stop. Queued tasks start in priority order (highest first, then in order
// of arrival). The runner adds a worker whenever the queued tasks outnumber its idle workers, up
// to its limit, so a task that waits for another task does not hold up the queue. Tasks started
// under a TaskLimit run at most that many at a time: the others wait beside the queue, taking no
// worker, and the next of them in that order joins the queue whenever one of them ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <stop_token>
#include <thread>
#include <vector>

namespace platform::foundation {

// Raw values are those of the system's task priorities; `unspecified` is a task started without
// one.
enum class TaskPriority : std::uint8_t { unspecified = 0, background = 9, low = 17, medium = 21, high = 25 };

class Task {
public:
    TaskPriority priority() const { return priority_; }
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::stop_token stopToken() const { return stop_.get_token(); }

    bool isFinished() const;
    // Blocks until the body has returned.
    void wait() const;
    bool waitFor(std::chrono::milliseconds timeout) const;

    // The task whose body runs on the calling thread; null outside any task.
    static const Task* current();

    explicit Task(TaskPriority priority) : priority_(priority) {}

private:
    friend class TaskRunner;
    void finish();

    const TaskPriority priority_;
    std::stop_source stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable finished_;
    bool done_ = false;
};

using TaskPtr = std::shared_ptr<Task>;

class TaskLimit;

namespace detail {

struct QueuedTask {
    TaskPtr task;
    std::function<void(std::stop_token)> body;
    std::uint64_t sequence;
    std::shared_ptr<TaskLimit> limit;
};

// Runs after: the lower priority, then the later start.
struct RunsAfter {
    bool operator()(const QueuedTask& a, const QueuedTask& b) const {
        if (a.task->priority() != b.task->priority()) return a.task->priority() < b.task->priority();
        return a.sequence > b.sequence;
    }
};

using TaskQueue = std::priority_queue<QueuedTask, std::vector<QueuedTask>, RunsAfter>;

}  // namespace detail

// How many of the tasks started under it run at once. Used with one runner: its tasks count
// towards that runner's idleness and end with it like any other.
class TaskLimit {
public:
    explicit TaskLimit(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

private:
    friend class TaskRunner;
    const std::size_t limit_;
    // Guarded by the runner's mutex: the tasks queued or running, and those waiting their turn (a
    // task waits only while others of the limit are queued or running).
    std::size_t admitted_ = 0;
    detail::TaskQueue waiting_;
};

class TaskRunner {
public:
    explicit TaskRunner(std::size_t maxThreads = 64);
    // Cancels every task, lets the queued ones run (their bodies see the stop and end), joins.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // The process's runner; never destroyed, so a task may outlive static teardown.
    static TaskRunner& shared();

    // Under a `limit`, the task waits its turn while as many of the limit's tasks as it allows
    // are queued or running.
    TaskPtr start(TaskPriority priority, std::function<void(std::stop_token)> body,
                  const std::shared_ptr<TaskLimit>& limit = nullptr);

    // Blocks until no task is queued or running.
    void waitUntilIdle();
    // The same for at most `timeout`; false when tasks were still queued or running then.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // For a process that is ending: every task queued, running, waiting under a limit, or started
    // from now on has its stop asked for. Each body still runs and ends its request; the runner
    // goes on working, so what waits for a task still gets its answer.
    void cancelAll();

private:
    void work();
    // Under the mutex: queues the task, adding a worker when every idle one is spoken for.
    void enqueue(detail::QueuedTask queued);

    const std::size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    detail::TaskQueue queue_;
    std::vector<std::weak_ptr<Task>> running_;
    std::vector<std::thread> workers_;
    std::size_t idleWorkers_ = 0;
    std::size_t busy_ = 0;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    bool cancelling_ = false;
};

// Starts one helper task that runs `body`; may throw, and a body it queued before throwing may
// still run later.
using StartHelper = std::function<void(std::function<void()> body)>;

// Calls work(0) ... work(count - 1), at most `atOnce` at a time: the calling thread takes its share
// and helper tasks the rest, so the work ends even when no helper ever gets a thread. Returns once
// every call has returned, and no helper touches `work` after that, however late it runs, so
// `work` may refer to the caller's stack. A helper that cannot be started only means fewer at
// once. The first exception a call throws is rethrown at the end; the calls not begun by then
// are skipped.
void forEachTogether(std::size_t count, std::size_t atOnce, const std::function<void(std::size_t)>& work,
                     const StartHelper& startHelper);
// The same with helper tasks of `runner`, at the priority of the calling task (if any).
void forEachTogether(TaskRunner& runner, std::size_t count, std::size_t atOnce,
                     const std::function<void(std::size_t)>& work);

// Sleeps for `duration` unless `stop` is requested first; false when it was.
bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop);

}  // namespace platform::foundation
