#pragma once
// The one enumerator of the working set: lists every item of the account and follows the
// service's change feed from a working-set anchor. Built once at start-up with the domain's
// manager; the service source forwards synchronisation requests to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <vector>

#include "Data/Repository/LocalItemRepository.h"
#include "Domain/AccountModificationChange.h"
#include "Domain/Item.h"
#include "Domain/SortingType.h"
#include "Enumerator.h"
#include "ExtensionLogger.h"
#include "FileProvider/FileProviderManager.h"
#include "FullSynchronizationDate.h"
#include "ListingPageStore.h"

namespace tessel {

class WorkingSetEnumerator : public Enumerator {
public:
    // The service requests the enumerator makes; the service's client by default.
    struct Service {
        std::function<std::vector<Item>(std::int64_t page, int maxCount, std::stop_token)> getItems;
        std::function<std::vector<AccountModificationChange>(std::int64_t since, std::stop_token)>
            getModifications;
        std::function<Item(const platform::fileprovider::ItemIdentifier&, std::stop_token)> getItem;
        // One page of a container's children.
        std::function<std::vector<Item>(const platform::fileprovider::ItemIdentifier&, std::int64_t page,
                                        int maxCount, SortingType, std::stop_token)>
            getFolderContent;
        // How many `getItem` calls may run at once; 0: as many as the sync session allows.
        std::size_t concurrentLookUps = 0;
        static Service live();
    };

    static constexpr int kPageSize = 1000;

    explicit WorkingSetEnumerator(
        std::shared_ptr<platform::fileprovider::FileProviderManager> manager,
        platform::foundation::TaskRunner& runner = platform::foundation::TaskRunner::shared(),
        Service service = Service::live(), FullSynchronizationDate::Now now = platform::foundation::now);

    // A synchronisation asked for over the service connection; `full` asks for a full one.
    void requestSynchronization(bool full);

    const std::shared_ptr<platform::fileprovider::FileProviderManager>& manager() const { return manager_; }
    FullSynchronizationDate& synchroDate() { return synchroDate_; }
    // When the last listing of the working set from its first page began. What the service no
    // longer holds is left out of it, and the host looks such items up: a record stored before
    // then may be of one.
    std::optional<platform::foundation::Date> listingBegan() const;

    // The working-set anchor: the greatest of the stored last change id and the feed's change ids.
    platform::fileprovider::SyncAnchor latestChangeAnchor(std::stop_token stop = {});
    // Raises the stored last change id to `value` in a task of its own; never lowers it.
    void storeLastChangeId(std::int64_t value);
    // The changes after the anchor; throws when the feed cannot be read.
    std::vector<AccountModificationChange> fetchChanges(const platform::fileprovider::SyncAnchor& anchor,
                                                        std::stop_token stop = {});
    // Applies a non-empty change list: new, renamed, moved and modified children of every
    // changed container, then deletions of materialised items. Returns the new anchor; throws on any
    // failure or on cancellation.
    platform::fileprovider::SyncAnchor synchronize(const std::vector<AccountModificationChange>& changes,
                                                   const ChangeObserver& observer, std::stop_token stop);

protected:
    void performEnumerateItems(const Observer& observer, const platform::fileprovider::Page& page,
                               std::stop_token stop) override;
    void performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token stop) override;
    void performEnumerateChanges(const ChangeObserver& observer,
                                 const platform::fileprovider::SyncAnchor& anchor,
                                 std::stop_token stop) override;

private:
    // Reports deleted the materialised items of the changed containers that are gone from the
    // service; only those no listing of the run named (`listed`) are asked for.
    void deletionPass(const std::vector<platform::fileprovider::ItemIdentifier>& changed,
                      const std::set<platform::fileprovider::ItemIdentifier>& listed,
                      const ChangeObserver& observer, std::stop_token stop);
    struct UpdatePass {
        // The containers whose listing left an item unsettled.
        std::set<platform::fileprovider::ItemIdentifier> unsettled;
        // The items the listings reported: they are on the service.
        std::set<platform::fileprovider::ItemIdentifier> listed;
    };
    // Lists every changed container and reports what it holds.
    UpdatePass updatePass(const std::vector<platform::fileprovider::ItemIdentifier>& changed,
                          const ChangeObserver& observer, std::stop_token stop);
    // How many lookups run at once.
    std::size_t concurrentLookUps() const;
    std::shared_ptr<LocalItemRepository> repository() const;
    // Stores a listing's pages, looking items up again where a page was outrun by the cache.
    ListingPageStore pageStore(LocalItemRepository& cache, std::stop_token stop) const;

    std::shared_ptr<platform::fileprovider::FileProviderManager> manager_;
    Service service_;
    FullSynchronizationDate synchroDate_;
    FullSynchronizationDate::Now now_;
    mutable std::mutex listingMutex_;
    std::optional<platform::foundation::Date> listingBegan_;
    ExtensionLogger logger_{"enumerator"};
};

}  // namespace tessel
