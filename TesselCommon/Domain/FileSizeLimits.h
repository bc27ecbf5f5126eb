#pragma once
// The upload size limits of the root configuration: a default and a list of per-type entries
// whose order decides which entry applies.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Domain/Coding/JsonCodec.h"

namespace tessel {

// One entry of "byType": a limit for the listed file-name extensions.
struct ByType {
    std::optional<std::string> typeName;  // a label; the lookup does not use it
    std::optional<std::int64_t> maxFileSize;
    std::optional<std::vector<std::string>> extensions;  // compared exactly as received

    bool operator==(const ByType&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("typeName", &ByType::typeName),
            coding::optional("maxFileSize", &ByType::maxFileSize),
            coding::optional("extensions", &ByType::extensions),
        };
    }
};

struct FileSizeLimits {
    std::optional<std::int64_t> defaultMaxFileSize;
    std::optional<std::vector<ByType>> byType;

    bool operator==(const FileSizeLimits&) const = default;

    static constexpr auto codingFields() {
        return std::tuple{
            coding::optional("defaultMaxFileSize", &FileSizeLimits::defaultMaxFileSize),
            coding::optional("byType", &FileSizeLimits::byType),
        };
    }
};

}  // namespace tessel
