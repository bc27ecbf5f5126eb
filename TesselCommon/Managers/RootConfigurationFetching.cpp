#include "Managers/RootConfigurationFetching.h"

#include "Foundation/Error.h"

namespace tessel {

namespace {

class NoRestClient final : public RootConfigurationFetching {
public:
    RootConfiguration getConfig(std::stop_token) override {
        // NSURLErrorUnknown: nothing was sent.
        throw platform::foundation::Error(platform::foundation::kURLErrorDomain, -1,
                                          "No REST client is registered to fetch the configuration");
    }
};

}  // namespace

std::shared_ptr<RootConfigurationFetching> RootConfigurationFetchingKey::liveValue() {
    return std::make_shared<NoRestClient>();
}

}  // namespace tessel
