#pragma once
// The adapter and retrier every REST session installs: stamps each request with the device,
// user-agent and bearer headers, and on an expired or invalid token has the token refreshed
// once for every request that met it, then retries them all (or fails them all) together.
// It also maps the service's error headers to CommonError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Auth/AuthService.h"
#include "Http/RequestInterceptor.h"
#include "Utils/CommonError.h"

namespace tessel {

class AuthenticationRequestInterceptor final
    : public platform::http::RequestInterceptor,
      public std::enable_shared_from_this<AuthenticationRequestInterceptor> {
public:
    using ErrorPtr = std::shared_ptr<const platform::foundation::Error>;

    AuthenticationRequestInterceptor() = default;

    // The delegate that refreshes the token. Until one is set, the process's authentication
    // service (from the registry) is asked when a refresh is first needed, so every process
    // refreshes an expired token whatever it has read before.
    void setDelegate(std::weak_ptr<AuthenticationRequestInterceptorDelegate> delegate);

    void adapt(platform::http::URLRequest& request, platform::http::Session& session) override;
    void retry(platform::http::Request& request, platform::http::Session& session,
               const platform::foundation::Error& error,
               std::function<void(platform::http::RetryResult)> completion) override;

    // The CommonError named by "x-error-code" or by an invalid-token "www-authenticate", else
    // `error` (or `fallback`) unchanged.
    static ErrorPtr commonError(const platform::http::HTTPHeaders& response, ErrorPtr error);
    static CommonError::Case commonError(const platform::http::HTTPHeaders& response,
                                         CommonError::Case fallback);

    bool shouldRefresh(const platform::http::Request& request) const;

    // The three headers, as adapt() sets them (exposed for tests).
    std::string deviceIdHeader();
    static std::string userAgent();

private:
    std::optional<std::string> computeDeviceId();
    std::string computerName();
    static std::string tokenURL(const std::string& apiBase);
    bool isAPIOrigin(const std::string& url, const std::string& apiBase);

    // The refresh bookkeeping, shared with a running refresh's callback: the requests it parked
    // are answered even when the interceptor is gone by the time the refresh ends.
    struct RefreshState {
        std::mutex lock;
        bool isRefreshing = false;
        std::vector<std::function<void(platform::http::RetryResult)>> requestsToRetry;
        // Requests already retried after a refresh: a second refreshable 401 for one of them fails.
        std::map<const platform::http::Request*, std::weak_ptr<platform::http::Request>> refreshed;
        // Counts the refreshes that stored a token: a request that failed while one ended needs
        // only sending again.
        std::uint64_t generation = 0;
    };

    std::shared_ptr<AuthenticationRequestInterceptorDelegate> currentDelegate();

    std::mutex delegateLock_;
    std::weak_ptr<AuthenticationRequestInterceptorDelegate> delegate_;
    bool delegateSet_ = false;
    std::shared_ptr<RefreshState> refresh_ = std::make_shared<RefreshState>();

    // Guards the host facts and the API origin below.
    std::mutex deviceIdLock_;
    std::optional<std::string> deviceId_;
    std::optional<std::string> computerName_;  // as the header carries it
    std::chrono::steady_clock::time_point computerNameReadAt_;
    std::string apiBase_;
    std::optional<std::string> apiOrigin_;  // of apiBase_; empty unless it parses as an https URL
    std::string apiPrefix_;                 // apiBase_'s scheme and authority as written
};

struct AuthenticationRequestInterceptorKey {
    using Value = AuthenticationRequestInterceptor;
    static std::shared_ptr<AuthenticationRequestInterceptor> liveValue() {
        return std::make_shared<AuthenticationRequestInterceptor>();
    }
};

}  // namespace tessel
