/*
 * Runs each host request as a task that calls the matching virtual perform method. Every entry
 * first obtains a shared_ptr to the enumerator, then cancels the remembered change run and starts
 * its own task. Only change runs are remembered, in changesTask_ under mutex_, so later requests
 * leave listing and anchor tasks running.
 */
#include "Enumerator.h"

#include "Foundation/Fatal.h"

namespace tessel {

namespace fp = platform::fileprovider;
using platform::foundation::TaskPriority;

Enumerator::Enumerator(platform::foundation::TaskRunner& runner) : runner_(runner) {}

Enumerator::~Enumerator() = default;

// weakSelf_ is set by make once construction is complete, so a request made from a subclass
// constructor, or on an object built directly, stops the process here.
std::shared_ptr<Enumerator> Enumerator::self() {
    auto self = weakSelf_.lock();
    if (!self) platform::foundation::fatalError("Enumerator used without Enumerator::make");
    return self;
}

platform::foundation::TaskPtr Enumerator::changesTask() const {
    std::lock_guard lock(mutex_);
    return changesTask_;
}

void Enumerator::cancelChangesTask() {
    std::lock_guard lock(mutex_);
    // The pointer stays set, so later requests cancel this same task again until a new change run
    // replaces it.
    if (changesTask_) changesTask_->cancel();
}

void Enumerator::enumerateItems(Observer observer, fp::Page page) {
    auto owner = self();
    cancelChangesTask();
    // The captured owner keeps the enumerator alive until the task is done with it, even if the
    // host drops its own reference meanwhile.
    runner_.start(TaskPriority::background,
                  [owner, observer = std::move(observer), page = std::move(page)](std::stop_token stop) {
                      owner->performEnumerateItems(observer, page, stop);
                  });
}

void Enumerator::currentSyncAnchor(AnchorCompletion completion) {
    auto owner = self();
    cancelChangesTask();
    runner_.start(TaskPriority::background,
                  [owner, completion = std::move(completion)](std::stop_token stop) {
                      owner->performCurrentSyncAnchor(completion, stop);
                  });
}

void Enumerator::enumerateChanges(ChangeObserver observer, fp::SyncAnchor anchor) {
    auto owner = self();
    // Cancel and replace in one step, so two change requests arriving together leave exactly
    // one running task remembered and the other cancelled.
    std::lock_guard lock(mutex_);
    // Cancels directly because cancelChangesTask would lock the mutex already held here.
    if (changesTask_) changesTask_->cancel();
    changesTask_ =
        runner_.start(TaskPriority::unspecified,
                      [owner, observer = std::move(observer), anchor = std::move(anchor)](
                          std::stop_token stop) { owner->performEnumerateChanges(observer, anchor, stop); });
}

// Not pure virtual: a subclass that omits an operation still compiles, and stops the process when
// that operation is first requested.
void Enumerator::performEnumerateItems(const Observer&, const fp::Page&, std::stop_token) {
    platform::foundation::fatalError("enumerateItems() must be implemented");
}

void Enumerator::performCurrentSyncAnchor(const AnchorCompletion&, std::stop_token) {
    platform::foundation::fatalError("currentSyncAnchor() must be implemented");
}

void Enumerator::performEnumerateChanges(const ChangeObserver&, const fp::SyncAnchor&, std::stop_token) {
    platform::foundation::fatalError("enumerateChanges() must be implemented");
}

}  // namespace tessel
