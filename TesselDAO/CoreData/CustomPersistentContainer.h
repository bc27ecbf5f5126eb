#pragma once
// The store container of a process, with the one background context on which every data-access
// object of the process works.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Store/PersistentContainer.h"

namespace tessel::dao {

class CustomPersistentContainer : public platform::store::PersistentContainer,
                                  public std::enable_shared_from_this<CustomPersistentContainer> {
public:
    using Completion = std::function<void(const platform::store::PersistentStoreDescription&,
                                          std::shared_ptr<const platform::foundation::Error>)>;
    using Sleeper = std::function<void(double seconds)>;

    CustomPersistentContainer(std::string name,
                              std::shared_ptr<const platform::store::ManagedObjectModel> model);

    // Created on first read, then the same context for the life of the container.
    platform::store::ManagedObjectContext& backgroundManagedContext();

    // Loads the stores; on failure tries again `retries - 1` more times, `delay` seconds apart, on
    // a thread of its own (the container is held weakly meanwhile). `completion` gets the first
    // success or the last failure.
    void loadPersistentStores(int retries, double delay, Completion completion);

    // How a retry waits; tests replace it so the delays take no time.
    Sleeper sleeper;

private:
    std::once_flag backgroundOnce_;
    std::shared_ptr<platform::store::ManagedObjectContext> background_;
};

}  // namespace tessel::dao
