/*
 * Removes from a set of item fields those the service cannot store. Both functions walk the same
 * table and differ in their answer: one returns the remaining set, the other also logs each hit
 * and tells whether there was one. The table never changes after its first use.
 */
#include "MetadataFieldRules.h"

#include "ExtensionLogger.h"

namespace tessel {

namespace fp = platform::fileprovider;

const std::unordered_map<std::string, fp::ItemFields>& metadataFieldTable() {
    static const std::unordered_map<std::string, fp::ItemFields> table = {
        {"lastUsedDate", fp::ItemFields::lastUsedDate},
        {"tagData", fp::ItemFields::tagData},
        {"favoriteRank", fp::ItemFields::favoriteRank},
        {"creationDate", fp::ItemFields::creationDate},
        {"contentModificationDate", fp::ItemFields::contentModificationDate},
        {"fileSystemFlags", fp::ItemFields::fileSystemFlags},
        {"extendedAttributes", fp::ItemFields::extendedAttributes},
        {"typeAndCreator", fp::ItemFields::typeAndCreator},
    };
    return table;
}

fp::ItemFields stillPendingFields(fp::ItemFields fields) {
    for (const auto& [name, field] : metadataFieldTable())
        if (!field.isEmpty() && fields.contains(field)) fields.remove(field);
    return fields;
}

// An empty set and none differ here: tagData alone gives an empty set, while a set without table
// fields gives none.
std::optional<fp::ItemFields> acceptedMetadataFields(fp::ItemFields fields) {
    bool found = false;
    for (const auto& [name, field] : metadataFieldTable()) {
        if (field.isEmpty() || !fields.contains(field)) continue;
        extensionLogger().debug("ignored field: " + name);
        found = true;
        fields.remove(field);
    }
    if (!found) return std::nullopt;
    return fields;
}

}  // namespace tessel
