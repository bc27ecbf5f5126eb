#include "Utils/AuthenticationRequestInterceptor.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Http/HostInfo.h"
#include "Http/Request.h"
#include "Http/URL.h"

namespace tessel {

using platform::http::HostInfo;
using platform::http::HTTPHeaders;
using platform::http::RetryResult;

namespace {
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", digest[i]);
        out += byte;
    }
    return out;
}

// A header value must stay on its line: control characters of a host name are dropped.
std::string withoutControls(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    return out;
}
}  // namespace

void AuthenticationRequestInterceptor::setDelegate(
    std::weak_ptr<AuthenticationRequestInterceptorDelegate> delegate) {
    std::lock_guard guard(delegateLock_);
    delegate_ = std::move(delegate);
    delegateSet_ = true;
}

std::shared_ptr<AuthenticationRequestInterceptorDelegate>
AuthenticationRequestInterceptor::currentDelegate() {
    {
        std::lock_guard guard(delegateLock_);
        if (delegateSet_) return delegate_.lock();
    }
    // Building the service registers it here (setDelegate), outside this lock.
    return ServiceRegistry::shared().get<AuthServiceKey>();
}

std::optional<std::string> AuthenticationRequestInterceptor::computeDeviceId() {
    {
        std::lock_guard guard(deviceIdLock_);
        if (deviceId_) return deviceId_;
    }
    auto machine = HostInfo::applicationSpecificMachineId();
    if (!machine) return std::nullopt;  // tried again on the next request
    std::string id = md5Hex(*machine);
    std::lock_guard guard(deviceIdLock_);
    deviceId_ = id;
    return id;
}

std::string AuthenticationRequestInterceptor::computerName() {
    // Read again at most once a minute: every request carries the name, and reading the machine
    // information file (and the host name) for each one cost more than the request's own work.
    // A renamed computer shows under its new name within the minute.
    constexpr auto kNameLifetime = std::chrono::seconds(60);
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard guard(deviceIdLock_);
        if (computerName_ && now - computerNameReadAt_ < kNameLifetime) return *computerName_;
    }
    auto name = HostInfo::computerName();
    std::string header = name ? withoutControls(*name) : std::string("unknow");
    std::lock_guard guard(deviceIdLock_);
    computerName_ = header;
    computerNameReadAt_ = now;
    return header;
}

std::string AuthenticationRequestInterceptor::deviceIdHeader() {
    return computeDeviceId().value_or("Unknow") + ";" + computerName();
}

std::string AuthenticationRequestInterceptor::userAgent() {
    // The kernel's version cannot change while the process runs. Never destroyed: session
    // threads still send requests while the process exits.
    static const auto* agent = [] {
        auto [major, minor] = HostInfo::osVersion();
        return new std::string("Nemblor/" + HostInfo::applicationVersion() + " (Linux;" +
                               std::to_string(major) + "." + std::to_string(minor) + ";computer)");
    }();
    return *agent;
}

std::string AuthenticationRequestInterceptor::tokenURL(const std::string& apiBase) {
    return apiBase + "/oauth/token";
}

bool AuthenticationRequestInterceptor::isAPIOrigin(const std::string& url, const std::string& apiBase) {
    std::string apiOrigin, apiPrefix;
    {
        // The API's origin is worked out once per base URL, not once per request.
        std::lock_guard guard(deviceIdLock_);
        if (apiBase_ != apiBase || !apiOrigin_) {
            auto api = platform::http::URL::parse(apiBase);
            apiBase_ = apiBase;
            apiOrigin_ = api && api->scheme() == "https" ? api->origin() : std::string();
            // "https://host[:port]" exactly as the base URL writes it (none with user
            // information): a URL that starts with it, followed by the end of its authority,
            // has the API's origin whatever parser reads it.
            apiPrefix_.clear();
            if (!apiOrigin_->empty()) {
                auto end = apiBase.find_first_of("/?#", apiBase.find("://") + 3);
                std::string prefix = apiBase.substr(0, end);
                if (prefix.find('@') == std::string::npos) apiPrefix_ = prefix;
            }
        }
        apiOrigin = *apiOrigin_;
        apiPrefix = apiPrefix_;
    }
    if (apiOrigin.empty()) return false;
    // Most requests go to the API and are recognised without parsing them.
    if (!apiPrefix.empty() && url.starts_with(apiPrefix) &&
        (url.size() == apiPrefix.size() ||
         std::string_view("/?#").find(url[apiPrefix.size()]) != std::string_view::npos))
        return true;
    auto target = platform::http::URL::parse(url);
    return target && target->scheme() == "https" && target->origin() == apiOrigin;
}

void AuthenticationRequestInterceptor::adapt(platform::http::URLRequest& request, platform::http::Session&) {
    request.headers.set("X-DeviceId", deviceIdHeader());
    request.headers.set("User-Agent", userAgent());
    std::string apiBase = Injected<AppEnvironmentKey>()->apiBaseURL();
    // The token exchange carries its own Basic credential.
    if (request.url == tokenURL(apiBase)) return;
    // The bearer token goes to the service's own API origin over TLS, nowhere else.
    if (!isAPIOrigin(request.url, apiBase)) return;
    if (auto token = Injected<TokenManagerKey>()->loadToken())
        request.headers.set("Authorization", "Bearer " + token->accessToken);
}

AuthenticationRequestInterceptor::ErrorPtr AuthenticationRequestInterceptor::commonError(
    const HTTPHeaders& response, ErrorPtr error) {
    auto code = response.value("x-error-code");
    static const std::pair<const char*, CommonError::Case> table[] = {
        {"00217", CommonError::banishedDevice},          {"00706", CommonError::maxDevices},
        {"00220", CommonError::waitingValidationDevice}, {"00402", CommonError::existingFolderName},
        {"00428", CommonError::notValideFolderName},
    };
    if (code)
        for (const auto& [text, errorCase] : table)
            if (*code == text) return CommonError(errorCase).clone();
    auto authenticate = response.value("www-authenticate");
    if (authenticate && authenticate->find("error=\"invalid_token\"") != std::string::npos)
        return CommonError(CommonError::invalidToken).clone();
    return error;
}

CommonError::Case AuthenticationRequestInterceptor::commonError(const HTTPHeaders& response,
                                                                CommonError::Case fallback) {
    auto mapped = commonError(response, ErrorPtr());
    if (!mapped) return fallback;
    return CommonError::caseOf(*mapped).value_or(fallback);
}

bool AuthenticationRequestInterceptor::shouldRefresh(const platform::http::Request& request) const {
    const auto& response = request.response();
    if (!response || response->statusCode != 401) return false;
    // A refused refresh is final: refreshing it again would park it behind itself forever.
    if (request.request().url == tokenURL(Injected<AppEnvironmentKey>()->apiBaseURL())) return false;
    auto mapped = commonError(response->headers, CommonError::expiredToken);
    return mapped == CommonError::expiredToken || mapped == CommonError::invalidToken;
}

void AuthenticationRequestInterceptor::retry(platform::http::Request& request, platform::http::Session&,
                                             const platform::foundation::Error&,
                                             std::function<void(RetryResult)> completion) {
    if (!shouldRefresh(request)) return completion(RetryResult::doNotRetry());
    auto delegate = currentDelegate();
    if (!delegate) return completion(RetryResult::doNotRetry());
    auto state = refresh_;
    std::uint64_t generation;
    {
        std::lock_guard guard(state->lock);
        std::erase_if(state->refreshed, [](const auto& entry) { return entry.second.expired(); });
        if (state->refreshed.count(&request)) return completion(RetryResult::doNotRetry());
        generation = state->generation;
    }
    // A request refused for a token that has been replaced since it was sent (its answer came
    // after a refresh had finished, here or in another process) only needs sending again:
    // refreshing once more would spend the new refresh token for nothing. The keychain is read
    // outside the lock, which a slow keyring would otherwise hold for every other request; a
    // refresh ending meanwhile shows in the generation.
    auto sentWith = request.request().headers.value("Authorization");
    std::optional<std::string> current;
    if (sentWith)
        if (auto token = Injected<TokenManagerKey>()->loadToken()) current = "Bearer " + token->accessToken;
    enum class Decision { resend, park, refresh } decision;
    {
        std::lock_guard guard(state->lock);
        state->refreshed.emplace(&request, request.weak_from_this());
        if (!state->isRefreshing &&
            (state->generation != generation || (current && sentWith && *sentWith != *current))) {
            decision = Decision::resend;
        } else {
            state->requestsToRetry.push_back(std::move(completion));
            decision = state->isRefreshing ? Decision::park : Decision::refresh;
            state->isRefreshing = true;
        }
    }
    if (decision == Decision::resend) return completion(RetryResult::retryNow());
    if (decision == Decision::park) return;
    std::weak_ptr<AuthenticationRequestInterceptor> weakSelf = weak_from_this();
    // The refresh runs off the thread that reported the failure: it sends a request itself.
    std::thread([delegate, weakSelf, state] {
        delegate->refreshAuthToken(
            [weakSelf, state](std::shared_ptr<const platform::foundation::Error> error) {
                // With the interceptor gone nothing will send them again: the parked requests fail
                // with their own errors rather than wait for ever.
                bool retry = !error && !weakSelf.expired();
                std::vector<std::function<void(RetryResult)>> parked;
                {
                    std::lock_guard guard(state->lock);
                    state->isRefreshing = false;
                    if (!error) ++state->generation;
                    parked.swap(state->requestsToRetry);
                }
                for (auto& answer : parked)
                    answer(retry ? RetryResult::retryNow() : RetryResult::doNotRetry());
            });
    }).detach();
}

}  // namespace tessel
