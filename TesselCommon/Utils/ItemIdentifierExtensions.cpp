#include "Utils/ItemIdentifierExtensions.h"

#include <cstdio>
#include <limits>

#include "DI/ServiceRegistry.h"
#include "Utils/CommonError.h"
#include "Utils/RootItemIdSource.h"

namespace tessel {

namespace fp = platform::fileprovider;

bool isCanonicalDecimalId(const std::string& text) {
    if (text.empty() || text.size() > 19) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    if (text.size() == 19) return text <= std::to_string(std::numeric_limits<std::int64_t>::max());
    return true;
}

std::string tesselId(const fp::ItemIdentifier& identifier, std::stop_token stop) {
    // The working set is a view of changed items, not a folder: a delete, move, creation or
    // listing aimed at it must never land on the user's root folder.
    if (identifier == fp::kTrashContainerItemIdentifier ||
        identifier == fp::kWorkingSetContainerItemIdentifier)
        throw CommonError(CommonError::noItem);
    if (identifier == fp::kRootContainerItemIdentifier) {
        auto source = ServiceRegistry::shared().get<RootItemIdSourceKey>();
        if (auto stored = source->storedRootItemId()) return std::to_string(*stored);
        return std::to_string(source->fetchAndStoreRootItemId(std::move(stop)));
    }
    // Not an id the extension gave: a temporary identifier of the host's. It names no service
    // item, so it is no URL (4101 to the host) rather than a missing item (-1005), which the host
    // would take for a deletion on the service.
    if (!isCanonicalDecimalId(identifier)) throw CommonError(CommonError::noURL);
    return identifier;
}

std::string logTesselId(const fp::ItemIdentifier& identifier) {
    if (identifier == fp::kTrashContainerItemIdentifier) return "<trash>";
    bool workingSet = identifier == fp::kWorkingSetContainerItemIdentifier;
    if (workingSet || identifier == fp::kRootContainerItemIdentifier) {
        auto stored = ServiceRegistry::shared().get<RootItemIdSourceKey>()->storedRootItemId();
        std::string prefix = workingSet ? "<ws" : "<root";
        return stored ? prefix + ":" + std::to_string(*stored) + ">" : prefix + ">";
    }
    // Identifiers come from the host; keep a stray one from breaking the log line.
    std::string text;
    for (unsigned char c : identifier) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        } else {
            text.push_back(static_cast<char>(c));
        }
    }
    return text;
}

}  // namespace tessel
