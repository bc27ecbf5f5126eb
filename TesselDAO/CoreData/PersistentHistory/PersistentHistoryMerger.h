#pragma once
// Brings a process up to date with the transactions committed since it last merged, then
// remembers the last one it saw.

#include "Logger/TesselLogger.h"
#include "Store/ManagedObjectContext.h"
#include "TesselDAO/AppTarget.h"
#include "TesselDAO/CoreData/PersistentHistory/HistoryDefaults.h"

namespace tessel::dao {

struct PersistentHistoryMerger {
    platform::store::ManagedObjectContext& backgroundContext;
    platform::store::ManagedObjectContext& viewContext;
    AppTarget currentTarget;
    HistoryDefaults& userDefaults;
    const TesselLogger& logger;

    void merge() const;
    static void mergeTransactions(const std::vector<platform::store::HistoryTransaction>& transactions,
                                  platform::store::ManagedObjectContext& context);
};

}  // namespace tessel::dao
