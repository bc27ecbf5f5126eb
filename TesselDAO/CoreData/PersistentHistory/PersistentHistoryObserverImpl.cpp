/*
 * Turns remote-change notices and clean requests into tasks on one serial queue, so this
 * observer's merges and full cleans never overlap. Each run opens its own background context on
 * the queue's thread, while the caller has already returned. Notice handlers and tasks hold the
 * observer weakly, so whatever is still queued when it goes away does nothing. A shared_ptr must
 * own the observer before startObserving, or weak_from_this is empty and the notices are dropped.
 */
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"

#include <cstdlib>

#include "DI/ServiceRegistry.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryCleaner.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryMerger.h"

namespace tessel::dao {

namespace {
// A process called "app" gets "app.PersistentHistoryObserver"; a null or empty name falls back to
// "tessel".
std::string queueLabel() {
    const char* program = program_invocation_short_name;
    return std::string(program && *program ? program : "tessel") + ".PersistentHistoryObserver";
}
}  // namespace

PersistentHistoryObserverImpl::PersistentHistoryObserverImpl(AppTarget target,
                                                             std::shared_ptr<HistoryDefaults> userDefaults)
    : userDefaults_(std::move(userDefaults)), target_(target), historyQueue_(queueLabel()) {}

// Containers are held weakly: one already gone is skipped, one still alive drops its callback.
PersistentHistoryObserverImpl::~PersistentHistoryObserverImpl() {
    std::lock_guard lock(mutex_);
    for (auto& [weak, id] : registrations_)
        if (auto container = weak.lock())
            container->persistentStoreCoordinator()->removeRemoteChangeObserver(id);
}

std::shared_ptr<CustomPersistentContainer> PersistentHistoryObserverImpl::persistentContainer() const {
    return ServiceRegistry::shared().get<CoreDataStackKey>()->persistentContainer();
}

void PersistentHistoryObserverImpl::startObserving() {
    auto container = persistentContainer();
    std::weak_ptr<PersistentHistoryObserverImpl> weak = weak_from_this();
    // A strong capture would let the coordinator keep the observer alive, and the destructor that
    // unregisters it would not run.
    auto id = container->persistentStoreCoordinator()->addRemoteChangeObserver([weak] {
        if (auto self = weak.lock()) self->processStoreRemoteChanges();
    });
    std::lock_guard lock(mutex_);
    registrations_.emplace_back(container, id);
}

void PersistentHistoryObserverImpl::processStoreRemoteChanges() {
    std::weak_ptr<PersistentHistoryObserverImpl> weak = weak_from_this();
    historyQueue_.async([weak] {
        if (auto self = weak.lock()) self->mergeRun();
    });
}

void PersistentHistoryObserverImpl::cleanHistory() {
    std::weak_ptr<PersistentHistoryObserverImpl> weak = weak_from_this();
    historyQueue_.async([weak] {
        if (auto self = weak.lock()) self->cleanAllRun();
    });
}

void PersistentHistoryObserverImpl::waitUntilIdle() {
    // Called from one of the queue's own tasks, this returns at once instead of waiting for
    // itself.
    historyQueue_.sync();
}

// The merge goes first because it advances this target's mark, which the clean then compares with
// the other one: marks of 12 and 9 give a cutoff of 9. A merge that throws skips the clean.
void PersistentHistoryObserverImpl::mergeRun() {
    try {
        auto container = persistentContainer();
        auto context = container->newBackgroundContext();
        PersistentHistoryMerger{*context, container->viewContext(), target_, *userDefaults_, logger_}.merge();
        PersistentHistoryCleaner{*context, logger_, {AppTarget::app, AppTarget::appExtension}, *userDefaults_}
            .clean(false);
    } catch (const std::exception& e) {
        // The error ends here; if no new mark was stored, the next notice fetches the same
        // transactions again.
        logger_.error(std::string("Persistent History Tracking failed with error ") + e.what());
    }
}

// Needs no merge beforehand: with 40 as the last transaction number the cutoff is 41, whatever the
// marks say.
void PersistentHistoryObserverImpl::cleanAllRun() {
    try {
        auto container = persistentContainer();
        auto context = container->newBackgroundContext();
        PersistentHistoryCleaner{*context, logger_, {AppTarget::app, AppTarget::appExtension}, *userDefaults_}
            .clean(true);
    } catch (const std::exception& e) {
        logger_.error(std::string("Persistent History Tracking failed with error ") + e.what());
    }
}

}  // namespace tessel::dao
