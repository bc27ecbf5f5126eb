#include "Domain/RootConfiguration.h"

#include "Domain/UnicodeText.h"

namespace tessel {

std::int64_t RootConfiguration::getSizeLimit(std::string_view fileType) const {
    if (!fileSizeLimits) return 0;
    const std::int64_t fallback = fileSizeLimits->defaultMaxFileSize.value_or(0);
    if (!fileSizeLimits->byType || fileSizeLimits->byType->empty()) return fallback;

    const std::string wanted = unicode::canonicalForm(unicode::lowercased(fileType));
    for (const auto& entry : *fileSizeLimits->byType) {
        if (!entry.extensions) continue;
        for (const auto& extension : *entry.extensions) {
            // The entries are compared as received: one that spells a type in capitals never matches.
            if (extension == wanted || unicode::canonicalForm(extension) == wanted)
                return entry.maxFileSize.value_or(fallback);
        }
    }
    return fallback;
}

}  // namespace tessel
