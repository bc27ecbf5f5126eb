#include "Utils/RootItemIdSource.h"

#include "DI/ServiceRegistry.h"
#include "Managers/RootConfigurationManager.h"

namespace tessel {

namespace {

// The root configuration cache, which fetches through the REST client when nothing is stored.
class CachedRootItemIdSource final : public RootItemIdSource {
public:
    std::optional<std::int64_t> storedRootItemId() override {
        auto stored = ServiceRegistry::shared().get<RootConfigurationManagerKey>()->getRootConfiguration();
        if (!stored) return std::nullopt;
        return stored->rootItemId;
    }
    std::int64_t fetchAndStoreRootItemId(std::stop_token stop) override {
        return ServiceRegistry::shared().get<RootConfigurationManagerKey>()->getRootTesselId(std::move(stop));
    }
};

}  // namespace

std::shared_ptr<RootItemIdSource> RootItemIdSourceKey::liveValue() {
    return std::make_shared<CachedRootItemIdSource>();
}

}  // namespace tessel
