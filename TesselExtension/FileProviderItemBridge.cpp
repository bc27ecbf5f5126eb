#include "FileProviderItemBridge.h"

namespace tessel {

namespace fp = platform::fileprovider;

fp::FileProviderItem fileProviderItem(const LocalItem& item) {
    fp::FileProviderItem result;
    result.itemIdentifier = item.itemIdentifier();
    result.parentItemIdentifier = item.parentItemIdentifier();
    result.filename = item.filename();
    result.contentType = item.contentType();
    result.capabilities = item.capabilities();
    result.contentPolicy = item.contentPolicy();
    result.itemVersion = item.itemVersion();
    result.documentSize = std::optional<std::int64_t>(item.documentSize());
    result.childItemCount = item.childItemCount();
    result.creationDate = item.creationDate();
    result.contentModificationDate = item.contentModificationDate();
    result.lastUsedDate = item.lastUsedDate();
    return result;
}

SystemItem systemItem(const fp::FileProviderItem& item) {
    return SystemItem{item.itemIdentifier, item.parentItemIdentifier, item.filename, item.contentType};
}

SystemItemDates systemItemDates(const fp::FileProviderItem& item) {
    return SystemItemDates{item.contentModificationDate, item.creationDate, item.lastUsedDate};
}

}  // namespace tessel
