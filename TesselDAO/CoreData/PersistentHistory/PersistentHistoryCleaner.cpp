#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryCleaner.h"

#include <algorithm>

#include "Utils/ISO8601Date.h"

namespace tessel::dao {

void PersistentHistoryCleaner::clean(bool all) const {
    std::int64_t cutoff = 0;
    std::optional<platform::foundation::Date> cutoffDate;
    if (all) {
        // Everything committed up to now, this run's moment.
        cutoff = context.lastHistoryTransactionNumber() + 1;
        cutoffDate = platform::foundation::now();
    } else {
        // Up to the process that is furthest behind; nothing while one has not merged at all.
        std::optional<std::int64_t> earliest;
        for (auto target : targets) {
            auto number = historyTransactionNumber(userDefaults, target);
            if (!number) {
                earliest.reset();
                break;
            }
            if (!earliest || *number < *earliest) {
                earliest = number;
                cutoffDate = historyTimestamp(userDefaults, target);
            }
        }
        if (!earliest || targets.empty()) {
            logger.debug("Cancelling deletions as there is no common transaction timestamp");
            return;
        }
        cutoff = *earliest;
    }
    // "#" and the number appended: g++ 12 takes "text" + std::string for an overflow at -O2 (GCC
    // bug 105329).
    std::string cutoffText = "#";
    cutoffText += std::to_string(cutoff);
    logger.debug("Deleting persistent history using common timestamp " +
                 stringFromDate(cutoffDate).value_or(cutoffText));
    context.deleteHistory(cutoff);
    for (auto target : targets) setHistoryMark(userDefaults, target, std::nullopt);
}

}  // namespace tessel::dao
