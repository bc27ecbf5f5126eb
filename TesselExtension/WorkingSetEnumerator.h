#pragma once
// The one enumerator of the working set: lists every item of the account and follows the
// service's change feed from a working-set anchor. Built once at start-up with the domain's
// manager; the service source forwards synchronisation requests to it.

#include <memory>

#include "Enumerator.h"
#include "ExtensionLogger.h"
#include "FileProvider/FileProviderManager.h"
#include "FullSynchronizationDate.h"

namespace tessel {

class WorkingSetEnumerator : public Enumerator {
public:
    explicit WorkingSetEnumerator(
        std::shared_ptr<platform::fileprovider::FileProviderManager> manager,
        platform::foundation::TaskRunner& runner = platform::foundation::TaskRunner::shared());

    // A synchronisation asked for over the service connection; `full` asks for a full one, which
    // the next change run answers with an expired anchor. Returns once the host is signalled.
    void requestSynchronization(bool full);

    FullSynchronizationDate& synchroDate() { return synchroDate_; }

    const std::shared_ptr<platform::fileprovider::FileProviderManager>& manager() const { return manager_; }

protected:
    void performEnumerateItems(const Observer& observer, const platform::fileprovider::Page& page,
                               std::stop_token stop) override;
    void performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token stop) override;
    void performEnumerateChanges(const ChangeObserver& observer,
                                 const platform::fileprovider::SyncAnchor& anchor,
                                 std::stop_token stop) override;

private:
    std::shared_ptr<platform::fileprovider::FileProviderManager> manager_;
    ExtensionLogger logger_{"enumerator"};
    FullSynchronizationDate synchroDate_;
};

}  // namespace tessel
