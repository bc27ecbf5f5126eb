#pragma once
// Turns the outcome of each synchronisation step into stored records: an operation-history row
// for every change that reached its end, one unsynchronised row per item while it is being
// transferred, has failed or is pending, removed again once the item is synchronised. Nothing is
// thrown to the caller: every failure is logged and the operation ends.
//
// Every call returns at once: its rows are written by the use case's writer thread, in the order
// of the calls, shortly after. The rows a call replaces and the rows it writes are one
// transaction, and calls made within a few milliseconds of each other share one: thousands of
// small transfers do not each queue for the store's one lock and pay a commit of their own.
// `waitForWrites()` returns once everything called before it is committed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "Data/Repository/LocalItemRepository.h"
#include "Data/Repository/OperationHistoryRepository.h"
#include "Data/Repository/UnsyncedItemRepository.h"
#include "Domain/OperationHistory/OperationItem.h"
#include "Foundation/Error.h"
#include "Logger/TesselLogger.h"

namespace tessel {

class StoreFileModificationUseCase {
public:
    using ErrorPtr = std::shared_ptr<const platform::foundation::Error>;

    StoreFileModificationUseCase() = default;
    // Writes what is still queued first.
    ~StoreFileModificationUseCase();
    StoreFileModificationUseCase(const StoreFileModificationUseCase&) = delete;
    StoreFileModificationUseCase& operator=(const StoreFileModificationUseCase&) = delete;

    void syncedItem(const OperationItem& item);
    void syncedItem(const FileModificationType& type, const Item& item);
    void syncedItem(const FileModificationType& type, const SystemItem& item, std::stop_token stop = {});

    void unsyncedItem(const OperationItem& item, const ErrorPtr& error);
    void unsyncedItem(const FileModificationType& type, const Item& item, const ErrorPtr& error);
    void unsyncedItem(const FileModificationType& type, const SystemItem& item, const ErrorPtr& error,
                      std::stop_token stop = {});

    void pendingItem(const OperationItem& item, const ErrorPtr& error);
    void pendingItem(const FileModificationType& type, const Item& item, const ErrorPtr& error);
    void pendingItem(const FileModificationType& type, const SystemItem& item, const ErrorPtr& error,
                     std::stop_token stop = {});

    void deleteUnsyncedItem(const OperationItem& item);
    // Removes every pending record, then records older than a day whose item was stored again
    // after them or is no longer stored; the rows of earlier calls are written first.
    void cleanUnsyncedItems();

    // Returns once the rows of every call made before it are committed (or their failure logged).
    // Never call it inside a store transaction: the writer needs the store's lock.
    void waitForWrites();

    // The clock of the records' dates and of the clean's cut-off.
    std::function<Date()> now = [] { return platform::foundation::now(); };

private:
    std::pair<std::string, std::string> oldNames(const OperationItem& item);
    // The path text of the item's folder; none (logged) when it cannot be read.
    std::optional<std::string> parentDirectoryPath(const OperationItem& item);
    void storeUnsyncedItem(const OperationItem& item, bool isPending, const ErrorPtr& error);
    void logError(const std::exception& error) const { logger.error(error.what()); }
    struct Write {
        // The store the caller's registry named: a write queued before the registry changed
        // still goes where it was meant to.
        std::shared_ptr<UnsyncedItemRepository> store;
        std::function<void()> work;  // store calls of the transfer records only
    };
    // Queues `work` (calls on `store` and the history beside it) for the writer thread, started
    // by the first write, and returns. `work` must own what it uses: it runs after the caller has
    // returned.
    void write(std::shared_ptr<UnsyncedItemRepository> store, std::function<void()> work);
    void runWriter();
    // The writes of one transaction: together, or each on its own when that transaction fails.
    void writeTogether(const std::vector<Write>& writes);

    std::mutex writesMutex_;
    std::condition_variable writesQueued_;  // the writer waits for work
    std::condition_variable writesDone_;    // waitForWrites waits for the writer
    std::vector<Write> queuedWrites_;
    std::uint64_t queuedCount_ = 0;   // writes ever queued
    std::uint64_t writtenCount_ = 0;  // writes ever done (committed or logged)
    int waitingForWrites_ = 0;        // callers of waitForWrites: the writer gathers no more
    bool stopping_ = false;
    std::thread writer_;

    Injected<OperationHistoryRepositoryKey> repository;
    Injected<LocalItemRepositoryKey> localItemRepository;
    Injected<UnsyncedItemRepositoryKey> unsyncedItemRepository;
    TesselLogger logger{"StoreFileModificationUseCase"};
};

struct StoreFileModificationUseCaseKey {
    using Value = StoreFileModificationUseCase;
    static std::shared_ptr<StoreFileModificationUseCase> liveValue() {
        return std::make_shared<StoreFileModificationUseCase>();
    }
};

}  // namespace tessel
