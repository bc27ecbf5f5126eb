/*
 * Keeps a thread-safe count of work done, combined with the progress of child objects. Each object
 * guards its fields with its own mutex. Methods that reach into children or run a handler first
 * copy what they need under the lock and release it, so no lock is held while other code runs.
 * Cancellation is one-way and passes from parent to children.
 */
#include "Http/Progress.h"

#include <algorithm>

namespace platform::http {

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

std::int64_t Progress::completedUnitCount() const {
    std::vector<Child> children;
    std::int64_t completed;
    {
        std::lock_guard lock(mutex_);
        children = children_;
        completed = completed_;
    }
    // A child adds nothing until it is finished, then its whole pending amount.
    for (const auto& c : children)
        if (c.progress->isFinished()) completed += c.pending;
    return completed;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
}

double Progress::fractionCompleted() const {
    std::vector<Child> children;
    std::int64_t completed, total;
    {
        std::lock_guard lock(mutex_);
        children = children_;
        completed = completed_;
        total = total_;
    }
    // Avoids dividing by zero while the total is unknown.
    if (total <= 0) return 0.0;
    double units = static_cast<double>(completed);
    // With total 10, 2 completed and a half-done child worth 4, units become 2 + 0.5 * 4 = 4 and
    // the result is 0.4.
    for (const auto& c : children) units += std::clamp(c.progress->fractionCompleted(), 0.0, 1.0) * c.pending;
    return std::clamp(units / static_cast<double>(total), 0.0, 1.0);
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    return total_ > 0 && completed_ >= total_;
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
    bool cancelled;
    {
        std::lock_guard lock(mutex_);
        children_.push_back({child, pendingUnitCount});
        // Read under the same lock as the insertion, so a concurrent cancel() either copies this
        // child or is noticed here.
        cancelled = cancelled_;
    }
    if (cancelled) child->cancel();
}

void Progress::cancel() {
    std::function<void()> handler;
    std::vector<Child> children;
    {
        std::lock_guard lock(mutex_);
        // Later calls stop here, so the handler and the children are triggered once.
        if (cancelled_) return;
        cancelled_ = true;
        handler = std::move(cancellationHandler_);
        children = children_;
    }
    if (handler) handler();
    for (const auto& c : children) c.progress->cancel();
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    // Reached only when already cancelled, with the handler not yet moved from.
    if (handler) handler();
}

}  // namespace platform::http
