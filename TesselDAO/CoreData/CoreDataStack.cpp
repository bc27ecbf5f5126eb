/*
 * Opens the store lazily: the first persistentContainer call builds a container from the model,
 * points it at the group folder, starts loading and caches it, and later calls return the cached
 * one. Data-access objects reach it through the stack registered under CoreDataStackKey and work
 * on its background context. Two mutexes split the work, buildMutex_ letting one thread build
 * while mutex_ is held just long enough to read or set container_.
 */
#include "TesselDAO/CoreData/CoreDataStack.h"

#include "DI/ServiceRegistry.h"
#include "TesselDAO/FatalError.h"

namespace tessel::dao {

using platform::store::ManagedObjectModel;
using platform::store::PersistentStoreDescription;

CoreDataStack::CoreDataStack(std::optional<std::string> appGroupIdentifier_, AppTarget appTarget_,
                             std::string modelURL_, std::string modelName_,
                             bool enablePersistentHistoryTracking_)
    : appGroupIdentifier(std::move(appGroupIdentifier_)),
      appTarget(appTarget_),
      modelName(std::move(modelName_)),
      modelURL(std::move(modelURL_)),
      enablePersistentHistoryTracking(enablePersistentHistoryTracking_) {}

std::shared_ptr<CustomPersistentContainer> CoreDataStack::persistentContainer() {
    // A store transaction may ask for the container (a data-access object's first use inside
    // another's transaction) while it holds the store's lock, and building one takes that lock: the
    // lock on the container is therefore never held while one is built.
    {
        std::lock_guard lock(mutex_);
        if (container_) return container_;
    }
    std::lock_guard build(buildMutex_);
    {
        std::lock_guard lock(mutex_);
        // Another thread may have finished building while this one waited for buildMutex_; without
        // this second look a second container would open the same store.
        if (container_) return container_;
    }
    auto container = buildContainer();
    std::lock_guard lock(mutex_);
    // setPersistentContainer takes only mutex_, so it can run during the build; the container it
    // set is then kept and the new one dropped.
    if (!container_) container_ = std::move(container);
    return container_;
}

void CoreDataStack::setPersistentContainer(std::shared_ptr<CustomPersistentContainer> container) {
    std::lock_guard lock(mutex_);
    container_ = std::move(container);
}

std::shared_ptr<CustomPersistentContainer> CoreDataStack::buildContainer() {
    auto model = ManagedObjectModel::load(modelURL);
    if (!model) fatalError("Failed to load model at " + modelURL);
    auto container = std::make_shared<CustomPersistentContainer>(modelName, model);
    if (storeOpener) container->setStoreOpener(storeOpener);
    if (sleeper) container->sleeper = sleeper;

    if (appGroupIdentifier) {
        auto folder = platform::store::containerURLForSecurityApplicationGroupIdentifier(*appGroupIdentifier);
        if (!folder) fatalError("Failed to get container URL for app group: " + *appGroupIdentifier);
        PersistentStoreDescription description;
        description.url = *folder / (modelName + ".sqlite");
        container->persistentStoreDescriptions = {description};
    }
    // Without a group identifier these settings go to whatever description the container started
    // with, if it has one.
    if (!container->persistentStoreDescriptions.empty()) {
        auto& description = container->persistentStoreDescriptions.front();
        description.shouldMigrateStoreAutomatically = true;
        description.shouldInferMappingModelAutomatically = true;
        if (enablePersistentHistoryTracking) {
            description.persistentHistoryTracking = true;
            description.remoteChangeNotification = true;
        }
    }

    // The callback may wait in a retry thread, so it holds the container weakly and does not
    // prolong its life.
    std::weak_ptr<CustomPersistentContainer> weak = container;
    container->loadPersistentStores(
        kLoadAttempts, kLoadRetryDelay,
        [weak](const PersistentStoreDescription&, std::shared_ptr<const platform::foundation::Error> error) {
            if (error) fatalError("Failed to load persistent stores: " + error->description());
            if (auto c = weak.lock()) c->viewContext().automaticallyMergesChangesFromParent = true;
        });

    // If the first attempt fails, its retries run on a detached thread and this code does not wait
    // for them.
    container->viewContext().name = viewContextName(appTarget);
    container->viewContext().transactionAuthor = transactionAuthor(appTarget);
    return container;
}

CoreDataStackMock::CoreDataStackMock(std::optional<std::string> appGroupIdentifier_, AppTarget appTarget_,
                                     std::string modelURL_, std::string modelName_,
                                     bool enablePersistentHistoryTracking_)
    : CoreDataStack(std::move(appGroupIdentifier_), appTarget_, std::move(modelURL_), std::move(modelName_),
                    enablePersistentHistoryTracking_) {
    auto model = ManagedObjectModel::load(modelURL);
    if (!model) fatalError("Failed to load model at " + modelURL);
    auto container = std::make_shared<CustomPersistentContainer>(modelName, model);
    PersistentStoreDescription description;
    description.type = PersistentStoreDescription::Type::inMemory;
    container->persistentStoreDescriptions = {description};
    // One attempt leaves no retry, so a failure reaches the callback directly and the delay of 0
    // is never used.
    container->loadPersistentStores(
        1, 0,
        [](const PersistentStoreDescription&, std::shared_ptr<const platform::foundation::Error> error) {
            if (error) fatalError("Unresolved error " + error->description());
        });
    // persistentContainer finds this container and returns it without calling buildContainer.
    container_ = container;
}

std::shared_ptr<CoreDataStack> CoreDataStackKey::liveValue() {
    // Making this stack loads nothing; the stop comes only when persistentContainer is first
    // called on it.
    return std::make_shared<CoreDataStack>(std::nullopt, AppTarget::app, "dummy", "Tessel", false);
}

// The reference stays valid while something owns the container, normally the registered stack.
platform::store::ManagedObjectContext& CoreDataService::context() {
    return ServiceRegistry::shared()
        .get<CoreDataStackKey>()
        ->persistentContainer()
        ->backgroundManagedContext();
}

}  // namespace tessel::dao
