#include "Http/URL.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::http {

namespace {
void lowerInPlace(std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
}

// A part of the parsed URL, or none; `into` is reused.
bool part(CURLU* url, CURLUPart which, std::string& into, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return false;
    into.assign(value);
    curl_free(value);
    return true;
}

// Every request's URL is parsed before it is sent: one parser per thread, not one per URL.
CURLU* threadParser() {
    struct Parser {
        CURLU* handle = curl_url();
        ~Parser() { curl_url_cleanup(handle); }
    };
    thread_local Parser parser;
    return parser.handle;
}
}  // namespace

std::optional<URL> URL::parse(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    CURLU* handle = threadParser();
    if (!handle) return std::nullopt;
    // Cleared first: a text parsed over a previous URL would be resolved against it.
    curl_url_set(handle, CURLUPART_URL, nullptr, 0);
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    URL url;
    std::string port;
    if (!part(handle, CURLUPART_SCHEME, url.scheme_) || !part(handle, CURLUPART_HOST, url.host_) ||
        url.host_.empty())
        return std::nullopt;
    lowerInPlace(url.scheme_);
    // The scheme must be written out: curl would otherwise guess one.
    const std::size_t prefix = url.scheme_.size() + 3;
    if (text.size() < prefix || text.compare(url.scheme_.size(), 3, "://") != 0) return std::nullopt;
    for (std::size_t i = 0; i < url.scheme_.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != url.scheme_[i]) return std::nullopt;
    url.port_ = part(handle, CURLUPART_PORT, port, CURLU_DEFAULT_PORT) ? std::atoi(port.c_str()) : 0;
    url.text_ = text;
    lowerInPlace(url.host_);
    return url;
}

std::string URL::origin() const {
    return scheme_ + "://" + host_ + ":" + std::to_string(port_);
}

}  // namespace platform::http
