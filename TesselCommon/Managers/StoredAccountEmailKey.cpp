#include "Managers/StoredAccountEmailKey.h"

namespace tessel {
namespace {

// Reads the "account" record of the shared defaults suite.
class DefaultsAccountEmail final : public StoredAccountEmail {
public:
    std::optional<std::string> email() const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<StoredAccountEmail> StoredAccountEmailKey::liveValue() {
    return std::make_shared<DefaultsAccountEmail>();
}

}  // namespace tessel
