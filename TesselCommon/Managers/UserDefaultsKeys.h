#pragma once
// The named keys of the shared defaults suite; each is stored under its own name.

#include <optional>
#include <string_view>

namespace tessel {

enum class UserDefaultsKeys {
    enableAutomaticPurge,
    automaticPurgeLimit,
    autoloadNewMedia,
    autoloadOnWifi,
    savedFavorites,
    uploadedFiles,
    lastPurgePropositionDate,
    securityCodeStatus,
    securityCode,
    securityCodeNeeded,
    rootId,
    account,
    lastChangeId,
    hasSeenOnboarding,
    fullSyncDate,
};

std::string_view toString(UserDefaultsKeys key);
// The key whose name is exactly the text ("LastChangeId" is none).
std::optional<UserDefaultsKeys> userDefaultsKeysFromString(std::string_view text);

}  // namespace tessel
