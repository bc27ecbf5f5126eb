#include "Domain/OperationHistory/StoreFileModificationUseCase.h"

namespace tessel {

std::pair<std::string, std::string> StoreFileModificationUseCase::oldNames(const OperationItem& item) {
    const auto& type = item.modificationType;
    if (auto name = type.renamedFrom()) return {*name, ""};
    if (auto parent = type.movedFrom()) {
        try {
            return {"", localItemRepository->directoryPath(*parent)};
        } catch (const std::exception&) {
            return {"", std::to_string(*parent)};
        }
    }
    return {"", ""};
}

std::optional<std::string> StoreFileModificationUseCase::parentDirectoryPath(const OperationItem& item) {
    try {
        return localItemRepository->directoryPath(item.parentId);
    } catch (const std::exception& e) {
        logError(e);
        return std::nullopt;
    }
}

void StoreFileModificationUseCase::deleteMatchingUnsyncedItems(const OperationItem& item,
                                                               const std::string& directoryName) {
    logger.debug("delete unsynched item: " + item.description());
    try {
        unsyncedItemRepository->deleteOperationItem(item, directoryName);
    } catch (const std::exception& e) {
        logError(e);
    }
}

void StoreFileModificationUseCase::syncedItem(const OperationItem& item) {
    logger.debug("synched item: " + item.description());
    auto directory = parentDirectoryPath(item);
    if (!directory) return;
    const std::string& directoryName = *directory;
    auto [oldName, oldDirectoryName] = oldNames(item);
    OperationHistory record(item, oldName, directoryName, oldDirectoryName,
                            item.modificationType.actionKind(), now());
    try {
        repository->save({record});
    } catch (const std::exception& e) {
        logError(e);
        return;
    }
    deleteMatchingUnsyncedItems(item, directoryName);
}

void StoreFileModificationUseCase::syncedItem(const FileModificationType& type, const Item& item) {
    syncedItem(OperationItem(type, item));
}

void StoreFileModificationUseCase::syncedItem(const FileModificationType& type, const SystemItem& item,
                                              std::stop_token stop) {
    if (auto operation = OperationItem::make(type, item, stop)) syncedItem(*operation);
}

void StoreFileModificationUseCase::storeUnsyncedItem(const OperationItem& item, bool isPending,
                                                     const ErrorPtr& error) {
    logger.debug("unsynched item: " + item.description());
    auto directory = parentDirectoryPath(item);
    if (!directory) return;
    const std::string& directoryName = *directory;
    auto [oldName, oldDirectoryName] = oldNames(item);
    UnsyncedItem record(item, oldName, directoryName, oldDirectoryName, isPending,
                        item.modificationType.actionKind(), unsyncedErrorText(error), now());
    if (isPending) {
        // A pending report never replaces a transfer under way or failed, only an earlier report.
        try {
            auto existing = unsyncedItemRepository->find(item, directoryName);
            if (existing && !existing->isPending) return;
        } catch (const std::exception& e) {
            logError(e);
            return;
        }
    }
    deleteMatchingUnsyncedItems(item, directoryName);
    try {
        unsyncedItemRepository->save({record});
    } catch (const std::exception& e) {
        logError(e);
    }
}

void StoreFileModificationUseCase::unsyncedItem(const OperationItem& item, const ErrorPtr& error) {
    storeUnsyncedItem(item, false, error);
}

void StoreFileModificationUseCase::unsyncedItem(const FileModificationType& type, const Item& item,
                                                const ErrorPtr& error) {
    storeUnsyncedItem(OperationItem(type, item), false, error);
}

void StoreFileModificationUseCase::unsyncedItem(const FileModificationType& type, const SystemItem& item,
                                                const ErrorPtr& error, std::stop_token stop) {
    if (auto operation = OperationItem::make(type, item, stop)) storeUnsyncedItem(*operation, false, error);
}

void StoreFileModificationUseCase::pendingItem(const OperationItem& item, const ErrorPtr& error) {
    storeUnsyncedItem(item, true, error);
}

void StoreFileModificationUseCase::pendingItem(const FileModificationType& type, const Item& item,
                                               const ErrorPtr& error) {
    storeUnsyncedItem(OperationItem(type, item), true, error);
}

void StoreFileModificationUseCase::pendingItem(const FileModificationType& type, const SystemItem& item,
                                               const ErrorPtr& error, std::stop_token stop) {
    if (auto operation = OperationItem::make(type, item, stop)) storeUnsyncedItem(*operation, true, error);
}

void StoreFileModificationUseCase::deleteUnsyncedItem(const OperationItem& item) {
    if (auto directory = parentDirectoryPath(item)) deleteMatchingUnsyncedItems(item, *directory);
}

void StoreFileModificationUseCase::cleanUnsyncedItems() {
    using platform::store::Predicate;
    try {
        unsyncedItemRepository->deleteWithIsPending(true);
    } catch (const std::exception& e) {
        logError(e);
    }
    auto cutoff = now() - platform::foundation::Seconds(86400);
    std::vector<UnsyncedItem> stale;
    try {
        stale = unsyncedItemRepository->fetchAll(
            Predicate::compare("idf", Predicate::Operator::greaterThan, std::int64_t{0}) &&
            Predicate::compare("dateUtc", Predicate::Operator::lessThan, platform::store::dateValue(cutoff)));
    } catch (const std::exception& e) {
        logError(e);
        return;
    }
    for (const auto& record : stale) {
        try {
            auto local = localItemRepository->storedItem(record.idf);
            if (!local || (local->updateDate() && *local->updateDate() > record.dateUtc))
                unsyncedItemRepository->deleteWithIdf(record.idf);
        } catch (const std::exception& e) {
            // A failed lookup or deletion stops the clean: the rest waits for the next one.
            logError(e);
            return;
        }
    }
}

}  // namespace tessel
