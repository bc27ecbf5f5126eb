#pragma once
// The schema of a store: its entities with their attributes, and the forward migrations that
// bring an older file up to the current version. A model is registered under a resource name,
// which stands for the compiled model file a store is opened with.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Store/Value.h"

namespace platform::store {

enum class AttributeType { integer64, boolean, date, text, binary };

struct AttributeDescription {
    std::string name;
    AttributeType type;
    bool optional = true;
    Value defaultValue{};
};

struct EntityDescription {
    std::string name;  // also the table name
    std::vector<AttributeDescription> attributes;
    // Attributes whose value names at most one row (a unique index each).
    std::vector<std::string> uniqueAttributes;
    // Attributes searched often (a plain index each).
    std::vector<std::string> indexedAttributes;

    const AttributeDescription* attribute(const std::string& name) const;
};

class ManagedObjectModel {
public:
    // Version N of the schema is reached by running the scripts migrationScripts[0..N-1] in order;
    // the first one creates the tables of the entities as they were then (see createScript).
    ManagedObjectModel(std::vector<EntityDescription> entities, std::vector<std::string> migrationScripts);

    const std::vector<EntityDescription>& entities() const { return entities_; }
    const EntityDescription* entity(const std::string& name) const;
    int version() const { return static_cast<int>(migrations_.size()); }
    const std::vector<std::string>& migrations() const { return migrations_; }

    // SQL that creates the tables and indexes of the current entities, for the first migration.
    static std::string createScript(const std::vector<EntityDescription>& entities);

    // Resource lookup: the model registered under `url`, or none.
    static void registerModel(const std::string& url, std::shared_ptr<const ManagedObjectModel> model);
    static std::shared_ptr<const ManagedObjectModel> load(const std::string& url);

private:
    std::vector<EntityDescription> entities_;
    std::vector<std::string> migrations_;
};

}  // namespace platform::store
