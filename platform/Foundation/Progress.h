#pragma once
// A tree of progress objects: each counts units of work done out of a total, and a child added
// with a pending unit count contributes its fraction to those units of its parent, adding them
// for good when it finishes. Cancelling a progress cancels its children, runs its cancellation
// handler once and stops its stop_token, so blocking work under it can return early.
// Safe to use from any thread; handlers run outside the object's lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace platform::foundation {

class Progress : public std::enable_shared_from_this<Progress> {
public:
    // Progress objects are always shared (a parent holds its children, a child knows its parent).
    static std::shared_ptr<Progress> discreteProgress(std::int64_t totalUnitCount);

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t count);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t count);

    // Completed units plus each running child's fraction of its pending units, over the total;
    // 0 when the total is not positive, never above 1.
    double fractionCompleted() const;
    // The total is positive and the completed units reach it.
    bool isFinished() const;

    bool isCancelled() const;
    void cancel();
    // Runs once, on cancellation; at once when the progress is already cancelled.
    void setCancellationHandler(std::function<void()> handler);
    // Stops when the progress is cancelled.
    std::stop_token stopToken() const;

    // Adds `child` so that it accounts for `pendingUnitCount` of this progress's units. A child
    // added to a cancelled progress is cancelled.
    void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);
    std::size_t runningChildCount() const;

    // Called with the new fraction after every change of this progress or of a child.
    void setFractionHandler(std::function<void(double)> handler);

protected:
    explicit Progress(std::int64_t totalUnitCount);

private:
    struct Child {
        std::shared_ptr<Progress> progress;
        std::int64_t pendingUnitCount;
    };

    bool isFinishedLocked() const { return total_ > 0 && completed_ >= total_; }
    void childDidChange(const Progress* child);
    void didChange();

    mutable std::mutex mutex_;
    std::int64_t total_;
    std::int64_t completed_ = 0;
    bool cancelled_ = false;
    std::vector<Child> children_;
    std::weak_ptr<Progress> parent_;
    std::stop_source stop_;
    std::function<void()> cancellationHandler_;
    std::function<void(double)> fractionHandler_;
};

}  // namespace platform::foundation
