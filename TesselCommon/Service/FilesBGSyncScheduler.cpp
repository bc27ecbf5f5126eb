/*
 * Repeats a non-full synchronization request at a fixed interval. The constructor configures the
 * activity and schedule() registers the work. Each run then starts a thread that calls the
 * service, logs a failure and reports completion.
 */
#include "Service/FilesBGSyncScheduler.h"

#include "Foundation/Error.h"

namespace tessel {

using platform::scheduler::BackgroundActivityScheduler;

FilesBGSyncScheduler::FilesBGSyncScheduler()
    : FilesBGSyncScheduler(std::make_shared<platform::scheduler::SteadySchedulerClock>(),
                           std::make_shared<TesselLogger>("fileSyncTask")) {}

FilesBGSyncScheduler::FilesBGSyncScheduler(std::shared_ptr<platform::scheduler::SchedulerClock> clock,
                                           std::shared_ptr<TesselLogger> logger)
    : logger(std::move(logger)),
      syncScheduler_(std::make_unique<BackgroundActivityScheduler>(kActivityIdentifier, std::move(clock))) {
    syncScheduler_->repeats = true;
    syncScheduler_->interval = kInterval;
}

FilesBGSyncScheduler::~FilesBGSyncScheduler() {
    // The activity first, so no new task starts while the last one is joined.
    syncScheduler_.reset();
}

void FilesBGSyncScheduler::schedule() {
    syncScheduler_->schedule([this](BackgroundActivityScheduler::CompletionHandler completion) {
        runSynchronizationRequest(completion);
    });
}

void FilesBGSyncScheduler::runSynchronizationRequest(
    BackgroundActivityScheduler::CompletionHandler completion) {
    std::lock_guard lock(taskMutex_);
    // The scheduler waits for each run's end before the next, so the previous task has ended.
    if (task_.joinable()) task_.join();
    // The request runs on its own thread, so the scheduler's callback returns without waiting for
    // it.
    task_ = std::jthread([this, completion = std::move(completion)] {
        try {
            // False leaves out the folder walk that requestSynchronization starts after a full
            // request.
            fileProviderService->requestSynchronization(false);
        } catch (...) {
            logger->error("Can not request synchronization: " +
                          platform::foundation::Error::from(std::current_exception())->description());
        }
        // Reached after a logged failure too: the scheduler waits for this call before the next
        // run, so skipping it would stall the repetition.
        completion(BackgroundActivityScheduler::Result::finished);
    });
}

}  // namespace tessel
