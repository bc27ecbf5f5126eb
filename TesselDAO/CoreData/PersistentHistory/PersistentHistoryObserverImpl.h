#pragma once
// The live history observer of a process: each remote-change notice of the store schedules a
// merge run on the observer's serial queue, followed by a clean of what both processes merged.

#include <memory>
#include <mutex>
#include <vector>

#include "Logger/TesselLogger.h"
#include "TesselDAO/AppTarget.h"
#include "TesselDAO/CoreData/PersistentHistory/HistoryDefaults.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"
#include "TesselDAO/SerialQueue.h"

namespace tessel::dao {

class CustomPersistentContainer;

class PersistentHistoryObserverImpl final
    : public PersistentHistoryObserver,
      public std::enable_shared_from_this<PersistentHistoryObserverImpl> {
public:
    PersistentHistoryObserverImpl(AppTarget target, std::shared_ptr<HistoryDefaults> userDefaults);
    ~PersistentHistoryObserverImpl() override;

    // Each call adds one more registration with the store's remote-change notice.
    void startObserving() override;
    // Schedules the deletion of all history and of both anchors; returns at once.
    void cleanHistory() override;

    // The handler of a remote-change notice: schedules a merge run and returns at once.
    void processStoreRemoteChanges();

    // Returns once every run scheduled so far has finished (tests, orderly shutdown).
    void waitUntilIdle();

private:
    std::shared_ptr<CustomPersistentContainer> persistentContainer() const;
    void mergeRun();
    void cleanAllRun();

    TesselLogger logger_{"PersistentHistoryObserver"};
    std::shared_ptr<HistoryDefaults> userDefaults_;
    AppTarget target_;
    SerialQueue historyQueue_;
    std::mutex mutex_;
    std::vector<std::pair<std::weak_ptr<CustomPersistentContainer>, std::uint64_t>> registrations_;
};

}  // namespace tessel::dao
