#pragma once
// The enumerator of one folder (or the root): lists its children page by page from the service
// and answers the folder's modification date as its anchor. A new one per host request. A change
// request only compares that date: when it moved, the host is told its anchor expired and lists
// the folder again from the first page.

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "Data/Repository/LocalItemRepository.h"
#include "Enumerator.h"
#include "ExtensionLogger.h"
#include "FileProvider/FileProviderManager.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

class ItemEnumerator : public Enumerator {
public:
    // The page size when the host suggests none.
    static constexpr int kDefaultPageSize = 200;
    // The largest page asked of the service, whatever the host suggests. A page is followed by
    // the next one only when it came back full, so asking more than the service sends would end
    // the listing early and lose the rest of the folder.
    static constexpr int kMaxPageSize = 1000;

    ItemEnumerator(std::shared_ptr<platform::fileprovider::FileProviderManager> manager,
                   std::shared_ptr<LocalItemRepository> repository,
                   platform::fileprovider::ItemIdentifier itemExtensionId,
                   platform::foundation::TaskRunner& runner = platform::foundation::TaskRunner::shared());

    const platform::fileprovider::ItemIdentifier& itemExtensionId() const { return itemExtensionId_; }

    // The page size asked of the service for the host's suggestion.
    static int pageSize(std::optional<std::int64_t> suggested);

    // The current anchor: the folder's modification date text, as the service sends it. Throws
    // the service's error.
    platform::fileprovider::SyncAnchor folderAnchor(std::stop_token stop = {});

    // Asks `manager` to download each item, one after the other in list order; a refused request
    // is logged and the next item is asked for.
    static void requestDownloads(platform::fileprovider::FileProviderManager& manager,
                                 const std::vector<platform::fileprovider::FileProviderItem>& items);
    // The same in a task of its own on `runner`, which nobody waits for; nothing for no items.
    static void startDownloadRequests(std::shared_ptr<platform::fileprovider::FileProviderManager> manager,
                                      platform::foundation::TaskRunner& runner,
                                      std::vector<platform::fileprovider::FileProviderItem> items);

protected:
    void performEnumerateItems(const Observer& observer, const platform::fileprovider::Page& page,
                               std::stop_token stop) override;
    void performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token stop) override;
    void performEnumerateChanges(const ChangeObserver& observer,
                                 const platform::fileprovider::SyncAnchor& anchor,
                                 std::stop_token stop) override;

private:
    std::shared_ptr<platform::fileprovider::FileProviderManager> manager_;
    std::shared_ptr<LocalItemRepository> repository_;
    platform::fileprovider::ItemIdentifier itemExtensionId_;
    ExtensionLogger logger_{"enumerator"};
};

}  // namespace tessel
