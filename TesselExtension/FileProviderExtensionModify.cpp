// Modification of items: the body the request frame runs, the dispatch by changed fields, the
// contents road, the refusal to move into the trash and the metadata-only road.

#include "FileProvider/FileProviderError.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Foundation/CocoaError.h"
#include "Managers/NetworkManager.h"
#include "MetadataFieldRules.h"
#include "OperationLog.h"
#include "ThrowError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ISO8601Date.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {

[[noreturn]] void unsupportedChange(const fp::ItemIdentifier& identifier, const std::string& message) {
    extensionLogger().error("modify(" + logTesselId(identifier) + "): " + message);
    throw foundation::Error(foundation::kCocoaErrorDomain, foundation::cocoaerror::kFeatureUnsupported);
}

}  // namespace

void FileProviderExtension::modifyItemTask(
    const fp::FileProviderItem& item, fp::ItemFields changedFields,
    const std::optional<std::filesystem::path>& contents, const ProgressPtr& progress, std::stop_token stop,
    CompletionOnce<std::optional<fp::FileProviderItem>, fp::ItemFields, bool, ErrorPtr> completion) {
    const auto& identifier = item.itemIdentifier;
    extensionLogger().debug("modify(" + logTesselId(identifier) + "): begin");
    std::tuple<Item, ItemFields, bool> answer;
    try {
        answer = modifyDispatch(item, changedFields, contents, progress, stop);
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        logOperationError("modify", logTesselId(identifier), *error);
        if (noSuchItem(*error)) repository->deleteItem(identifier);
        completion(std::nullopt, fp::ItemFields(), false, toExtensionError(*error, identifier));
        return;
    }
    auto& [serverItem, pending, shouldFetch] = answer;
    logOperationEnd("modify", identifier, serverItem);
    LocalItem stored = repository->addOrUpdate(serverItem, systemItemDates(item), changedFields.rawValue());
    completion(fileProviderItem(stored), pending, shouldFetch, nullptr);
}

std::tuple<Item, FileProviderExtension::ItemFields, bool> FileProviderExtension::modifyDispatch(
    const FileProviderItem& item, ItemFields fields, const std::optional<std::filesystem::path>& contents,
    const ProgressPtr& progress, std::stop_token stop) {
    // One field group per call, in this order; the rest stays pending and comes back.
    if (fields.contains(ItemFields::contents)) {
        if (!contents) unsupportedChange(item.itemIdentifier, "cannot modify item contents, no contents URL");
        auto change = modifyContents(item, *contents, fields, progress, stop);
        return {change.item, change.pending, false};
    }
    if (fields.contains(ItemFields::parentItemIdentifier)) {
        if (item.parentItemIdentifier == fp::kTrashContainerItemIdentifier) {
            auto change = refuseMoveToTrash(item, fields, progress, stop);
            return {change.item, change.pending, true};
        }
        auto change = moveItem(item, fields, progress, stop);
        return {change.item, change.pending, false};
    }
    if (fields.contains(ItemFields::filename)) {
        auto change = renameItem(item, fields, progress, stop);
        return {change.item, change.pending, false};
    }
    if (auto remaining = acceptedMetadataFields(fields)) {
        // Nothing to send: answer the item as the service has it.
        Item current = NetworkManager::getItem(item.itemIdentifier, progression(progress, 100), stop);
        return {current, *remaining, false};
    }
    unsupportedChange(item.itemIdentifier, "unsupported");
}

FileProviderExtension::ItemChange FileProviderExtension::refuseMoveToTrash(const FileProviderItem& item,
                                                                           ItemFields fields,
                                                                           const ProgressPtr& progress,
                                                                           std::stop_token stop) {
    // The service's trash is not the host's: nothing is sent, the item comes back with its parent
    // on the service and the host fetches it again.
    Item current = NetworkManager::getItem(item.itemIdentifier, progression(progress, 100), stop);
    return {current, stillPendingFields(fields - ItemFields::parentItemIdentifier)};
}

FileProviderExtension::ItemChange FileProviderExtension::modifyContents(const FileProviderItem& item,
                                                                        const std::filesystem::path& contents,
                                                                        ItemFields fields,
                                                                        const ProgressPtr& progress,
                                                                        std::stop_token stop) {
    auto record =
        OperationItem::make(FileModificationType::Kind::fileModifiedOnSystem, systemItem(item), stop);
    if (record) fileModificationUseCase->unsyncedItem(*record, nullptr);

    // The item is found by its identifier: a search by the new name under the new parent misses
    // it when a rename or move comes with the contents, and while the search index lags.
    std::optional<Item> found;
    try {
        found = NetworkManager::getItem(item.itemIdentifier, progression(progress, 10), stop);
    } catch (...) {
        auto error = std::current_exception();
        if (!noSuchItem(error)) throw;
        found = NetworkManager::findItem(item.filename, item.parentItemIdentifier, {}, stop);
    }
    // A namesake with another identity is not this item: never re-keyed to it.
    if (!found || found->itemIdentifier() != item.itemIdentifier)
        throwError(noItemError(item.itemIdentifier));

    const auto localDate = localModificationDate(item, fields);
    if (localDate) {
        const auto localText = stringFromDate(*localDate);
        if (!localText || *localText != found->modificationDate) {
            logItemMessage("upload", *found,
                           "not same modification date (local=" + localText.value_or("") +
                               ", server=" + found->modificationDate + ")",
                           LogType::debug);
            return upload(item, localDate, contents, fields, progress, stop, *found);
        }
    }
    if (found->sameContents(contents)) {
        logItemMessage("upload", *found, "same contents", LogType::info);
        if (record) fileModificationUseCase->syncedItem(*record);
        return {*found,
                stillPendingFields(fields - ItemFields::contents - ItemFields::contentModificationDate)};
    }
    return upload(item, localDate, contents, fields, progress, stop, *found);
}

}  // namespace tessel
