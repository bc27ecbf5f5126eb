#include "Domain/AccountModificationChange.h"

#include "Domain/ItemIdentifiers.h"

namespace tessel {

platform::fileprovider::ItemIdentifier AccountModificationChange::extensionId() const {
    return fileProviderIdentifier(itemId);
}

std::string AccountModificationChange::tesselId() const {
    return std::to_string(itemId);
}

bool AccountModificationChange::isRoot() const {
    return isStoredRootItemId(itemId);
}

std::string AccountModificationChange::description() const {
    const auto quoted = [](const std::string& value) { return "\"" + value + "\""; };
    std::string text = "AccountModificationChange(\n";
    text += "    changeId: " + quoted(std::to_string(changeId)) + ",\n";
    text += "    itemId: " + quoted(std::to_string(itemId)) + ",\n";
    text += "    recurse: " + quoted(recurse ? "true" : "false") + ",\n";
    text += "    extensionId: " + quoted(extensionId()) + ",\n";
    text += "    tesselId: " + tesselId() + ",\n";
    text += std::string("    isRoot: ") + (isRoot() ? "true" : "false") + "\n";
    text += ")";
    return text;
}

}  // namespace tessel
