#pragma once
// The managed objects of the "Extension" model's three entities: a stored row, read and written
// by attribute name ("LocalItem", "OperationHistory", "UnsyncedItem").

#include "Store/ManagedObject.h"

namespace tessel::dao {

struct LocalItemManagedObject : platform::store::ManagedObject {
    LocalItemManagedObject() { entityName = "LocalItem"; }
    explicit LocalItemManagedObject(platform::store::ManagedObject object)
        : ManagedObject(std::move(object)) {}
};

struct OperationHistoryManagedObject : platform::store::ManagedObject {
    OperationHistoryManagedObject() { entityName = "OperationHistory"; }
    explicit OperationHistoryManagedObject(platform::store::ManagedObject object)
        : ManagedObject(std::move(object)) {}
    // Rows are told apart by their object id, as the transfer window lists them.
    std::int64_t id() const { return objectID; }
};

struct UnsyncedItemManagedObject : platform::store::ManagedObject {
    UnsyncedItemManagedObject() { entityName = "UnsyncedItem"; }
    explicit UnsyncedItemManagedObject(platform::store::ManagedObject object)
        : ManagedObject(std::move(object)) {}
    std::int64_t id() const { return objectID; }
};

}  // namespace tessel::dao
