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
    // The stored versions, not the one fixed pair every LocalItem answers: the host tells a remote
    // edit from an unchanged file by the content version alone, and an edit within the same second
    // that keeps the size changes neither the service's date text nor the size, only the digest
    // (the content version) and the revision (the metadata version).
    result.itemVersion = fp::ItemVersion{item.contentVersion(), item.metadataVersion()};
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
