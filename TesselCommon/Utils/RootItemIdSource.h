#pragma once
// What the translation of File Provider identifiers needs of the cached root configuration and of
// the REST client: the stored configuration's root item id, and a fetch of the configuration
// ("/config") that stores it in the cache and answers its root item id.
// The live value is the root configuration cache (RootConfigurationManager), which fetches with
// the REST client when it holds no copy.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessel {

class RootItemIdSource {
public:
    virtual ~RootItemIdSource() = default;

    // The root item id of the stored root configuration; absent when none is stored. Never
    // contacts the service.
    virtual std::optional<std::int64_t> storedRootItemId() = 0;
    // Fetches the root configuration, stores it, and returns its root item id. Throws the REST
    // client's or the decoder's error.
    virtual std::int64_t fetchAndStoreRootItemId(std::stop_token stop) = 0;
};

struct RootItemIdSourceKey {
    using Value = RootItemIdSource;
    static std::shared_ptr<RootItemIdSource> liveValue();
};

}  // namespace tessel
