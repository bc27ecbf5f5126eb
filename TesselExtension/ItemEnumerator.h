#pragma once
// The enumerator of one folder (or the root): lists its children page by page from the service
// and answers the folder's modification date as its anchor. A new one per host request.

#include <memory>

#include "Data/Repository/LocalItemRepository.h"
#include "Enumerator.h"
#include "ExtensionLogger.h"
#include "FileProvider/FileProviderManager.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

class ItemEnumerator : public Enumerator {
public:
    ItemEnumerator(std::shared_ptr<platform::fileprovider::FileProviderManager> manager,
                   std::shared_ptr<LocalItemRepository> repository,
                   platform::fileprovider::ItemIdentifier itemExtensionId,
                   platform::foundation::TaskRunner& runner = platform::foundation::TaskRunner::shared());

    const platform::fileprovider::ItemIdentifier& itemExtensionId() const { return itemExtensionId_; }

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
