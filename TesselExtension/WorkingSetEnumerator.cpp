#include "WorkingSetEnumerator.h"

#include "FileProvider/ItemIdentifier.h"
#include "Foundation/CocoaError.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

WorkingSetEnumerator::WorkingSetEnumerator(std::shared_ptr<fp::FileProviderManager> manager,
                                           foundation::TaskRunner& runner)
    : Enumerator(runner), manager_(std::move(manager)) {}

void WorkingSetEnumerator::requestSynchronization(bool full) {
    if (full) {
        logger_.debug("request full synchronization");
        synchroDate_.requestFull();
    } else {
        logger_.debug("request synchronization");
    }
    manager_->signalEnumerator(
        fp::kWorkingSetContainerItemIdentifier, [logger = logger_](fp::ErrorPtr error) {
            if (error) logger.error("error requesting synchronization: " + error->description());
        });
}

// Listing and change following of the working set come with their own change; until then the
// host is told the request is not supported, which it logs and never retries.
void WorkingSetEnumerator::performEnumerateItems(const Observer& observer, const fp::Page&, std::stop_token) {
    observer->finishEnumeratingWithError(std::make_shared<foundation::Error>(
        foundation::kCocoaErrorDomain, foundation::cocoaerror::kFeatureUnsupported));
}

void WorkingSetEnumerator::performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token) {
    completion(std::nullopt);
}

void WorkingSetEnumerator::performEnumerateChanges(const ChangeObserver& observer, const fp::SyncAnchor&,
                                                   std::stop_token) {
    observer->finishEnumeratingWithError(std::make_shared<foundation::Error>(
        foundation::kCocoaErrorDomain, foundation::cocoaerror::kFeatureUnsupported));
}

}  // namespace tessel
