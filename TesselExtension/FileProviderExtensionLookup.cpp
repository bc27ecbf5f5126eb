// Item lookup, content fetch and deletion: the bodies the request frame runs for them.

#include <system_error>

#include "Domain/OperationHistory/OperationItem.h"
#include "ExtensionLogger.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Managers/NetworkManager.h"
#include "OperationLog.h"
#include "Utils/CommonError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;
using Kind = FileModificationType::Kind;

namespace {
// A file stored this recently (by an enumeration, a creation, a modification or a lookup) is
// answered from the cache: the host looks items up right after each of those.
constexpr std::chrono::seconds kRecentItemAgeLimit{10};
}  // namespace

std::optional<LocalItem> FileProviderExtension::recentItem(const ItemIdentifier& identifier,
                                                           std::chrono::seconds ageLimit) {
    std::optional<LocalItem> record;
    try {
        record = repository->item(identifier);
    } catch (...) {
        logOperationError("recent", logTesselId(identifier),
                          *foundation::Error::from(std::current_exception()));
        return std::nullopt;
    }
    if (!record || !record->updateDate()) return std::nullopt;
    // Left out of a listing of the working set since: maybe gone from the service, which only the
    // service can tell (the host looks up what a listing left out to learn just that).
    if (auto began = workingSetEnumerator_->listingBegan(); began && *record->updateDate() < *began)
        return std::nullopt;
    // A record stored "in the future" (the clock went back) still counts as recent.
    if (now() - *record->updateDate() < ageLimit) return record;
    return std::nullopt;
}

void FileProviderExtension::lookupItem(
    const ItemIdentifier& identifier, const ProgressPtr& progress, std::stop_token stop,
    CompletionOnce<std::optional<fp::FileProviderItem>, ErrorPtr> completion) {
    const std::string subject = logTesselId(identifier);
    // Folders always go to the service: their child count and date move with every child.
    if (auto recent = recentItem(identifier, kRecentItemAgeLimit); recent && !recent->isDir()) {
        extensionLogger().debug("item(" + subject + "): " + recent->filename() + ": use recent local item");
        completion(fileProviderItem(*recent), nullptr);
        return;
    }
    extensionLogger().debug("item(" + subject + "): begin");
    const auto askedAt = repository->markRead();
    Item item;
    try {
        item = NetworkManager::getItem(identifier, progression(progress, 100), stop);
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        logOperationError("item", subject, *error);
        if (noSuchItem(*error)) repository->deleteItem(identifier);
        completion(std::nullopt, toExtensionError(*error, identifier));
        return;
    }
    logOperationEnd("item", identifier, item);
    auto record = storeRead(item, askedAt);
    if (!record) record = repository->storedItem(item.itemId);
    completion(fileProviderItem(record ? *record : repository->makeLocalItem(item)), nullptr);
}

std::optional<LocalItem> FileProviderExtension::storeRead(const Item& item,
                                                          const LocalItemRepository::ReadMark& askedAt) {
    if (auto stored = repository->addOrUpdate({item}, askedAt).front()) return stored;
    extensionLogger().debug("item(" + std::to_string(item.itemId) +
                            "): the cache heard of it since it was asked for, and keeps that");
    return std::nullopt;
}

std::optional<LocalItem> FileProviderExtension::listedFile(const ItemIdentifier& identifier,
                                                           const std::optional<fp::ItemVersion>& version) {
    if (!version) return std::nullopt;
    std::optional<LocalItem> record;
    try {
        record = repository->item(identifier);
    } catch (...) {
        logOperationError("listed", logTesselId(identifier),
                          *foundation::Error::from(std::current_exception()));
        return std::nullopt;
    }
    if (!record || record->isDir() || record->itemId() <= 0) return std::nullopt;
    if (record->contentVersion() != version->contentVersion ||
        record->metadataVersion() != version->metadataVersion)
        return std::nullopt;
    return record;
}

void FileProviderExtension::transferContents(const OperationItem& operation, std::int64_t itemId,
                                             const std::optional<Bytes>& digest,
                                             const std::filesystem::path& destination,
                                             const std::function<void(ProgressPtr)>& hook,
                                             std::stop_token stop) {
    fileModificationUseCase->unsyncedItem(operation, nullptr);
    Item target;
    target.itemId = itemId;
    try {
        const auto received = NetworkManager::downloadItem(target, destination, hook, stop);
        // A body cut or damaged on its way is never handed over as the item's contents.
        if (digest && received != *digest) {
            extensionLogger().error("download(" + std::to_string(itemId) +
                                    "): the contents received are not the service's, discarded");
            throw CommonError(CommonError::emptyData);
        }
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        // The file is handed to the host only on success; whatever a failed transfer left under
        // this request's own name is ours to remove, or the temporary folder would fill up.
        std::error_code ignored;
        std::filesystem::remove(destination, ignored);
        fileModificationUseCase->unsyncedItem(operation, error);
        throw;
    }
    fileModificationUseCase->syncedItem(operation);
}

LocalItem FileProviderExtension::download(const ItemIdentifier& identifier,
                                          const std::filesystem::path& destination,
                                          const ProgressPtr& progress, std::stop_token stop) {
    const auto askedAt = repository->markRead();
    Item item = NetworkManager::getItem(identifier, progression(progress, 10), stop);
    transferContents(OperationItem(Kind::fileDownloadedOnSystem, item), item.itemId, item.sha1(), destination,
                     progression(progress, 90), stop);
    // The answer is the version of these contents, whatever the cache keeps.
    auto stored = storeRead(item, askedAt);
    return stored ? *stored : repository->makeLocalItem(item);
}

LocalItem FileProviderExtension::downloadListed(const ItemIdentifier& identifier, const LocalItem& listed,
                                                const std::filesystem::path& destination,
                                                const ProgressPtr& progress, std::stop_token stop) {
    const auto operation = *OperationItem::make(Kind::fileDownloadedOnSystem, listed);
    try {
        // A listed file's content version is the service's SHA-1 of it when the service gave one
        // (otherwise it is the metadata version).
        const auto digest = listed.contentVersion() != listed.metadataVersion()
                                ? std::optional<Bytes>(listed.contentVersion())
                                : std::nullopt;
        transferContents(operation, listed.itemId(), digest, destination, progression(progress, 100), stop);
    } catch (...) {
        const auto failure = std::current_exception();
        // A failed transfer says nothing of the item (the download layer reports most failures as
        // "no file"); the lookup the other road starts with does. An item gone from the service
        // is then the missing item, as there, and leaves no transfer row behind.
        if (!isCancelled(failure) && !notAuthenticated(failure)) {
            try {
                NetworkManager::getItem(identifier, {}, stop);
            } catch (...) {
                if (!noSuchItem(std::current_exception())) std::rethrow_exception(failure);
                fileModificationUseCase->deleteUnsyncedItem(operation);
                throw;
            }
        }
        std::rethrow_exception(failure);
    }
    // Stored again as a lookup would have stored it: the record's time says the service was
    // heard from just now.
    return repository->renew(listed);
}

std::optional<Item> FileProviderExtension::deleteOnService(const ItemIdentifier& identifier,
                                                           const ProgressPtr& progress,
                                                           std::stop_token stop) {
    std::optional<LocalItem> record;
    try {
        record = repository->item(identifier);
    } catch (...) {
        // Deleted all the same; without a record there is nothing to write in the history.
    }
    const auto operation = OperationItem::make(Kind::fileDeletedOnSystem, record);
    if (operation) fileModificationUseCase->unsyncedItem(*operation, nullptr);
    try {
        NetworkManager::deleteItem(identifier, progression(progress, 100), stop);
    } catch (...) {
        if (operation)
            fileModificationUseCase->unsyncedItem(*operation,
                                                  foundation::Error::from(std::current_exception()));
        throw;
    }
    if (operation) fileModificationUseCase->syncedItem(*operation);
    repository->deleteItem(identifier);
    return std::nullopt;
}

}  // namespace tessel
