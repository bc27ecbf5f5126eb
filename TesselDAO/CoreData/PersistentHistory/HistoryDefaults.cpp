/*
 * Keeps one mark per target, a transaction number and its timestamp, under two defaults keys that
 * end in the target's raw value, so the application and the extension do not overwrite each other.
 * Changing a prefix or toString would leave stored marks unread.
 */
#include "TesselDAO/CoreData/PersistentHistory/HistoryDefaults.h"

namespace tessel::dao {

std::string historyTimestampKey(AppTarget target) {
    return "lastHistoryTransactionTimeStamp-" + toString(target);
}
std::string historyTransactionNumberKey(AppTarget target) {
    return "lastHistoryTransactionNumber-" + toString(target);
}

std::optional<platform::foundation::Date> historyTimestamp(const HistoryDefaults& defaults,
                                                           AppTarget target) {
    return defaults.date(historyTimestampKey(target));
}

std::optional<std::int64_t> historyTransactionNumber(const HistoryDefaults& defaults, AppTarget target) {
    return defaults.integer(historyTransactionNumberKey(target));
}

void setHistoryMark(HistoryDefaults& defaults, AppTarget target,
                    std::optional<std::pair<std::int64_t, platform::foundation::Date>> mark) {
    // An absent mark removes both keys instead of storing zeros, so number and timestamp go
    // together.
    if (!mark) {
        defaults.removeObject(historyTimestampKey(target));
        defaults.removeObject(historyTransactionNumberKey(target));
        return;
    }
    defaults.setDate(historyTimestampKey(target), mark->second);
    defaults.setInteger(historyTransactionNumberKey(target), mark->first);
}

}  // namespace tessel::dao
