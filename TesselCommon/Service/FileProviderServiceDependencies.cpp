/*
 * Builds the live values behind the domain service's three registry keys. The domain manager is
 * assembled at once from the app environment, the user's folders and a D-Bus host configuration.
 * The mail and previous-folder values are small callables that look up their use case on each
 * call, so an exception from the lookup or from the use case reaches whoever makes that call.
 */
#include "Service/FileProviderServiceDependencies.h"

#include "DI/ServiceRegistry.h"
#include "Domain/Account/GetUserMailUseCase.h"
#include "Domain/Partner/GetPartnerFolderPathV3UseCase.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/DBusDomainHosts.h"
#include "FileProvider/LocalDomainManager.h"
#include "Foundation/ProcessInfo.h"
#include "Foundation/UserDirectories.h"

namespace tessel {

namespace {
std::filesystem::path dataHome() {
    auto configured = platform::foundation::environmentValue("XDG_DATA_HOME");
    // Only an absolute XDG_DATA_HOME counts. When it is unset, empty or relative, such as "data",
    // the result is .local/share under the home directory, or /.local/share when no home is known.
    // The empty test must come before front().
    if (configured && !configured->empty() && configured->front() == '/') return *configured;
    return platform::foundation::homeDirectory().value_or("/") / ".local" / "share";
}
}  // namespace

std::shared_ptr<platform::fileprovider::DomainManager> FileProviderDomainManagerKey::liveValue() {
    auto environment = ServiceRegistry::shared().get<AppEnvironmentKey>();
    platform::fileprovider::LocalDomainManager::Configuration configuration;
    configuration.containerFolder = dataHome() / environment->userDefaultsAppGroupIdentifier();
    configuration.cloudStorageFolder = platform::foundation::homeDirectory().value_or("/") / "CloudStorage";
    configuration.appName = environment->appName();
    configuration.hosts = std::make_shared<platform::fileprovider::DBusDomainHosts>(
        platform::fileprovider::DBusDomainHosts::Configuration{
            dataHome() / "dbus-1" / "services",
            platform::fileprovider::DBusDomainHosts::defaultHostExecutable(),
            {}});
    return std::make_shared<platform::fileprovider::LocalDomainManager>(std::move(configuration));
}

std::shared_ptr<DomainUserMailKey::Value> DomainUserMailKey::liveValue() {
    return std::make_shared<Value>(
        []() -> std::string { return (*ServiceRegistry::shared().get<GetUserMailUseCase>())(); });
}

std::shared_ptr<PreviousSyncFolderKey::Value> PreviousSyncFolderKey::liveValue() {
    return std::make_shared<Value>(
        [] { return (*ServiceRegistry::shared().get<GetPartnerFolderPathV3UseCase>())(); });
}

}  // namespace tessel
