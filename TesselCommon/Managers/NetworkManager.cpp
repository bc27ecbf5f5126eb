#include "Managers/NetworkManager.h"

#include "DI/ServiceRegistry.h"
#include "Domain/Coding/Base64.h"
#include "Environments/AppEnvironment.h"
#include "Utils/NetworkErrorUtil.h"

namespace tessel {

namespace {
std::string apiBase() {
    return Injected<AppEnvironmentKey>()->apiBaseURL();
}

std::string redirectURI() {
    auto env = Injected<AppEnvironmentKey>();
    return env->callbackURLScheme() + "://" + env->loginCallbackPath();
}
}  // namespace

std::string NetworkManager::clientCredential() {
    auto env = Injected<AppEnvironmentKey>();
    return coding::base64Encode(std::string_view(env->consumerKey() + ":" + env->consumerSecret()));
}

std::string NetworkManager::authorizeOAuth(const std::string& code, const std::string& state,
                                           std::stop_token stop) {
    auto env = Injected<AppEnvironmentKey>();
    Parameters form{{"client_id", env->consumerKey()},
                    {"code", code},
                    {"client_secret", env->consumerSecret()},
                    {"redirect_uri", redirectURI()},
                    {"state", state},
                    {"grant_type", "authorization_code"},
                    {"scope", "full"}};
    return mainSession().performRequest(apiBase() + "/oauth/token", "POST", form,
                                        HeaderKind::formBasicAuthorization(clientCredential()), true, stop);
}

std::string NetworkManager::refreshOAuthToken(const std::string& refreshToken, std::stop_token stop) {
    auto env = Injected<AppEnvironmentKey>();
    Parameters form{{"client_id", env->consumerKey()},
                    {"client_secret", env->consumerSecret()},
                    {"refresh_token", refreshToken},
                    {"scope", "full"},
                    {"grant_type", "refresh_token"}};
    return mainSession().performRequest(apiBase() + "/oauth/token", "POST", form,
                                        HeaderKind::formBasicAuthorization(clientCredential()), true, stop);
}

void NetworkManager::authenticate(std::stop_token stop) {
    mainSession().performRequest(apiBase() + "/authentication/validate", "GET", {},
                                 HeaderKind::plain(HeaderKind::Case::noHeaders), false, stop);
}

void NetworkManager::emptyBin(std::stop_token stop) {
    mainSession().performRequest(apiBase() + "/item/bin", "DELETE", {},
                                 HeaderKind::plain(HeaderKind::Case::jsonContent), false, stop);
}

void NetworkManager::send(platform::http::URLRequest request, std::stop_token stop) {
    suspendAllUploadTasks();
    auto raw = perform(mainSession().session(), std::move(request), stop);
    resumeAllUploadTasks();
    if (raw.error) throwError(handleRequestFailure(raw.error, raw.response, "performRequestNilResponse"));
}

}  // namespace tessel
