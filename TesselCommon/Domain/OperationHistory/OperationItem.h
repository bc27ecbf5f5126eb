#pragma once
// One change to one item, as the sync extension reports it to the bookkeeping.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "Data/LocalItem/LocalItem.h"
#include "Domain/Item.h"
#include "Domain/OperationHistory/FileModificationType.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

// What the bookkeeping reads of an item the File Provider host hands over.
struct SystemItem {
    platform::fileprovider::ItemIdentifier itemIdentifier;
    platform::fileprovider::ItemIdentifier parentItemIdentifier;
    std::string filename;
    std::optional<std::string> contentType;  // absent when the item does not say
};

// A decimal 64-bit integer: an optional "+" or "-", then one or more digits, nothing else, in range.
std::optional<std::int64_t> parseDecimalInt64(const std::string& text);

class OperationItem {
public:
    OperationItem(FileModificationType modificationType, const Item& item);
    // None without a local item.
    static std::optional<OperationItem> make(FileModificationType modificationType,
                                             const std::optional<LocalItem>& localItem);
    // None when the parent has no numeric server id; an item without one gets itemId -1. Asks the
    // service for the root folder's id when it is not stored yet.
    static std::optional<OperationItem> make(FileModificationType modificationType, const SystemItem& item,
                                             std::stop_token stop = {});

    FileModificationType modificationType;
    std::string filename;
    std::int64_t itemId = -1;
    std::int64_t parentId = 0;
    bool isDir = false;

    // "<actionKind>: <parentId>/<itemId>, <filename>", as the log lines show it.
    std::string description() const;
    bool operator==(const OperationItem&) const = default;

private:
    OperationItem(FileModificationType type, std::string filename, std::int64_t itemId, std::int64_t parentId,
                  bool isDir);
};

}  // namespace tessel
