/*
 * Looks for the address in the stored root configuration first and asks the service only when
 * there is none. The fetched configuration is saved, so later calls can do without the request.
 */
#include "Domain/Account/GetUserMailUseCase.h"

#include "Managers/NetworkManager.h"

namespace tessel {

// The text ends in the domain and the case number, here "error 0.)" for missingUserMail.
GetUserMailUseCaseError::GetUserMailUseCaseError(Case errorCase)
    : Error(kGetUserMailUseCaseErrorDomain, static_cast<std::int64_t>(errorCase),
            "The operation couldn't be completed. (" + std::string(kGetUserMailUseCaseErrorDomain) +
                " error " + std::to_string(static_cast<std::int64_t>(errorCase)) + ".)"),
      case_(errorCase) {}

// Copies the full derived type, so the case survives in the clone.
std::shared_ptr<const platform::foundation::Error> GetUserMailUseCaseError::clone() const {
    return std::make_shared<GetUserMailUseCaseError>(*this);
}

std::shared_ptr<GetUserMailUseCase> GetUserMailUseCase::liveValue() {
    return std::make_shared<GetUserMailUseCase>(ServiceRegistry::shared().get<RootConfigurationManagerKey>());
}

std::string GetUserMailUseCase::operator()(std::stop_token stop) {
    auto configuration = rootConfigurationManager->getRootConfiguration();
    if (!configuration) {
        configuration = NetworkManager::getConfig({}, stop);
        rootConfigurationManager->save(*configuration);
    }
    // Applies to a stored configuration as well: one without an address throws and is not fetched
    // again.
    if (!configuration->userMail) throw GetUserMailUseCaseError(GetUserMailUseCaseError::missingUserMail);
    return *configuration->userMail;
}

}  // namespace tessel
