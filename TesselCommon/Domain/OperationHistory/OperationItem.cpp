/*
 * Builds the record of one change from a service item, a local item or an item of the File
 * Provider host. All three ways end in the private constructor. Only the host's identifiers need
 * translating, through tesselId() and then parseDecimalInt64(); the parent's id is mandatory, the
 * item's own is not.
 */
#include "Domain/OperationHistory/OperationItem.h"

#include <charconv>

#include "Utils/ItemIdentifierExtensions.h"

namespace tessel {

std::optional<std::int64_t> parseDecimalInt64(const std::string& text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') ++begin;  // from_chars takes "-" itself but not "+"
    // "+-5" must be refused here: once the "+" is skipped, from_chars would accept "-5". A lone
    // sign is refused as well.
    if (begin == end || (*begin == '-' && begin + 1 == end) || (begin != text.data() && *begin == '-'))
        return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // from_chars stops at the first non-digit without an error, so `ptr` exposes "12a", while `ec`
    // reports 9223372036854775808 as out of range.
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

OperationItem::OperationItem(FileModificationType type, std::string name, std::int64_t id,
                             std::int64_t parent, bool dir)
    : modificationType(std::move(type)),
      filename(std::move(name)),
      itemId(id),
      parentId(parent),
      isDir(dir) {}

OperationItem::OperationItem(FileModificationType type, const Item& item)
    : OperationItem(std::move(type), item.name, item.itemId, item.parentId, item.isDir) {}

std::optional<OperationItem> OperationItem::make(FileModificationType type,
                                                 const std::optional<LocalItem>& localItem) {
    if (!localItem) return std::nullopt;
    return OperationItem(std::move(type), localItem->filename(), localItem->itemId(), localItem->parentId(),
                         localItem->isDir());
}

std::optional<OperationItem> OperationItem::make(FileModificationType type, const SystemItem& item,
                                                 std::stop_token stop) {
    std::optional<std::int64_t> parentId;
    try {
        // The parent goes first, so the item's own identifier is not looked up when the parent's
        // cannot be resolved.
        parentId = parseDecimalInt64(tesselId(item.parentItemIdentifier, stop));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parentId) return std::nullopt;
    std::int64_t itemId = -1;
    try {
        itemId = parseDecimalInt64(tesselId(item.itemIdentifier, stop)).value_or(-1);
    } catch (const std::exception&) {
        itemId = -1;
    }
    // An item that does not state its content type counts as a file.
    bool isDir = item.contentType && *item.contentType == kFolderContentType;
    return OperationItem(std::move(type), item.filename, itemId, *parentId, isDir);
}

std::string OperationItem::description() const {
    return modificationType.actionKind() + ": " + std::to_string(parentId) + "/" + std::to_string(itemId) +
           ", " + filename;
}

}  // namespace tessel
