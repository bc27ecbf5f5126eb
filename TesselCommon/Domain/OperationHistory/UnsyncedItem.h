#pragma once
// The stored record of a transfer under way (no error), failed (an error text) or held as
// pending by the system (isPending).

#include <cstdint>
#include <memory>
#include <string>

#include "Domain/OperationHistory/OperationItem.h"
#include "Foundation/Date.h"
#include "Foundation/Error.h"
#include "TesselDAO/Entities/StoreEntities.h"

namespace tessel {

struct UnsyncedItem {
    using Entity = dao::UnsyncedItemManagedObject;
    using ID = Date;

    UnsyncedItem() = default;
    UnsyncedItem(const OperationItem& item, std::string oldName, std::string directoryName,
                 std::string oldDirectoryName, bool isPending, std::string actionKind, std::string errorText,
                 Date dateUtc);

    std::string name;
    std::string oldName;
    std::string directoryName;
    std::string oldDirectoryName;
    std::int64_t idf = 0;
    std::int64_t parentId = 0;
    bool isDirectory = false;
    std::string actionKind;
    Date dateUtc{};
    std::string errorText;
    bool isPending = false;

    static std::string entityName() { return "UnsyncedItem"; }
    ID id() const { return dateUtc; }
    Entity& update(Entity& entity) const;
    static UnsyncedItem map(const Entity& entity);
    std::string description() const;
    bool operator==(const UnsyncedItem&) const = default;
};

// The error text of a failed transfer: empty without an error, three fixed texts for the file
// checks, else the error's description.
std::string unsyncedErrorText(const std::shared_ptr<const platform::foundation::Error>& error);

}  // namespace tessel
