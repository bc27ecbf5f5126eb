#include "ItemEnumerator.h"

#include "Foundation/CocoaError.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

ItemEnumerator::ItemEnumerator(std::shared_ptr<fp::FileProviderManager> manager,
                               std::shared_ptr<LocalItemRepository> repository,
                               fp::ItemIdentifier itemExtensionId, foundation::TaskRunner& runner)
    : Enumerator(runner),
      manager_(std::move(manager)),
      repository_(std::move(repository)),
      itemExtensionId_(std::move(itemExtensionId)) {}

// Folder listing comes with its own change; until then the host is told the request is not
// supported, which it logs and never retries.
void ItemEnumerator::performEnumerateItems(const Observer& observer, const fp::Page&, std::stop_token) {
    observer->finishEnumeratingWithError(std::make_shared<foundation::Error>(
        foundation::kCocoaErrorDomain, foundation::cocoaerror::kFeatureUnsupported));
}

void ItemEnumerator::performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token) {
    completion(std::nullopt);
}

void ItemEnumerator::performEnumerateChanges(const ChangeObserver& observer, const fp::SyncAnchor&,
                                             std::stop_token) {
    observer->finishEnumeratingWithError(std::make_shared<foundation::Error>(
        foundation::kCocoaErrorDomain, foundation::cocoaerror::kFeatureUnsupported));
}

}  // namespace tessel
