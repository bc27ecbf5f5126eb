#pragma once
// The version record of a conflicting copy with its JSON shape; the creation date travels as
// seconds from 2001.

#include <cstdint>
#include <string>
#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Foundation/Date.h"

namespace tessel {

struct ConflictVersion {
    bool conflict = false;
    std::string originatorName;
    platform::foundation::Date creationDate{};
    std::int64_t contentVersion = 0;
    std::int64_t baseVersion = 0;

    bool operator==(const ConflictVersion&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::required("conflict", &ConflictVersion::conflict),
            coding::required("originatorName", &ConflictVersion::originatorName),
            coding::required("creationDate", &ConflictVersion::creationDate),
            coding::required("contentVersion", &ConflictVersion::contentVersion),
            coding::required("baseVersion", &ConflictVersion::baseVersion),
        };
    }
};

}  // namespace tessel
