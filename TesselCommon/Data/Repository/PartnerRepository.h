#pragma once
// The partner's web page addresses (support page, upgrade offer) from the service's partner
// configuration, kept for the life of the process. One instance per process serves every use
// case; it may be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Domain/Partner/Partner.h"
#include "Domain/Partner/PartnerURLKey.h"
#include "Http/URL.h"

namespace tessel {

// The address a partner text names, when it is an absolute http or https URL with a host. The
// addresses are opened in the user's browser, so a text that would open anything else (a file,
// a custom scheme, a relative reference) is no address.
std::optional<platform::http::URL> partnerPageURL(const std::string& text);

class PartnerRepository {
public:
    using Value = PartnerRepository;
    static std::shared_ptr<PartnerRepository> liveValue() { return std::make_shared<PartnerRepository>(); }

    using URLs = std::map<PartnerURLKey, platform::http::URL>;

    PartnerRepository() = default;
    virtual ~PartnerRepository() = default;

    // The cached addresses; fetched first when `forceRefresh` is set or nothing is cached yet.
    // A fetch only adds or replaces keys, never removes one. Fetch and decoding errors are
    // passed on with the cache untouched; a stop requested meanwhile ends in CancellationError.
    URLs urls(bool forceRefresh, std::stop_token stop = {});

protected:
    // GET "/partner/properties", decoded.
    virtual Partner fetchRemoteData(std::stop_token stop);

private:
    std::mutex mutex_;
    URLs partnerURLs_;
};

}  // namespace tessel
