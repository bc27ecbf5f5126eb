#include "Domain/OperationHistory/StoreFileModificationUseCase.h"

namespace tessel {

struct StoreFileModificationUseCase::Write {
    std::function<void()> work;
    bool done = false;
};

void StoreFileModificationUseCase::write(std::function<void()> work) {
    Write mine{std::move(work)};
    std::unique_lock lock(writesMutex_);
    queuedWrites_.push_back(&mine);
    while (!mine.done) {
        if (writing_) {
            writesDone_.wait(lock);
            continue;
        }
        // Nobody writes: this caller writes everything queued so far, its own work included.
        writing_ = true;
        auto writes = std::exchange(queuedWrites_, {});
        lock.unlock();
        writeTogether(writes);
        lock.lock();
        writing_ = false;
        for (auto* write : writes) write->done = true;
        writesDone_.notify_all();
    }
}

void StoreFileModificationUseCase::writeTogether(const std::vector<Write*>& writes) {
    // A failure anywhere rolls the whole transaction back: a store that failed one statement
    // may have ended the transaction itself, and what ran after that would not be undone.
    try {
        unsyncedItemRepository->transaction([&] {
            for (auto* write : writes) write->work();
        });
        return;
    } catch (const std::exception& e) {
        if (writes.size() == 1) {
            logError(e);
            return;
        }
    } catch (...) {
        if (writes.size() == 1) {
            logger.error("a transfer record could not be written");
            return;
        }
    }
    // Nothing of it was committed: each caller's work again in a transaction of its own, so one
    // failure costs the others nothing.
    for (auto* write : writes) {
        try {
            unsyncedItemRepository->transaction(write->work);
        } catch (const std::exception& e) {
            logError(e);
        } catch (...) {
            logger.error("a transfer record could not be written");
        }
    }
}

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

void StoreFileModificationUseCase::syncedItem(const OperationItem& item) {
    logger.debug("synched item: " + item.description());
    auto directory = parentDirectoryPath(item);
    if (!directory) return;
    const std::string& directoryName = *directory;
    auto [oldName, oldDirectoryName] = oldNames(item);
    OperationHistory record(item, oldName, directoryName, oldDirectoryName,
                            item.modificationType.actionKind(), now());
    // The history row and the removal of the item's transfer rows commit together.
    write([&] {
        repository->save({record});
        logger.debug("delete unsynched item: " + item.description());
        unsyncedItemRepository->deleteOperationItem(item, directoryName);
    });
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
    // The item's earlier rows are replaced by this one in one step: the list never shows both,
    // or neither.
    write([&] {
        if (isPending) {
            // A pending report never replaces a transfer under way or failed, only an earlier
            // report.
            auto existing = unsyncedItemRepository->find(item, directoryName);
            if (existing && !existing->isPending) return;
        }
        logger.debug("delete unsynched item: " + item.description());
        unsyncedItemRepository->deleteOperationItem(item, directoryName);
        unsyncedItemRepository->save({record});
    });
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
    if (auto directory = parentDirectoryPath(item))
        write([&] {
            logger.debug("delete unsynched item: " + item.description());
            unsyncedItemRepository->deleteOperationItem(item, *directory);
        });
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
