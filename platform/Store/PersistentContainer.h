#pragma once
// A store as a process uses it: the model, where the file is, the coordinator with its one
// connection, the view context the windows read through and background contexts for work.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Error.h"
#include "Store/ManagedObjectContext.h"
#include "Store/ManagedObjectModel.h"
#include "Store/PersistentStoreCoordinator.h"
#include "Store/PersistentStoreDescription.h"

namespace platform::store {

// The folder that two processes of one App Group share: $XDG_DATA_HOME/<group>/ (default
// ~/.local/share/<group>/), created private to the user. None when the identifier is not a plain
// folder name or the folder cannot be made.
std::optional<std::filesystem::path> containerURLForSecurityApplicationGroupIdentifier(
    const std::string& group);

class PersistentContainer {
public:
    // Opens one described store on the coordinator; throws when it cannot.
    using StoreOpener = std::function<void(PersistentStoreCoordinator&, const PersistentStoreDescription&)>;
    using LoadHandler =
        std::function<void(const PersistentStoreDescription&, std::shared_ptr<const foundation::Error>)>;

    PersistentContainer(std::string name, std::shared_ptr<const ManagedObjectModel> model);
    virtual ~PersistentContainer() = default;

    const std::string& name() const { return name_; }
    const ManagedObjectModel& managedObjectModel() const { return *model_; }

    // Starts with one SQLite store, <default directory>/<name>.sqlite.
    std::vector<PersistentStoreDescription> persistentStoreDescriptions;
    static std::filesystem::path defaultDirectoryURL();

    const std::shared_ptr<PersistentStoreCoordinator>& persistentStoreCoordinator() const {
        return coordinator_;
    }
    ManagedObjectContext& viewContext() { return *viewContext_; }
    // A context of its own name and author over the same connection.
    std::shared_ptr<ManagedObjectContext> newBackgroundContext();

    // Opens every described store that is not open yet, calling `handler` once per description,
    // synchronously, with the error when it failed.
    void loadPersistentStores(const LoadHandler& handler);
    void setStoreOpener(StoreOpener opener) { opener_ = std::move(opener); }

private:
    std::string name_;
    std::shared_ptr<const ManagedObjectModel> model_;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    std::shared_ptr<ManagedObjectContext> viewContext_;
    StoreOpener opener_;
};

}  // namespace platform::store
