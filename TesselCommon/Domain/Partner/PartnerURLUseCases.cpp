// The three use cases over the partner repository's addresses.

#include "Domain/Partner/GetPartnerSupportURLUseCase.h"
#include "Domain/Partner/GetPartnerURLError.h"
#include "Domain/Partner/GetPartnerUpgradeURLUseCase.h"
#include "Domain/Partner/IsPartnerUpgradeAvailableUseCase.h"

namespace tessel {

namespace {
// The shared lookup behind both address use cases; the caller picks the key and the error case
// that reports its absence.
platform::http::URL page(PartnerRepository& repository, PartnerURLKey key, GetPartnerURLError::Case missing,
                         std::stop_token stop) {
    auto urls = repository.urls(false, stop);
    // Checked before the lookup so that a stopped call is reported as cancelled, not as a missing
    // address, even if the map came back without the key.
    if (stop.stop_requested()) throw platform::foundation::CancellationError();
    auto found = urls.find(key);
    if (found == urls.end()) throw GetPartnerURLError(missing);
    return found->second;
}
}  // namespace

platform::http::URL GetPartnerSupportURLUseCase::operator()(std::stop_token stop) const {
    return page(*partnerRepository, PartnerURLKey::support, GetPartnerURLError::missingSupportURL, stop);
}

platform::http::URL GetPartnerUpgradeURLUseCase::operator()(std::stop_token stop) const {
    return page(*partnerRepository, PartnerURLKey::upgrade, GetPartnerURLError::missingUpgradeURL, stop);
}

// Asks for the key that the upgrade use case looks up, but answers false where that one throws.
// Errors raised by the repository still pass through.
bool IsPartnerUpgradeAvailableUseCase::operator()(std::stop_token stop) const {
    return partnerRepository->urls(false, stop).contains(PartnerURLKey::upgrade);
}

}  // namespace tessel
