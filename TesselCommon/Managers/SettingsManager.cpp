/*
 * Works out the feed position from two sources, the stored id and the configuration's, and keeps
 * the larger. `getLastChangeId` compares them first without writing; `raiseLastChangeId` then
 * compares again inside the suite's update, because the stored id may have moved in between.
 */
#include "Managers/SettingsManager.h"

#include <string>

#include "Logger/TesselLogger.h"

namespace tessel {

using platform::defaults::Value;

std::shared_ptr<SettingsManager> SettingsManager::shared() {
    static auto* instance = new std::shared_ptr<SettingsManager>(std::make_shared<SettingsManager>());
    return *instance;
}

std::int64_t SettingsManager::getLastChangeId(std::stop_token stop) {
    const std::int64_t stored = userDefaultsManager->intValue(UserDefaultsKeys::lastChangeId).value_or(0);
    auto configuration = rootConfigurationManager->getRootConfiguration();
    if (!configuration) {
        try {
            configuration = networkManager->getConfig(stop);
            // Saved so that later readers find a copy without another request. When the fetch
            // fails, the stored id is the answer.
            rootConfigurationManager->save(*configuration);
        } catch (const std::exception&) {
            return stored;
        }
    }
    // With 40 stored and 55 configured, 55 goes on to be raised; with 55 or 60 stored, the stored
    // id is returned and nothing is written.
    if (!configuration->lastModificationId || stored >= *configuration->lastModificationId) return stored;

    return raiseLastChangeId(*configuration->lastModificationId);
}

std::int64_t SettingsManager::raiseLastChangeId(std::int64_t id) {
    // The raise is one step of the suite: an id another process stored meanwhile is compared,
    // not overwritten, so the stored id only ever grows here.
    std::int64_t result = id;
    try {
        auto& suite = userDefaultsManager->userDefaults();
        suite.update(std::string(toString(UserDefaultsKeys::lastChangeId)), [&](std::optional<Value>& value) {
            // A missing or non-integer value counts as lower and is replaced. If another process
            // has stored 60 while 55 is being raised, 60 stays and is returned.
            if (value && value->integer() && *value->integer() >= id) {
                result = *value->integer();
                return;
            }
            value.emplace(id);
        });
        suite.synchronize();
    } catch (const std::exception& error) {
        TesselLogger("SettingsManager")
            .error("Cannot store the last change id: " + std::string(error.what()));
    }
    return result;
}

void SettingsManager::setLastChangeId(std::int64_t id) {
    userDefaultsManager->setLastChangeId(id);
}

}  // namespace tessel
