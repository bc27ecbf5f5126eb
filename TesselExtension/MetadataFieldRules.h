#pragma once
// The eight item properties the service has no place for (dates, tags, ranks, flags, extended
// attributes, type and creator): accepted and dropped, never handed back as pending, so the host
// does not ask for them again and again.

#include <optional>
#include <string>
#include <unordered_map>

#include "FileProvider/FileProviderItem.h"
#include "FileProvider/ItemFields.h"

namespace tessel {

// Field name -> field bit, built once.
const std::unordered_map<std::string, platform::fileprovider::ItemFields>& metadataFieldTable();

// `fields` without any field of the table.
platform::fileprovider::ItemFields stillPendingFields(platform::fileprovider::ItemFields fields);
// When `fields` holds some field of the table: the rest, each accepted field logged ("ignored
// field: <name>"); else none.
std::optional<platform::fileprovider::ItemFields> acceptedMetadataFields(
    platform::fileprovider::ItemFields fields);

// The date a change or creation carries for the contents: the item's content modification date
// when the fields mark it and the item answers one.
inline std::optional<platform::foundation::Date> localModificationDate(
    const platform::fileprovider::FileProviderItem& item, platform::fileprovider::ItemFields fields) {
    if (!fields.contains(platform::fileprovider::ItemFields::contentModificationDate)) return std::nullopt;
    if (!item.contentModificationDate) return std::nullopt;
    return *item.contentModificationDate;
}

}  // namespace tessel
