/*
 * Adds a lazily made, shared background context and timed retries to the platform container. Each
 * failed load with attempts left starts a short-lived thread that sleeps and calls
 * loadPersistentStores again with one attempt fewer, until one succeeds or none remain.
 */
#include "TesselDAO/CoreData/CustomPersistentContainer.h"

#include <chrono>
#include <thread>

#include "TesselDAO/FatalError.h"

namespace tessel::dao {

CustomPersistentContainer::CustomPersistentContainer(
    std::string name, std::shared_ptr<const platform::store::ManagedObjectModel> model)
    : PersistentContainer(std::move(name), std::move(model)),
      sleeper([](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }) {}

platform::store::ManagedObjectContext& CustomPersistentContainer::backgroundManagedContext() {
    std::call_once(backgroundOnce_, [this] { background_ = newBackgroundContext(); });
    return *background_;
}

void CustomPersistentContainer::loadPersistentStores(int retries, double delay, Completion completion) {
    int remaining = retries - 1;
    // Needs a container owned by a shared_ptr; otherwise this is empty and a failure is reported
    // without a retry.
    std::weak_ptr<CustomPersistentContainer> weak = weak_from_this();
    PersistentContainer::loadPersistentStores(
        [weak, remaining, delay, completion](const platform::store::PersistentStoreDescription& description,
                                             std::shared_ptr<const platform::foundation::Error> error) {
            auto self = weak.lock();
            // With retries at 4, remaining is 3, 2, 1 and then 0, so the fourth failure reaches
            // completion after three pauses.
            if (!error || !self || remaining <= 0) {
                completion(description, error);
                return;
            }
            auto sleeper = self->sleeper;
            std::thread([weak, remaining, delay, completion, sleeper] {
                sleeper(delay);
                auto container = weak.lock();
                // A container released during the pause ends the retries, and completion is not
                // called.
                if (!container) return;
                try {
                    container->loadPersistentStores(remaining, delay, completion);
                } catch (const FatalErrorStop&) {
                    // A test's fatal-error handler returned: the stop has been observed.
                }
            }).detach();
        });
}

}  // namespace tessel::dao
