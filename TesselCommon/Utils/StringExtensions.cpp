/*
 * Copies a text's bytes without checking their encoding or adding a terminating zero, and leaves
 * localisation to the platform's lookup.
 */
#include "Utils/StringExtensions.h"

#include "Foundation/Localization.h"

namespace tessel {

std::vector<std::byte> utf8Data(std::string_view text) {
    const auto* begin = reinterpret_cast<const std::byte*>(text.data());
    return std::vector<std::byte>(begin, begin + text.size());
}

std::string localized(std::string_view key) {
    return platform::foundation::localizedString(key, "");
}

}  // namespace tessel
