#pragma once
// The shared store of a process: the "Extension" store file in the App Group folder that the
// menu-bar application and the sync extension both open. Nothing is opened until the container
// is first read.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "TesselDAO/AppTarget.h"
#include "TesselDAO/CoreData/CustomPersistentContainer.h"

namespace tessel::dao {

class CoreDataStack {
public:
    CoreDataStack(std::optional<std::string> appGroupIdentifier, AppTarget appTarget, std::string modelURL,
                  std::string modelName, bool enablePersistentHistoryTracking);
    virtual ~CoreDataStack() = default;

    const std::optional<std::string> appGroupIdentifier;
    const AppTarget appTarget;
    const std::string modelName;
    const std::string modelURL;
    const bool enablePersistentHistoryTracking;

    // Built and loaded on the first read (stops the process when the model, the group folder or
    // the store cannot be had), then the same container.
    std::shared_ptr<CustomPersistentContainer> persistentContainer();
    void setPersistentContainer(std::shared_ptr<CustomPersistentContainer> container);

    // Injected before the first read, for tests: how the store file is opened, and how a retry
    // waits.
    platform::store::PersistentContainer::StoreOpener storeOpener;
    CustomPersistentContainer::Sleeper sleeper;

    // Load attempts in all, and the pause between two.
    static constexpr int kLoadAttempts = 4;
    static constexpr double kLoadRetryDelay = 1.0;

protected:
    std::mutex mutex_;       // guards container_, never held while a store is opened
    std::mutex buildMutex_;  // one container is built at a time
    std::shared_ptr<CustomPersistentContainer> container_;

private:
    std::shared_ptr<CustomPersistentContainer> buildContainer();
};

// The in-memory store of tests: built and loaded at once, without history or retries.
class CoreDataStackMock final : public CoreDataStack {
public:
    CoreDataStackMock(std::optional<std::string> appGroupIdentifier, AppTarget appTarget,
                      std::string modelURL, std::string modelName, bool enablePersistentHistoryTracking);
};

struct CoreDataStackKey {
    using Value = CoreDataStack;
    // A placeholder each process replaces at start: its model "dummy" cannot be loaded.
    static std::shared_ptr<CoreDataStack> liveValue();
};

// Reaches the shared background context through the registered stack. Nothing else uses it.
class CoreDataService {
public:
    platform::store::ManagedObjectContext& context();
};

}  // namespace tessel::dao
