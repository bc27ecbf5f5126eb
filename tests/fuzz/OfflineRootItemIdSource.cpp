// The fuzz targets link only the payload records, not the REST client or the settings store that
// the root item id's live source reads: here the source knows no root and cannot fetch one.

#include <stdexcept>

#include "Utils/RootItemIdSource.h"

namespace tessel {

namespace {
class OfflineRootItemIdSource final : public RootItemIdSource {
public:
    std::optional<std::int64_t> storedRootItemId() override { return std::nullopt; }
    std::int64_t fetchAndStoreRootItemId(std::stop_token) override {
        throw std::runtime_error("The fuzz targets have no service to fetch the root item id from");
    }
};
}  // namespace

std::shared_ptr<RootItemIdSource> RootItemIdSourceKey::liveValue() {
    return std::make_shared<OfflineRootItemIdSource>();
}

}  // namespace tessel
