#pragma once
// Turns the outcome of each synchronisation step into stored records: an operation-history row
// for every change that reached its end, one unsynchronised row per item while it is being
// transferred, has failed or is pending, removed again once the item is synchronised. Nothing is
// thrown to the caller: every failure is logged and the operation ends.
//
// Every call has its rows committed when it returns. The store work of one call (the rows it
// replaces and the rows it writes) is one transaction, and the calls of transfers running at the
// same time share one: a call that arrives while another one writes waits for that commit and is
// then written, together with whatever else arrived meanwhile, by one of the waiting callers. So
// many small transfers do not queue for the store's one lock a few times each.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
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
    // after them or is no longer stored.
    void cleanUnsyncedItems();

    // The clock of the records' dates and of the clean's cut-off.
    std::function<Date()> now = [] { return platform::foundation::now(); };

private:
    std::pair<std::string, std::string> oldNames(const OperationItem& item);
    // The path text of the item's folder; none (logged) when it cannot be read.
    std::optional<std::string> parentDirectoryPath(const OperationItem& item);
    void storeUnsyncedItem(const OperationItem& item, bool isPending, const ErrorPtr& error);
    void logError(const std::exception& error) const { logger.error(error.what()); }
    // Runs `work` (store calls of the transfer records only) in a transaction shared with the work
    // of other callers that arrives meanwhile; returns once it is committed, or once its failure
    // (thrown by `work`, which rolls its transaction back) is logged. Never call it from inside a
    // store transaction: the caller writing the shared one would wait for that transaction's lock.
    void write(std::function<void()> work);
    struct Write;
    // The writes of one transaction: together, or each on its own when that transaction fails.
    void writeTogether(const std::vector<Write*>& writes);

    std::mutex writesMutex_;
    std::condition_variable writesDone_;
    std::vector<Write*> queuedWrites_;
    bool writing_ = false;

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
