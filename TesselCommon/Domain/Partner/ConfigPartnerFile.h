#pragma once
// The partner's file settings. The upload limits we enforce come from the root configuration, not
// from here: these values are only carried.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Partner/EmptyRecord.h"

namespace tessel {

struct TypeConfigMap final : EmptyRecord {};

struct MaxSize {
    std::int64_t free = 0;
    std::int64_t full = 0;
    std::optional<TypeConfigMap> typeConfigMap;

    static constexpr auto codingFields() {
        using coding::required;
        return std::tuple{required("free", &MaxSize::free), required("full", &MaxSize::full),
                          coding::optional("typeConfigMap", &MaxSize::typeConfigMap)};
    }
};

struct ConfigPartnerFile {
    std::vector<std::string> acceptedMimeTypes;
    std::optional<MaxSize> maxSize;

    static constexpr auto codingFields() {
        return std::tuple{coding::required("acceptedMimeTypes", &ConfigPartnerFile::acceptedMimeTypes),
                          coding::optional("maxSize", &ConfigPartnerFile::maxSize)};
    }
};

}  // namespace tessel
