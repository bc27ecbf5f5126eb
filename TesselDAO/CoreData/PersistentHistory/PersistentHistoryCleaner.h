#pragma once
// Deletes the history that every process has merged, or all of it.

#include <vector>

#include "Logger/TesselLogger.h"
#include "Store/ManagedObjectContext.h"
#include "TesselDAO/AppTarget.h"
#include "TesselDAO/CoreData/PersistentHistory/HistoryDefaults.h"

namespace tessel::dao {

struct PersistentHistoryCleaner {
    platform::store::ManagedObjectContext& context;
    const TesselLogger& logger;
    std::vector<AppTarget> targets;
    HistoryDefaults& userDefaults;

    void clean(bool all) const;
};

}  // namespace tessel::dao
