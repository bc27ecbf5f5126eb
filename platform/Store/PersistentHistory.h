#pragma once
// The store's record of committed transactions: who committed (author, context name), when, and
// which rows changed. Transactions are numbered in commit order; two commits in the same instant
// still get distinct, increasing numbers, so readers anchor on the number, not the time.

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/Date.h"

namespace platform::store {

enum class HistoryChangeType : std::int64_t { insert = 0, update = 1, deleteChange = 2 };

struct HistoryChange {
    std::string entityName;
    std::int64_t objectID = 0;
    HistoryChangeType changeType = HistoryChangeType::insert;
    bool operator==(const HistoryChange&) const = default;
};

struct HistoryTransaction {
    std::int64_t transactionNumber = 0;
    foundation::Date timestamp;
    std::string author;
    std::string contextName;
    std::vector<HistoryChange> changes;
};

// Which transactions a history fetch leaves out: those of this author or this context name.
struct HistoryFilter {
    std::string excludedAuthor;       // empty: none excluded
    std::string excludedContextName;  // empty: none excluded
};

}  // namespace platform::store
