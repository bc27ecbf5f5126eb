#pragma once
// The account's storage figures, read from the service at each call.

#include <memory>
#include <stop_token>

#include "Domain/Account/SpaceUsage.h"

namespace tessel {

class GetSpaceUsageUseCase {
public:
    using Value = GetSpaceUsageUseCase;
    static std::shared_ptr<GetSpaceUsageUseCase> liveValue() {
        return std::make_shared<GetSpaceUsageUseCase>();
    }

    virtual ~GetSpaceUsageUseCase() = default;
    // The account's disk quota, absent figures as 0; throws the account request's error unchanged.
    virtual SpaceUsage operator()(std::stop_token stop = {});
};

}  // namespace tessel
