#include "Auth/TokenManager.h"

#include <mutex>

namespace tessel {

namespace {
class MemoryTokenManager final : public TokenManager {
public:
    std::optional<OAuthToken> loadToken() override {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void saveToken(const OAuthToken& token) override {
        std::lock_guard lock(mutex_);
        token_ = token;
    }
    void removeToken() override {
        std::lock_guard lock(mutex_);
        token_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<OAuthToken> token_;
};
}  // namespace

std::shared_ptr<TokenManager> TokenManagerKey::liveValue() { return std::make_shared<MemoryTokenManager>(); }

}  // namespace tessel
