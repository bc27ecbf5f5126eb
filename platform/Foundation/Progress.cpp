/*
 * Counts work in a tree, where changes travel up and cancellation travels down. A setter updates
 * its count under the lock, then didChange calls the fraction handler and notifies the parent,
 * which absorbs a finished child's units and repeats the step. Calls upward are made with the lock
 * released, because reading a fraction locks a parent first and then its children.
 */
#include "Foundation/Progress.h"

#include <algorithm>

namespace platform::foundation {

namespace {
// make_shared cannot reach the protected constructor; this derived type opens it within this file.
struct Constructible : Progress {
    explicit Constructible(std::int64_t total) : Progress(total) {}
};
}  // namespace

Progress::Progress(std::int64_t totalUnitCount) : total_(totalUnitCount) {}

std::shared_ptr<Progress> Progress::discreteProgress(std::int64_t totalUnitCount) {
    return std::make_shared<Constructible>(totalUnitCount);
}

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard guard(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
    {
        std::lock_guard guard(mutex_);
        total_ = count;
    }
    didChange();
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard guard(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    {
        std::lock_guard guard(mutex_);
        completed_ = count;
    }
    didChange();
}

double Progress::fractionCompleted() const {
    // Lock order is always parent, then child.
    std::lock_guard guard(mutex_);
    if (total_ <= 0) return 0.0;
    double units = static_cast<double>(std::min(std::max<std::int64_t>(completed_, 0), total_));
    // With a total of 10, 4 units completed and a half-done child holding 4 pending units, this
    // gives 4 + 0.5 * 4 = 6, a fraction of 0.6.
    for (const auto& child : children_) units += child.progress->fractionCompleted() * child.pendingUnitCount;
    return std::min(1.0, units / static_cast<double>(total_));
}

bool Progress::isFinished() const {
    std::lock_guard guard(mutex_);
    return isFinishedLocked();
}

bool Progress::isCancelled() const {
    std::lock_guard guard(mutex_);
    return cancelled_;
}

void Progress::cancel() {
    std::vector<Child> children;
    std::function<void()> handler;
    {
        std::lock_guard guard(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        // Copied so that the loop below runs unlocked and keeps the children alive even if one
        // finishes and is erased meanwhile.
        children = children_;
        handler = std::move(cancellationHandler_);
        cancellationHandler_ = nullptr;
    }
    stop_.request_stop();
    if (handler) handler();
    for (const auto& child : children) child.progress->cancel();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard guard(mutex_);
        // Tested under the lock that cancel() sets the flag under, so a handler is either stored
        // in time for cancel() to take it or run below.
        if (!cancelled_) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

std::stop_token Progress::stopToken() const {
    return stop_.get_token();
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    if (!child || child.get() == this) return;
    bool childFinished;
    {
        // The child's lock is released before this object's is taken; holding both in this order
        // would break the parent-then-child rule.
        std::lock_guard guard(child->mutex_);
        child->parent_ = weak_from_this();
        childFinished = child->isFinishedLocked();
    }
    bool cancelled;
    {
        std::lock_guard guard(mutex_);
        if (childFinished)
            completed_ += pendingUnitCount;
        else
            children_.push_back({child, pendingUnitCount});
        cancelled = cancelled_;
    }
    if (cancelled) child->cancel();
    didChange();
}

std::size_t Progress::runningChildCount() const {
    std::lock_guard guard(mutex_);
    return children_.size();
}

void Progress::setFractionHandler(std::function<void(double)> handler) {
    std::lock_guard guard(mutex_);
    fractionHandler_ = std::move(handler);
}

void Progress::childDidChange(const Progress* child) {
    {
        std::lock_guard guard(mutex_);
        auto found = std::find_if(children_.begin(), children_.end(),
                                  [child](const Child& entry) { return entry.progress.get() == child; });
        // A child already absorbed is no longer listed, so a later change of it cannot add its
        // units twice.
        if (found == children_.end()) return;
        // A finished child's units count for good and it stops being asked for its fraction.
        if (found->progress->isFinished()) {
            completed_ += found->pendingUnitCount;
            children_.erase(found);
        }
    }
    didChange();
}

void Progress::didChange() {
    std::function<void(double)> handler;
    std::shared_ptr<Progress> parent;
    {
        std::lock_guard guard(mutex_);
        // The handler is copied so that it may replace itself while running, and the locked
        // pointer keeps the parent alive through the call.
        handler = fractionHandler_;
        parent = parent_.lock();
    }
    if (handler) handler(fractionCompleted());
    if (parent) parent->childDidChange(this);
}

}  // namespace platform::foundation
