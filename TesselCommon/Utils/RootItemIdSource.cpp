#include "Utils/RootItemIdSource.h"

#include "Http/HttpError.h"

namespace tessel {

namespace {
class UnwiredRootItemIdSource final : public RootItemIdSource {
public:
    std::optional<std::int64_t> storedRootItemId() override { return std::nullopt; }
    std::int64_t fetchAndStoreRootItemId(std::stop_token) override {
        throw platform::http::HttpError::other(
            "The root configuration cannot be fetched: no REST client is wired to the identifier "
            "translation");
    }
};
}  // namespace

std::shared_ptr<RootItemIdSource> RootItemIdSourceKey::liveValue() {
    return std::make_shared<UnwiredRootItemIdSource>();
}

}  // namespace tessel
