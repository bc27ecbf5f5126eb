#include "Managers/StoredAccountEmailKey.h"

#include <tuple>

#include "Domain/Coding/JsonCodec.h"
#include "Environments/AppEnvironment.h"
#include "Managers/UserDefaultsManager.h"

namespace tessel {
namespace {

// The part of the stored account record that failure reports need.
struct StoredAccountAddress {
    std::optional<std::string> email;

    static constexpr auto codingFields() {
        return std::tuple{coding::optional("email", &StoredAccountAddress::email)};
    }
};

// Reads the "account" record (JSON data) of the shared defaults suite at each call; a value that
// is not data, or data that does not decode, reads as no account.
class DefaultsAccountEmail final : public StoredAccountEmail {
public:
    std::optional<std::string> email() const override {
        // Before its edition is installed a process has no shared suite, hence no stored account
        // (opening the suite of an empty App Group would stop the process).
        if (ServiceRegistry::shared().get<AppEnvironmentKey>()->userDefaultsAppGroupIdentifier().empty())
            return std::nullopt;
        try {
            auto stored =
                ServiceRegistry::shared().get<UserDefaultsManagerKey>()->userDefaults().object("account");
            if (!stored || !stored->data()) return std::nullopt;
            return coding::decodeData<StoredAccountAddress>(std::span<const std::byte>(*stored->data()))
                .email;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

}  // namespace

std::shared_ptr<StoredAccountEmail> StoredAccountEmailKey::liveValue() {
    return std::make_shared<DefaultsAccountEmail>();
}

}  // namespace tessel
