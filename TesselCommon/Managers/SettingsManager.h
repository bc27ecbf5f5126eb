#pragma once
// The position in the service's change feed from which changes are read: the stored last change
// id, raised to the configuration's `lastModificationId` when that is larger. It is never lowered
// here; a lower id reaches the suite only through `setLastChangeId`.

#include <cstdint>
#include <memory>
#include <stop_token>

#include "DI/ServiceRegistry.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"

namespace tessel {

class SettingsManager {
public:
    static std::shared_ptr<SettingsManager> shared();

    virtual ~SettingsManager() = default;

    // Never fails: with no configuration to be had, the stored id (0 when none).
    virtual std::int64_t getLastChangeId(std::stop_token stop = {});
    virtual void setLastChangeId(std::int64_t id);
    // Stores `id` only when it is greater than the stored id, in one step of the suite, so two
    // processes raising it at once never lower it. Returns the id stored afterwards.
    virtual std::int64_t raiseLastChangeId(std::int64_t id);

private:
    Injected<UserDefaultsManagerKey> userDefaultsManager;
    Injected<RootConfigurationManagerKey> rootConfigurationManager;
    Injected<RootConfigurationFetchingKey> networkManager;
};

struct SettingsManagerKey {
    using Value = SettingsManager;
    static std::shared_ptr<SettingsManager> liveValue() { return SettingsManager::shared(); }
};

}  // namespace tessel
