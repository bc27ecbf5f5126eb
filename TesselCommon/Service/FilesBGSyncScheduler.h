#pragma once
// The application's repeating background activity: about every ten minutes it asks the sync
// extension for an ordinary synchronisation.

#include <memory>
#include <mutex>
#include <thread>

#include "DI/ServiceRegistry.h"
#include "Logger/TesselLogger.h"
#include "Scheduler/BackgroundActivityScheduler.h"
#include "Service/FileProviderService.h"

namespace tessel {

class FilesBGSyncScheduler {
public:
    using Value = FilesBGSyncScheduler;
    static std::shared_ptr<FilesBGSyncScheduler> liveValue() {
        return std::make_shared<FilesBGSyncScheduler>();
    }

    static constexpr const char* kActivityIdentifier = "com.veltiq.tessel.fileSyncTask";
    static constexpr std::chrono::seconds kInterval{600};

    FilesBGSyncScheduler();
    // Tests drive the activity with their own clock and logger.
    FilesBGSyncScheduler(std::shared_ptr<platform::scheduler::SchedulerClock> clock,
                         std::shared_ptr<TesselLogger> logger);
    ~FilesBGSyncScheduler();

    void schedule();

    const platform::scheduler::BackgroundActivityScheduler& syncScheduler() const { return *syncScheduler_; }

private:
    void runSynchronizationRequest(
        platform::scheduler::BackgroundActivityScheduler::CompletionHandler completion);

    std::shared_ptr<TesselLogger> logger;
    Injected<FileProviderService> fileProviderService;
    std::unique_ptr<platform::scheduler::BackgroundActivityScheduler> syncScheduler_;
    std::mutex taskMutex_;
    std::jthread task_;
};

}  // namespace tessel
