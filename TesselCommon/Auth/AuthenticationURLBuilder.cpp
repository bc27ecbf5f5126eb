#include "Auth/AuthenticationURLBuilder.h"

#include <openssl/rand.h>

#include <map>
#include <stdexcept>

#include "Utils/CommonError.h"

namespace tessel {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A query item's name or value: unreserved characters and the query's own sub-delimiters stay
// (so "lumora://oauth-callback" is sent as is); "&", "=", "+", "#", "%" and everything else is
// percent-encoded so no value can end its item or start another.
std::string encodeQueryItemPart(const std::string& text) {
    static constexpr std::string_view kKept = "-._~!$'()*,;:@/?";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alphanumeric || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

}  // namespace

std::string redirectURI(const AppEnvironment& environment) {
    return environment.callbackURLScheme() + "://" + environment.loginCallbackPath();
}

std::string clientCredentials(const AppEnvironment& environment) {
    return environment.consumerKey() + ":" + environment.consumerSecret();
}

std::string AuthenticationURLBuilder::randomAlphanumericString(std::size_t length) {
    // Bytes at or above the largest multiple of 62 are drawn again, so every character is equally
    // likely (a plain modulo would favour the first eight).
    constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
    std::string out;
    out.reserve(length);
    unsigned char buffer[64];
    while (out.size() < length) {
        if (RAND_bytes(buffer, sizeof buffer) != 1)
            throw std::runtime_error("The system's random source is not available");
        for (unsigned char byte : buffer) {
            if (byte >= kLimit) continue;
            out += kAlphabet[byte % kAlphabet.size()];
            if (out.size() == length) break;
        }
    }
    return out;
}

std::string AuthenticationURLBuilder::callbackURLScheme() const {
    return appEnvironment->callbackURLScheme();
}

platform::http::URL AuthenticationURLBuilder::url() {
    auto environment = appEnvironment.get();
    std::string state = randomAlphanumericString(kStateLength);
    const std::map<std::string, std::string> items = {
        {"client_id", environment->consumerKey()},
        {"redirect_uri", redirectURI(*environment)},
        {"response_type", "code"},
        {"scope", "full"},
        {"state", state},
    };
    std::string text = "https://" + environment->urlHost() + environment->baseURLPath() + "/oauth/authorize";
    char separator = '?';
    for (const auto& [name, value] : items) {
        text += separator + encodeQueryItemPart(name) + "=" + encodeQueryItemPart(value);
        separator = '&';
    }
    auto parsed = platform::http::URL::parse(text);
    if (!parsed) throw CommonError(CommonError::noURL);
    stateStore->remember(state);
    return *parsed;
}

}  // namespace tessel
