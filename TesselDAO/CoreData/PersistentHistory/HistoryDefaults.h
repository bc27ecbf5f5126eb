#pragma once
// Where each process remembers how far it has merged the store's history: the shared defaults
// suite of the App Group, so each process's cleaner sees the other's progress. Per target, the
// timestamp of the last merged transaction under "lastHistoryTransactionTimeStamp-<target>", and
// its number, which the merge anchors on (two commits can share a timestamp, never a number),
// under "lastHistoryTransactionNumber-<target>".

#include <cstdint>
#include <optional>
#include <string>

#include "Foundation/Date.h"
#include "TesselDAO/AppTarget.h"

namespace tessel::dao {

// The part of a defaults suite the history needs.
class HistoryDefaults {
public:
    virtual ~HistoryDefaults() = default;
    virtual std::optional<platform::foundation::Date> date(const std::string& key) const = 0;
    virtual std::optional<std::int64_t> integer(const std::string& key) const = 0;
    virtual void setDate(const std::string& key, platform::foundation::Date value) = 0;
    virtual void setInteger(const std::string& key, std::int64_t value) = 0;
    virtual void removeObject(const std::string& key) = 0;
};

std::string historyTimestampKey(AppTarget target);
std::string historyTransactionNumberKey(AppTarget target);

std::optional<platform::foundation::Date> historyTimestamp(const HistoryDefaults& defaults, AppTarget target);
std::optional<std::int64_t> historyTransactionNumber(const HistoryDefaults& defaults, AppTarget target);
// Stores both marks of the last merged transaction; none removes both.
void setHistoryMark(HistoryDefaults& defaults, AppTarget target,
                    std::optional<std::pair<std::int64_t, platform::foundation::Date>> mark);

}  // namespace tessel::dao
