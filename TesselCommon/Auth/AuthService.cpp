#include "Auth/AuthService.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Domain/Item/NotificationNames.h"
#include "Logger/TesselLogger.h"
#include "Managers/NetworkManager.h"
#include "Utils/AuthenticationRequestInterceptor.h"

namespace tessel {

namespace {

inline constexpr const char* kAuthServiceErrorDomain = "tessel.AuthServiceError";
constexpr std::int64_t kMissingOAuthRefreshToken = 2;

// The token part of the service: refresh and sign-out on an invalid user. Sign-in joins it with
// the sign-in views.
class DefaultAuthService final : public AuthService {
public:
    void refreshAuthToken(
        std::function<void(std::shared_ptr<const platform::foundation::Error>)> completion) override {
        std::thread([completion = std::move(completion)] {
            auto tokens = Injected<TokenManagerKey>();
            auto token = tokens->loadToken();
            if (!token) {
                return completion(std::make_shared<platform::foundation::Error>(
                    kAuthServiceErrorDomain, kMissingOAuthRefreshToken, "missingOAuthRefreshToken"));
            }
            try {
                auto dto = NetworkManager::refreshOAuthToken(token->refreshToken);
                OAuthToken fresh{dto.accessToken, dto.refreshToken,
                                 platform::foundation::now() +
                                     platform::foundation::Seconds(static_cast<double>(dto.expiresIn))};
                tokens->saveToken(fresh);
                completion(nullptr);
            } catch (...) {
                completion(platform::foundation::Error::from(std::current_exception()));
            }
        }).detach();
    }

    void onInvalidUserError() override {
        bool signedIn;
        {
            // Several requests can meet the refusal at once; the user is signed out once.
            std::lock_guard lock(mutex_);
            auto tokens = Injected<TokenManagerKey>();
            signedIn = tokens->loadToken().has_value();
            tokens->removeToken();
        }
        if (!signedIn) return;
        try {
            Injected<DistributedNotificationCenterKey>()->post(notification::authStatusDidChange());
        } catch (const std::exception& e) {
            TesselLogger("AuthService").error(std::string("cannot post the sign-out: ") + e.what());
        }
    }

private:
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<AuthService> AuthServiceKey::liveValue() {
    auto service = std::make_shared<DefaultAuthService>();
    ServiceRegistry::shared().get<AuthenticationRequestInterceptorKey>()->setDelegate(service);
    return service;
}

}  // namespace tessel
