#include "WorkingSetEnumerator.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>

#include "DI/ServiceRegistry.h"
#include "Domain/OperationHistory/StoreFileModificationUseCase.h"
#include "FileProvider/FileProviderError.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProviderItemBridge.h"
#include "ItemEnumerator.h"
#include "ListingPageStore.h"
#include "Managers/NetworkManager.h"
#include "Managers/SettingsManager.h"
#include "PageRecord.h"
#include "RootItemId.h"
#include "Utils/ErrorClassification.h"
#include "Utils/ISO8601Date.h"
#include "Utils/ItemIdentifierExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {

ErrorPtr anchorExpired() {
    return std::make_shared<foundation::Error>(
        foundation::kFileProviderErrorDomain,
        static_cast<std::int64_t>(fp::FileProviderErrorCode::syncAnchorExpired));
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Only an answer that says the item is gone lets the deletion pass delete it: a 400 (or any other
// failure) says nothing about the item, and deleting on it would remove the user's local file.
bool itemIsGone(const std::exception_ptr& error) {
    return noSuchItem(error) && getHttpCode(error) != 400;
}

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw foundation::CancellationError();
}

// Collects one page of a materialised-items listing, waiting for the host's answer.
class PageCollector final : public fp::FileProviderEnumerationObserver {
public:
    void didEnumerate(std::vector<fp::FileProviderItem> page) override {
        std::lock_guard lock(mutex_);
        items.insert(items.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    }
    void finishEnumerating(std::optional<fp::Page> page) override {
        std::lock_guard lock(mutex_);
        nextPage = std::move(page);
        done_ = true;
        ended_.notify_all();
    }
    void finishEnumeratingWithError(ErrorPtr failure) override {
        std::lock_guard lock(mutex_);
        error = std::move(failure);
        done_ = true;
        ended_.notify_all();
    }
    // Throws the cancellation when `stop` is asked for first: a newer request on the working set
    // ends the run at once, whenever the host answers (to a collector nobody reads any longer).
    void wait(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!ended_.wait(lock, stop, [this] { return done_; })) throw foundation::CancellationError();
    }

    std::vector<fp::FileProviderItem> items;
    std::optional<fp::Page> nextPage;
    ErrorPtr error;

private:
    std::mutex mutex_;
    std::condition_variable_any ended_;
    bool done_ = false;
};

}  // namespace

WorkingSetEnumerator::Service WorkingSetEnumerator::Service::live() {
    Service service;
    service.getItems = [](std::int64_t page, int maxCount, std::stop_token stop) {
        return NetworkManager::getItems(page, maxCount, std::move(stop));
    };
    service.getModifications = [](std::int64_t since, std::stop_token stop) {
        return NetworkManager::getModifications(since, std::move(stop));
    };
    service.getItem = [](const fp::ItemIdentifier& identifier, std::stop_token stop) {
        return NetworkManager::getItem(identifier, {}, std::move(stop));
    };
    service.getFolderContent = [](const fp::ItemIdentifier& identifier, std::int64_t page, int maxCount,
                                  SortingType sorting, std::stop_token stop) {
        return NetworkManager::getFolderContent(identifier, page, maxCount, sorting, std::move(stop));
    };
    return service;
}

WorkingSetEnumerator::WorkingSetEnumerator(std::shared_ptr<fp::FileProviderManager> manager,
                                           foundation::TaskRunner& runner, Service service,
                                           FullSynchronizationDate::Now now)
    : Enumerator(runner),
      manager_(std::move(manager)),
      service_(std::move(service)),
      synchroDate_(runner, now),
      now_(std::move(now)) {}

std::optional<foundation::Date> WorkingSetEnumerator::listingBegan() const {
    std::lock_guard lock(listingMutex_);
    return listingBegan_;
}

std::shared_ptr<LocalItemRepository> WorkingSetEnumerator::repository() const {
    return ServiceRegistry::shared().get<LocalItemRepositoryKey>();
}

void WorkingSetEnumerator::requestSynchronization(bool full) {
    logger_.debug(full ? "request full synchronization" : "request synchronization");
    if (full) synchroDate_.setFullRequested(true);
    manager_->signalEnumerator(
        fp::kWorkingSetContainerItemIdentifier, [logger = logger_](fp::ErrorPtr error) {
            if (error) logger.error("error requesting synchronization: " + error->description());
        });
}

void WorkingSetEnumerator::performEnumerateItems(const Observer& observer, const fp::Page& page,
                                                 std::stop_token stop) {
    const auto [pageNumber, sorting] = decodePage(page);
    logger_.debug("enumerator: page " + std::to_string(pageNumber));
    if (pageNumber == 0) {
        std::lock_guard lock(listingMutex_);
        listingBegan_ = now_();
    }
    std::vector<Item> items;
    std::vector<fp::FileProviderItem> reported;
    try {
        requireRootItemId(stop);
        const auto askedAt = repository()->markRead();
        items = service_.getItems(pageNumber, kPageSize, stop);
        logger_.debug("enumerator: items " + std::to_string(items.size()));
        // An item left unsettled is left out: the host looks up every item it holds that a
        // complete listing left out.
        reported.reserve(items.size());
        const auto cache = repository();
        for (const auto& entry : pageStore(*cache, stop).store(items, askedAt).entries)
            reported.push_back(fileProviderItem(entry.record));
    } catch (...) {
        const auto error = std::current_exception();
        logger_.debug("enumerator: error " + describe(error));
        observer->finishEnumeratingWithError(
            toExtensionError(error, fp::ItemIdentifier(fp::kWorkingSetContainerItemIdentifier)));
        return;
    }
    observer->didEnumerate(reported);
    if (items.size() == static_cast<std::size_t>(kPageSize)) {
        logger_.debug("enumerator: next");
        observer->finishEnumerating(pageRecord(pageNumber + 1, sorting));
    } else {
        logger_.debug("enumerator: end");
        observer->finishEnumerating(std::nullopt);
        synchroDate_.markFullSynchronization();
    }
    // The host keeps no placeholders: every listed item is fetched.
    ItemEnumerator::startDownloadRequests(manager_, runner_, std::move(reported));
}

void WorkingSetEnumerator::performCurrentSyncAnchor(const AnchorCompletion& completion,
                                                    std::stop_token stop) {
    logger_.debug("anchor: start");
    auto anchor = latestChangeAnchor(stop);
    logger_.debug("anchor: end");
    completion(std::move(anchor));
}

fp::SyncAnchor WorkingSetEnumerator::latestChangeAnchor(std::stop_token stop) {
    const std::int64_t last = ServiceRegistry::shared().get<SettingsManagerKey>()->getLastChangeId(stop);
    std::vector<AccountModificationChange> feed;
    try {
        feed = service_.getModifications(last, stop);
    } catch (...) {
        return workingSetAnchor(last);
    }
    std::int64_t value = std::max<std::int64_t>(last, 0);
    for (const auto& change : feed) value = std::max(value, change.changeId);
    storeLastChangeId(value);
    return workingSetAnchor(value);
}

void WorkingSetEnumerator::storeLastChangeId(std::int64_t value) {
    // One compare-and-store in the suite: a reader-then-writer pair would let a slower process
    // write back an older id over a newer one.
    runner_.start(foundation::TaskPriority::unspecified, [value](std::stop_token) {
        ServiceRegistry::shared().get<SettingsManagerKey>()->raiseLastChangeId(value);
    });
}

std::vector<AccountModificationChange> WorkingSetEnumerator::fetchChanges(const fp::SyncAnchor& anchor,
                                                                          std::stop_token stop) {
    try {
        return service_.getModifications(changeId(anchor), stop);
    } catch (...) {
        logger_.debug("modification: can not get remote modifications " + describe(std::current_exception()));
        throw;
    }
}

void WorkingSetEnumerator::performEnumerateChanges(const ChangeObserver& observer,
                                                   const fp::SyncAnchor& anchor, std::stop_token stop) {
    if (synchroDate_.needsFullSynchronization()) {
        logger_.debug("changes: do full synchronization");
        synchroDate_.refuseChanges();
        observer->finishEnumeratingWithError(anchorExpired());
        return;
    }
    logger_.debug("changes: start");
    std::vector<AccountModificationChange> changes;
    try {
        changes = fetchChanges(anchor, stop);
    } catch (...) {
        // A run that could not read the feed has not seen the service's changes. Finished as one
        // that found none, it would tell the host that the service's view is read, and an edit
        // made here that waits for that view would go up over another device's newer version.
        observer->finishEnumeratingWithError(toExtensionError(
            std::current_exception(), fp::ItemIdentifier(fp::kWorkingSetContainerItemIdentifier)));
        return;
    }
    if (changes.empty()) {
        logger_.debug("changes: no changes");
        observer->finishEnumeratingChanges(anchor, false);
        return;
    }
    logger_.debug("changes: " + std::to_string(changes.size()));
    try {
        throwIfStopped(stop);
        auto newAnchor = synchronize(changes, observer, stop);
        logger_.debug("changes: new anchor");
        observer->finishEnumeratingChanges(std::move(newAnchor), false);
    } catch (...) {
        logger_.debug("changes: error, full synchronization " + describe(std::current_exception()));
        observer->finishEnumeratingWithError(anchorExpired());
    }
}

fp::SyncAnchor WorkingSetEnumerator::synchronize(const std::vector<AccountModificationChange>& changes,
                                                 const ChangeObserver& observer, std::stop_token stop) {
    // Before any id is named: a run that took the root's id for a folder of its own would skip
    // every deletion at the top level and still move the anchor past it.
    requireRootItemId(stop);
    std::set<fp::ItemIdentifier> unique;
    for (const auto& change : changes) unique.insert(change.extensionId());
    const std::vector<fp::ItemIdentifier> changed(unique.begin(), unique.end());

    // The changed containers are listed first: an item one of them lists is on the service, and
    // only the materialised items the listings left out are looked up before they are taken for
    // deleted. A change costs what changed, not one lookup per item of its folder.
    const auto [unsettled, listed] = updatePass(changed, observer, stop);
    throwIfStopped(stop);
    deletionPass(changed, listed, observer, stop);
    throwIfStopped(stop);

    std::int64_t value = changes.front().changeId;
    for (const auto& change : changes) value = std::max(value, change.changeId);
    if (!unsettled.empty()) {
        // The next run reads the feed again from before the first change of a container that left
        // an item unsettled, and lists that container again: the item's newer word is not skipped,
        // and no failed lookup costs a listing of the whole account.
        for (const auto& change : changes)
            if (unsettled.contains(change.extensionId())) value = std::min(value, change.changeId - 1);
        logger_.debug("synchronizer: " + std::to_string(unsettled.size()) +
                      " container(s) left to the next run");
    }
    storeLastChangeId(value);
    return workingSetAnchor(value);
}

void WorkingSetEnumerator::deletionPass(const std::vector<fp::ItemIdentifier>& changed,
                                        const std::set<fp::ItemIdentifier>& listed,
                                        const ChangeObserver& observer, std::stop_token stop) {
    const std::set<fp::ItemIdentifier> changedSet(changed.begin(), changed.end());
    auto materialized = manager_->enumeratorForMaterializedItems();
    std::optional<fp::Page> page = fp::initialPageSortedByDate();
    const auto history = ServiceRegistry::shared().get<StoreFileModificationUseCaseKey>();
    const auto cache = repository();
    while (page) {
        auto collector = std::make_shared<PageCollector>();
        materialized->enumerateItems(collector, *page);
        collector->wait(stop);
        if (collector->error) throw foundation::Error(*collector->error);
        page = collector->nextPage;
        if (collector->items.empty()) continue;

        std::vector<fp::ItemIdentifier> unlisted;
        for (const auto& item : collector->items) {
            if (!changedSet.contains(item.parentItemIdentifier) || listed.contains(item.itemIdentifier))
                continue;
            // A file the host could not create yet keeps a temporary identifier of the host's: it
            // names nothing on the service, and asking for it would fail the whole run.
            if (!isCanonicalDecimalId(item.itemIdentifier)) continue;
            unlisted.push_back(item.itemIdentifier);
        }
        // Moved elsewhere or gone: asked all at once, as many at a time as the service's
        // connections allow.
        std::vector<std::exception_ptr> answers(unlisted.size());
        foundation::forEachTogether(runner_, unlisted.size(), concurrentLookUps(), [&](std::size_t index) {
            try {
                service_.getItem(unlisted[index], stop);
            } catch (...) {
                answers[index] = std::current_exception();
            }
        });
        std::vector<fp::ItemIdentifier> deleted;
        for (std::size_t index = 0; index < unlisted.size(); ++index) {
            if (!answers[index]) continue;
            if (!itemIsGone(answers[index])) std::rethrow_exception(answers[index]);
            deleted.push_back(unlisted[index]);
        }
        logger_.debug("synchronizer: delete " + std::to_string(deleted.size()) + " item(s)");
        if (deleted.empty()) continue;
        for (const auto& identifier : deleted) {
            std::optional<LocalItem> local;
            try {
                local = cache->item(identifier);
            } catch (...) {
            }
            if (!local) continue;
            logger_.debug("synchronizer: delete " + logTesselId(identifier) + ", " + local->filename());
            history->syncedItem(FileModificationType::Kind::fileDeletedOnServer,
                                systemItem(fileProviderItem(*local)), stop);
        }
        observer->didDeleteItems(deleted);
        cache->deleteItems(deleted);
    }
}

WorkingSetEnumerator::UpdatePass WorkingSetEnumerator::updatePass(
    const std::vector<fp::ItemIdentifier>& changed, const ChangeObserver& observer, std::stop_token stop) {
    const auto history = ServiceRegistry::shared().get<StoreFileModificationUseCaseKey>();
    const auto cache = repository();
    const auto store = pageStore(*cache, stop);
    UpdatePass pass;
    for (const auto& identifier : changed) {
        for (std::int64_t page = 0;; ++page) {
            const auto askedAt = cache->markRead();
            const auto items =
                service_.getFolderContent(identifier, page, kPageSize, SortingType::name, stop);
            logger_.debug("synchronizer: update " + std::to_string(items.size()) + " item(s)");
            std::vector<std::optional<LocalItem>> before;
            before.reserve(items.size());
            for (const auto& item : items) before.push_back(cache->item(item.itemId));
            auto [stored, unsettledItems] = store.store(items, askedAt);
            if (!unsettledItems.empty()) pass.unsettled.insert(identifier);
            for (const auto& [position, item, record] : stored) {
                pass.listed.insert(record.itemIdentifier());
                const auto& local = before[position];
                if (!local) {
                    history->syncedItem(FileModificationType::Kind::fileNewOnServer, item);
                    continue;
                }
                if (local->name() != item.name)
                    history->syncedItem(FileModificationType::fileRenamedOnServer(local->name()), item);
                if (local->parentId() != item.parentId)
                    history->syncedItem(FileModificationType::fileMovedOnServer(local->parentId()), item);
                const auto localDate = stringFromDate(local->modificationDate());
                if (localDate && *localDate != item.modificationDate)
                    history->syncedItem(FileModificationType::Kind::fileModifiedOnServer, item);
            }
            if (!stored.empty()) {
                logger_.debug("synchronizer: update " + std::to_string(stored.size()) + " item(s)");
                std::vector<fp::FileProviderItem> updated;
                updated.reserve(stored.size());
                for (const auto& entry : stored) updated.push_back(fileProviderItem(entry.record));
                observer->didUpdate(updated);
                // The host answers a download request when it has queued the fetch, which may take
                // a while: the run goes on meanwhile.
                ItemEnumerator::startDownloadRequests(manager_, runner_, std::move(updated));
            }
            if (items.size() < static_cast<std::size_t>(kPageSize)) break;
        }
    }
    return pass;
}

ListingPageStore WorkingSetEnumerator::pageStore(LocalItemRepository& cache, std::stop_token stop) const {
    return ListingPageStore(
        cache,
        [getItem = service_.getItem, stop](const fp::ItemIdentifier& identifier) {
            return getItem(identifier, stop);
        },
        runner_, concurrentLookUps());
}

std::size_t WorkingSetEnumerator::concurrentLookUps() const {
    return service_.concurrentLookUps > 0 ? service_.concurrentLookUps : ListingPageStore::lookUpsAtOnce();
}

}  // namespace tessel
