#pragma once
// Whether the partner offers an upgrade page; the menu asks each time it is shown.

#include <memory>
#include <stop_token>

#include "DI/ServiceRegistry.h"
#include "Data/Repository/PartnerRepository.h"

namespace tessel {

class IsPartnerUpgradeAvailableUseCase {
public:
    using Value = IsPartnerUpgradeAvailableUseCase;
    static std::shared_ptr<IsPartnerUpgradeAvailableUseCase> liveValue() {
        return std::make_shared<IsPartnerUpgradeAvailableUseCase>();
    }

    virtual ~IsPartnerUpgradeAvailableUseCase() = default;
    virtual bool operator()(std::stop_token stop = {}) const;

private:
    Injected<PartnerRepository> partnerRepository;
};

}  // namespace tessel
