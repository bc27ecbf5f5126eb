// tessel-session-probe: tells, with the client's own code, what another process left behind: whether
// a token is stored in the keychain and whether the domain is registered. It prints two lines,
// "signed-in yes|no" and "domain-registered yes|no", and never the token itself. With
// --finish-onboarding it first records the onboarding as finished, as the onboarding does. With
// --unlink it first unlinks this computer as the application's "Unlink this computer" does (the
// same use case over the application's store), and fails when that fails.

#include <iostream>
#include <string_view>

#include "Auth/AuthService.h"
#include "DI/ServiceRegistry.h"
#include "Domain/Account/UnlinkDeviceUseCase.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Managers/UserDefaultsManager.h"
#include "Service/FileProviderServiceDependencies.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"
#include "TesselDAO/CoreData/PersistentHistory/SuiteHistoryDefaults.h"

int main(int argc, char** argv) {
    using namespace tessel;
    installAppEnvironment();
    try {
        if (argc > 1 && std::string_view(argv[1]) == "--finish-onboarding")
            ServiceRegistry::shared().get<UserDefaultsManagerKey>()->setHasSeenOnboarding(true);
        if (argc > 1 && std::string_view(argv[1]) == "--unlink") {
            // The application's own store and history, as it installs them at start.
            auto& registry = ServiceRegistry::shared();
            auto environment = registry.get<AppEnvironmentKey>();
            registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
                environment->userDefaultsAppGroupIdentifier(), dao::AppTarget::app,
                coreDataModelURL("Extension"), "Extension", true));
            auto defaults = registry.get<UserDefaultsManagerKey>();
            registry.install<dao::PersistentHistoryObserverKey>(
                std::make_shared<dao::PersistentHistoryObserverImpl>(
                    dao::AppTarget::app,
                    std::make_shared<dao::SuiteHistoryDefaults>(
                        [defaults]() -> platform::defaults::Suite& { return defaults->userDefaults(); })));
            (*registry.get<UnlinkDeviceUseCase>())();
        }
        auto auth = ServiceRegistry::shared().get<AuthServiceKey>();
        std::cout << "signed-in " << (auth->isUserLoggedIn() ? "yes" : "no") << "\n";
        // The registry alone: asking the domain service would ask the service for the user first.
        const auto identifier =
            ServiceRegistry::shared().get<AppEnvironmentKey>()->fileProviderDomainIdentifier();
        bool registered = false;
        for (const auto& domain : ServiceRegistry::shared().get<FileProviderDomainManagerKey>()->getDomains())
            registered = registered || domain.identifier == identifier;
        std::cout << "domain-registered " << (registered ? "yes" : "no") << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "tessel-session-probe: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
