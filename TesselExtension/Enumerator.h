#pragma once
// The base of the extension's enumerators (folders, working set). Each host request becomes one
// task that runs the subclass's operation; any request cancels a change enumeration still
// running on the same enumerator (a listing or an anchor request must not race a change run).
// Listing and anchor tasks run at background priority, change runs without explicit priority.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "FileProvider/Enumeration.h"
#include "Foundation/TaskRunner.h"

namespace tessel {

class Enumerator : public platform::fileprovider::FileProviderEnumerator {
public:
    using Observer = std::shared_ptr<platform::fileprovider::FileProviderEnumerationObserver>;
    using ChangeObserver = std::shared_ptr<platform::fileprovider::FileProviderChangeObserver>;
    using AnchorCompletion = std::function<void(std::optional<platform::fileprovider::SyncAnchor>)>;

    explicit Enumerator(
        platform::foundation::TaskRunner& runner = platform::foundation::TaskRunner::shared());
    ~Enumerator() override;

    // Host entries: each returns at once.
    void invalidate() override {}
    void enumerateItems(Observer observer, platform::fileprovider::Page page) override;
    void enumerateChanges(ChangeObserver observer, platform::fileprovider::SyncAnchor anchor) override;
    void currentSyncAnchor(AnchorCompletion completion) override;

    // The task of the latest change enumeration (none before the first); never cleared.
    platform::foundation::TaskPtr changesTask() const;

protected:
    // The operations subclasses provide; they run in the request's task and end the request
    // through the observer or completion exactly once, also when `stop` is requested. The base
    // versions stop the process.
    virtual void performEnumerateItems(const Observer& observer, const platform::fileprovider::Page& page,
                                       std::stop_token stop);
    virtual void performCurrentSyncAnchor(const AnchorCompletion& completion, std::stop_token stop);
    virtual void performEnumerateChanges(const ChangeObserver& observer,
                                         const platform::fileprovider::SyncAnchor& anchor,
                                         std::stop_token stop);

    platform::foundation::TaskRunner& runner_;

private:
    // Keeps `this` alive for the task: enumerators are always owned by a shared_ptr.
    std::shared_ptr<Enumerator> self();
    void cancelChangesTask();

    mutable std::mutex mutex_;
    platform::foundation::TaskPtr changesTask_;
    std::weak_ptr<Enumerator> weakSelf_;

public:
    // Builds a subclass and lets its tasks keep it alive.
    template <class T, class... Args>
    static std::shared_ptr<T> make(Args&&... args) {
        auto enumerator = std::make_shared<T>(std::forward<Args>(args)...);
        enumerator->weakSelf_ = enumerator;
        return enumerator;
    }
};

}  // namespace tessel
