/*
 * Runs each task's work on a detached thread, then queues one delivery on the main thread.
 */
#include "Presentation/AsyncTask.h"

#include <atomic>
#include <thread>

#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"

namespace tessel {

namespace {
std::atomic<int> outstandingTasks{0};
}  // namespace

std::shared_ptr<AsyncTask> AsyncTask::start(Work work, Completion completion) {
    std::shared_ptr<AsyncTask> task(new AsyncTask());
    auto application = ServiceRegistry::shared().get<ApplicationKey>();
    // Raised before the thread starts and lowered only at delivery, so the count covers the whole
    // run, cancelled tasks included.
    ++outstandingTasks;
    std::thread([task, application, work = std::move(work), completion = std::move(completion)]() mutable {
        std::exception_ptr error;
        try {
            work(task->stop_.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        application->async([task, error, completion = std::move(completion)] {
            --outstandingTasks;
            // Checked at delivery, so a cancel made after the work finished still drops the
            // outcome.
            if (!task->isCancelled() && completion) completion(error);
        });
    }).detach();
    return task;
}

void AsyncTask::cancel() {
    stop_.request_stop();
}

int AsyncTask::outstandingForTesting() {
    return outstandingTasks.load();
}

}  // namespace tessel
