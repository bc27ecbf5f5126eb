#pragma once
// The partner's support page, opened from the application's help menu.

#include <memory>
#include <stop_token>

#include "DI/ServiceRegistry.h"
#include "Data/Repository/PartnerRepository.h"

namespace tessel {

class GetPartnerSupportURLUseCase {
public:
    using Value = GetPartnerSupportURLUseCase;
    static std::shared_ptr<GetPartnerSupportURLUseCase> liveValue() {
        return std::make_shared<GetPartnerSupportURLUseCase>();
    }

    virtual ~GetPartnerSupportURLUseCase() = default;
    // Throws GetPartnerURLError::missingSupportURL when the configuration gives none.
    virtual platform::http::URL operator()(std::stop_token stop = {}) const;

private:
    Injected<PartnerRepository> partnerRepository;
};

}  // namespace tessel
