#pragma once
// The partner's upgrade offer page.

#include <memory>
#include <stop_token>

#include "DI/ServiceRegistry.h"
#include "Data/Repository/PartnerRepository.h"

namespace tessel {

class GetPartnerUpgradeURLUseCase {
public:
    using Value = GetPartnerUpgradeURLUseCase;
    static std::shared_ptr<GetPartnerUpgradeURLUseCase> liveValue() {
        return std::make_shared<GetPartnerUpgradeURLUseCase>();
    }

    virtual ~GetPartnerUpgradeURLUseCase() = default;
    // Throws GetPartnerURLError::missingUpgradeURL when the configuration gives none.
    virtual platform::http::URL operator()(std::stop_token stop = {}) const;

private:
    Injected<PartnerRepository> partnerRepository;
};

}  // namespace tessel
