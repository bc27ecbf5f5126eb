#pragma once
// What the configuration cache needs of the REST client: GET "/config", decoded, with no progress
// callback. The live value is `NetworkManager::getConfig`; tests install doubles.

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

struct RootConfigurationFetchingKey {
    using Value = RootConfigurationFetching;
    static std::shared_ptr<RootConfigurationFetching> liveValue();
};

}  // namespace tessel
