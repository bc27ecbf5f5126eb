/*
 * Looks an identifier up by name in the settings section at each call; a missing or non-string
 * entry gives an empty text.
 */
#include "Managers/RemoteLoggerProjectKeys.h"

#include "Environments/EditionSettings.h"

namespace tessel {

std::string RemoteLoggerProjectKeysImpl::key(const char* name) {
    auto section = EditionSettings::shared().section("crashReporting");
    auto found = section.find(name);
    return found != section.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace tessel
