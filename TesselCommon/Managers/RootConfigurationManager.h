#pragma once
// The user's root configuration, kept as one JSON copy in the shared defaults suite so every
// executable reads the same one synchronously. It is fetched from the service only when an
// asynchronous reader finds no readable copy; callers wanting a fresh one `clean()` first.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "DI/ServiceRegistry.h"
#include "Defaults/Value.h"
#include "Domain/RootConfiguration.h"
#include "Logger/TesselLogger.h"
#include "Managers/RootConfigurationFetching.h"
#include "Managers/UserDefaultsManager.h"

namespace tessel {

class RootConfigurationManager {
public:
    static std::shared_ptr<RootConfigurationManager> shared();

    RootConfigurationManager() = default;
    virtual ~RootConfigurationManager() = default;

    // Stores the copy; an encoding failure stores nothing.
    virtual void save(const RootConfiguration& configuration);
    // The stored copy, read afresh at every call (the bytes last decoded are not decoded again);
    // none when absent or unreadable. No network.
    virtual std::optional<RootConfiguration> getRootConfiguration();
    virtual void clean();
    // The stored copy, or one fetched, stored and returned; a failed fetch stores nothing.
    virtual RootConfiguration rootConfiguration(std::stop_token stop = {});
    virtual std::int64_t getRootTesselId(std::stop_token stop = {});

    // The defaults key of the copy: the type's name.
    const std::string key = "RootConfigurationManager";

private:
    // The copy's bytes last decoded and what they gave: the extension reads the root id for every
    // transfer record, and parsing the same JSON each time was most of that read.
    std::mutex decodedMutex_;
    platform::defaults::Data decodedFrom_;
    std::optional<RootConfiguration> decoded_;

    Injected<UserDefaultsManagerKey> userDefaultsManager;
    Injected<RootConfigurationFetchingKey> networkManager;
};

struct RootConfigurationManagerKey {
    using Value = RootConfigurationManager;
    static std::shared_ptr<RootConfigurationManager> liveValue() {
        return RootConfigurationManager::shared();
    }
};

}  // namespace tessel
