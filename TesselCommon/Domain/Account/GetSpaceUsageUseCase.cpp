/*
 * Reduces the fetched account to its four storage figures; an account without a quota gives all
 * zeros.
 */
#include "Domain/Account/GetSpaceUsageUseCase.h"

#include "Managers/NetworkManager.h"

namespace tessel {

SpaceUsage GetSpaceUsageUseCase::operator()(std::stop_token stop) {
    auto account = NetworkManager::getAccount(stop);
    if (!account.diskQuotaDTX) return {};
    const auto& quota = *account.diskQuotaDTX;
    // Filled by position: all four share one type, so a swapped pair would still compile.
    return {quota.binSpace.value_or(0), quota.maxSpace.value_or(0), quota.usedSpace.value_or(0),
            quota.memberSpace.value_or(0)};
}

}  // namespace tessel
