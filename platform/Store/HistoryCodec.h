#pragma once
// The changed rows of one history transaction, kept in the transaction's own row as text
// ("<entity> <object id> <change type>" per line): one insert per commit instead of one per
// changed row, which is most of what recording history costs. Private to this layer.

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "Store/PersistentHistory.h"

namespace platform::store::detail {

inline std::string encodeChanges(const std::vector<HistoryChange>& changes) {
    std::string text;
    for (const auto& c : changes) {
        text += c.entityName;  // a model's entity name: no blank, no line break
        text += ' ';
        text += std::to_string(c.objectID);
        text += ' ';
        text += std::to_string(static_cast<std::int64_t>(c.changeType));
        text += '\n';
    }
    return text;
}

inline std::vector<HistoryChange> decodeChanges(std::string_view text) {
    std::vector<HistoryChange> changes;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto first = line.find(' ');
        auto second = line.rfind(' ');
        if (first == std::string_view::npos || second == first) continue;
        HistoryChange change;
        change.entityName = std::string(line.substr(0, first));
        std::int64_t kind = 0;
        std::from_chars(line.data() + first + 1, line.data() + second, change.objectID);
        std::from_chars(line.data() + second + 1, line.data() + line.size(), kind);
        change.changeType = static_cast<HistoryChangeType>(kind);
        changes.push_back(std::move(change));
    }
    return changes;
}

}  // namespace platform::store::detail
