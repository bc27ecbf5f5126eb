#include "Foundation/TaskRunner.h"

#include <algorithm>
#include <exception>

namespace platform::foundation {

namespace {
thread_local const Task* currentTask = nullptr;

// Asks the running and the queued tasks to stop.
void cancelEach(const std::vector<std::weak_ptr<Task>>& running, detail::TaskQueue queued) {
    for (const auto& weak : running)
        if (auto task = weak.lock()) task->cancel();
    while (!queued.empty()) {
        queued.top().task->cancel();
        queued.pop();
    }
}
}  // namespace

bool Task::isFinished() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void Task::wait() const {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return done_; });
}

bool Task::waitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, timeout, [this] { return done_; });
}

const Task* Task::current() {
    return currentTask;
}

void Task::finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    finished_.notify_all();
}

TaskRunner::TaskRunner(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

TaskRunner::~TaskRunner() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Queued bodies still run: each must end its request (a completion runs exactly once).
        cancelEach(running_, queue_);
        wake_.notify_all();
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
}

TaskRunner& TaskRunner::shared() {
    static TaskRunner* runner = new TaskRunner();
    return *runner;
}

TaskPtr TaskRunner::start(TaskPriority priority, std::function<void(std::stop_token)> body,
                          const std::shared_ptr<TaskLimit>& limit) {
    auto task = std::make_shared<Task>(priority);
    std::lock_guard lock(mutex_);
    if (stopping_ || cancelling_) task->cancel();
    detail::QueuedTask queued{task, std::move(body), sequence_++, limit};
    if (limit && limit->admitted_ >= limit->limit_) {
        limit->waiting_.push(std::move(queued));
        return task;
    }
    if (limit) ++limit->admitted_;
    enqueue(std::move(queued));
    return task;
}

void TaskRunner::enqueue(detail::QueuedTask queued) {
    queue_.push(std::move(queued));
    // An idle worker woken for an earlier task still counts as idle until it takes that task: a
    // new worker is due whenever the queued tasks outnumber the idle workers, or a task started
    // right after another would wait for some task to end (for ever, if that one waits for it).
    if (queue_.size() > idleWorkers_ && workers_.size() < maxThreads_ && !stopping_)
        workers_.emplace_back([this] { work(); });
    else
        wake_.notify_one();
}

void TaskRunner::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

bool TaskRunner::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && busy_ == 0; });
}

void TaskRunner::cancelAll() {
    std::lock_guard lock(mutex_);
    // Tasks waiting under a limit are cancelled as they reach the queue (see work()).
    cancelling_ = true;
    cancelEach(running_, queue_);
}

void TaskRunner::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idleWorkers_;
        if (queue_.empty()) return;  // stopping, nothing left
        detail::QueuedTask next = queue_.top();
        queue_.pop();
        ++busy_;
        std::erase_if(running_, [](const std::weak_ptr<Task>& weak) { return weak.expired(); });
        running_.push_back(next.task);
        if (stopping_ || cancelling_) next.task->cancel();
        lock.unlock();
        currentTask = next.task.get();
        try {
            next.body(next.task->stopToken());
        } catch (...) {
            // A body owns its errors; one that escapes must not take the worker down.
        }
        currentTask = nullptr;
        next.body = nullptr;  // release what the body held before anyone sees the task finished
        next.task->finish();
        lock.lock();
        --busy_;
        // Its turn ends: the next task waiting under the same limit takes it, queued for this
        // very worker, which goes on without a wake-up of another.
        if (auto& limit = next.limit) {
            if (limit->waiting_.empty()) {
                --limit->admitted_;
            } else {
                queue_.push(limit->waiting_.top());
                limit->waiting_.pop();
            }
        }
        if (queue_.empty() && busy_ == 0) idle_.notify_all();
    }
}

namespace {

// What the caller of forEachTogether and its helpers share. Helpers hold it by ownership: one that
// runs after the caller returned finds it closed and leaves `work` (which may be gone) alone.
struct Together {
    std::mutex mutex;
    std::condition_variable helperEnded;
    const std::function<void(std::size_t)>* work = nullptr;
    std::size_t count = 0;
    std::size_t next = 0;
    std::size_t helpersRunning = 0;
    bool closed = false;
    std::exception_ptr error;

    // Takes indices until none is left (or a call failed); nothing once the caller has returned.
    void share(bool helper) {
        std::unique_lock lock(mutex);
        if (closed) return;
        if (helper) ++helpersRunning;
        while (next < count && !error) {
            const auto index = next++;
            lock.unlock();
            try {
                (*work)(index);
            } catch (...) {
                lock.lock();
                if (!error) error = std::current_exception();
                continue;
            }
            lock.lock();
        }
        if (helper && --helpersRunning == 0) helperEnded.notify_all();
    }
};

}  // namespace

void forEachTogether(std::size_t count, std::size_t atOnce, const std::function<void(std::size_t)>& work,
                     const StartHelper& startHelper) {
    if (count == 0) return;
    auto together = std::make_shared<Together>();
    together->work = &work;
    together->count = count;
    for (std::size_t helper = 1; helper < std::min(atOnce, count); ++helper) {
        try {
            startHelper([together] { together->share(true); });
        } catch (...) {
            break;
        }
    }
    together->share(false);
    std::unique_lock lock(together->mutex);
    together->helperEnded.wait(lock, [&] { return together->helpersRunning == 0; });
    together->closed = true;
    if (together->error) std::rethrow_exception(together->error);
}

void forEachTogether(TaskRunner& runner, std::size_t count, std::size_t atOnce,
                     const std::function<void(std::size_t)>& work) {
    const auto priority = currentTask ? currentTask->priority() : TaskPriority::unspecified;
    forEachTogether(count, atOnce, work, [&runner, priority](std::function<void()> body) {
        runner.start(priority, [body = std::move(body)](std::stop_token) { body(); });
    });
}

bool sleepFor(std::chrono::nanoseconds duration, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace platform::foundation
