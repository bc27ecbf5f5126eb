/*
 * Holds one finished change as plain values and converts it to and from its store entity. The
 * constructor combines an OperationItem with names and texts from the caller, update() writes the
 * fields into an entity and map() rebuilds the record from one.
 */
#pragma once
// The stored record of a change that reached its end, listed in the transfer window.

#include <cstdint>
#include <string>

#include "Domain/OperationHistory/OperationItem.h"
#include "Foundation/Date.h"
#include "TesselDAO/Entities/StoreEntities.h"

namespace tessel {

struct OperationHistory {
    using Entity = dao::OperationHistoryManagedObject;
    using ID = Date;

    OperationHistory() = default;
    OperationHistory(const OperationItem& item, std::string oldName, std::string directoryName,
                     std::string oldDirectoryName, std::string actionKind, Date dateUtc);

    std::string name;
    std::string oldName;
    std::string directoryName;
    std::string oldDirectoryName;
    std::int64_t idf = 0;
    bool isDirectory = false;
    std::string actionKind;
    Date dateUtc{};

    static std::string entityName() { return "OperationHistory"; }
    // The time is the identity: two records with an equal dateUtc have the same id.
    ID id() const { return dateUtc; }
    Entity& update(Entity& entity) const;
    static OperationHistory map(const Entity& entity);
    std::string description() const;
    bool operator==(const OperationHistory&) const = default;
};

}  // namespace tessel
