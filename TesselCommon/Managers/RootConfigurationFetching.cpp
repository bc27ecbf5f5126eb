/*
 * Adapts the static `NetworkManager::getConfig` to the injectable interface, passing an empty
 * first argument and the caller's stop token; each `liveValue()` call builds a new, stateless
 * adapter.
 */
#include "Managers/RootConfigurationFetching.h"

#include "Managers/NetworkManager.h"

namespace tessel {

namespace {

class NetworkManagerConfigFetching final : public RootConfigurationFetching {
public:
    RootConfiguration getConfig(std::stop_token stop) override { return NetworkManager::getConfig({}, stop); }
};

}  // namespace

std::shared_ptr<RootConfigurationFetching> RootConfigurationFetchingKey::liveValue() {
    return std::make_shared<NetworkManagerConfigFetching>();
}

}  // namespace tessel
