#include "Data/Repository/PartnerRepository.h"

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "Managers/HTTPSession.h"

namespace tessel {

std::optional<platform::http::URL> partnerPageURL(const std::string& text) {
    auto url = platform::http::URL::parse(text);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty())
        return std::nullopt;
    return url;
}

PartnerRepository::URLs PartnerRepository::urls(bool forceRefresh, std::stop_token stop) {
    if (!forceRefresh) {
        std::lock_guard lock(mutex_);
        if (!partnerURLs_.empty()) return partnerURLs_;
    }
    // No lock while the request runs: two callers that find the cache empty both fetch, and each
    // adds what it found.
    // A stop aborts the request itself, whose transport error would not read as a cancellation:
    // whatever the fetch ended with, a stopped caller gets the cancellation error.
    std::optional<Partner> partner;
    try {
        partner = fetchRemoteData(stop);
    } catch (...) {
        if (stop.stop_requested()) throw platform::foundation::CancellationError();
        throw;
    }
    if (stop.stop_requested()) throw platform::foundation::CancellationError();

    std::optional<Urls> pages;
    if (partner->config) pages = partner->config->urls;
    std::lock_guard lock(mutex_);
    if (pages) {
        for (auto [key, page] : {std::pair{PartnerURLKey::support, &pages->support},
                                 std::pair{PartnerURLKey::upgrade, &pages->upgrade}}) {
            if (!*page) continue;
            const auto& text = preferredText(**page);
            if (!text) continue;
            if (auto url = partnerPageURL(*text)) partnerURLs_.insert_or_assign(key, *url);
        }
    }
    return partnerURLs_;
}

Partner PartnerRepository::fetchRemoteData(std::stop_token stop) {
    auto url = Injected<AppEnvironmentKey>()->apiBaseURL() + "/partner/properties";
    auto body = performJsonRequest(url, "GET", {}, {}, stop);
    return Partner::decode(body.value_or(""));
}

}  // namespace tessel
