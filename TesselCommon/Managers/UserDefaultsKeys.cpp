/*
 * Converts between enumerators and stored names by position in a single table, so the table and
 * the enum must keep the same order.
 */
#include "Managers/UserDefaultsKeys.h"

#include <array>

namespace tessel {

namespace {
// Adding, removing or moving a name needs the same change in the enum, or settings would be read
// and written under another key's name.
constexpr std::array<std::string_view, 15> kNames = {
    "enableAutomaticPurge",
    "automaticPurgeLimit",
    "autoloadNewMedia",
    "autoloadOnWifi",
    "savedFavorites",
    "uploadedFiles",
    "lastPurgePropositionDate",
    "securityCodeStatus",
    "securityCode",
    "securityCodeNeeded",
    "rootId",
    "account",
    "lastChangeId",
    "hasSeenOnboarding",
    "fullSyncDate",
};
}  // namespace

std::string_view toString(UserDefaultsKeys key) {
    return kNames.at(static_cast<size_t>(key));
}

std::optional<UserDefaultsKeys> userDefaultsKeysFromString(std::string_view text) {
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == text) return static_cast<UserDefaultsKeys>(i);
    return std::nullopt;
}

}  // namespace tessel
