/*
 * Hands the call and its stop token to NetworkManager, catching nothing.
 */
#include "Domain/Account/EmptyBinUseCase.h"

#include "Managers/NetworkManager.h"

namespace tessel {

void EmptyBinUseCase::operator()(std::stop_token stop) {
    NetworkManager::emptyBin(stop);
}

}  // namespace tessel
