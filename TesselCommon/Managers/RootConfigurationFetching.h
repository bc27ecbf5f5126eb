#pragma once
// What the configuration cache needs of the REST client: GET "/config", decoded, with no progress
// callback. The REST client's `NetworkManager::getConfig` answers it once that client is
// registered here; tests install doubles.

#include <memory>
#include <stop_token>

#include "Domain/RootConfiguration.h"

namespace tessel {

class RootConfigurationFetching {
public:
    virtual ~RootConfigurationFetching() = default;
    // The user's configuration, or the HTTP layer's error.
    virtual RootConfiguration getConfig(std::stop_token stop = {}) = 0;
};

// Until the REST client registers its own value, the live one fails as a request that could not
// be sent, so callers take their documented failure road.
struct RootConfigurationFetchingKey {
    using Value = RootConfigurationFetching;
    static std::shared_ptr<RootConfigurationFetching> liveValue();
};

}  // namespace tessel
