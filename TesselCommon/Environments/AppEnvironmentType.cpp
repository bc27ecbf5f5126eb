/*
 * Converts stages to their raw texts and back; parsing compares against toString, so the spellings
 * live in one switch.
 */
#include "Environments/AppEnvironmentType.h"

namespace tessel {

std::string_view toString(AppEnvironmentType type) {
    switch (type) {
        case AppEnvironmentType::development:
            return "development";
        case AppEnvironmentType::validation:
            return "validation";
        case AppEnvironmentType::preproduction:
            return "preproduction";
        case AppEnvironmentType::production:
            return "production";
    }
    // Reached only by a value cast from outside the enumerators; this text does not parse back to
    // a stage.
    return "unknown";
}

std::optional<AppEnvironmentType> appEnvironmentTypeFromString(std::string_view text) {
    for (auto type : {AppEnvironmentType::development, AppEnvironmentType::validation,
                      AppEnvironmentType::preproduction, AppEnvironmentType::production})
        if (toString(type) == text) return type;
    return std::nullopt;
}

}  // namespace tessel
