#pragma once
// The editions of the client: the main edition and four partner brands.

#include <string_view>

namespace tessel {

enum class AppTarget { lumora, quellinCloud, brimselCloud, orvoCloud, quibaLumora };

inline std::string_view toString(AppTarget target) {
    switch (target) {
        case AppTarget::lumora:
            return "lumora";
        case AppTarget::quellinCloud:
            return "quellinCloud";
        case AppTarget::brimselCloud:
            return "brimselCloud";
        case AppTarget::orvoCloud:
            return "orvoCloud";
        case AppTarget::quibaLumora:
            return "quibaLumora";
    }
    return "unknown";
}

}  // namespace tessel
