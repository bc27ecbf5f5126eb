#include "Managers/SMAppServiceKey.h"

#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"
#include "LoginItems/AutostartAppService.h"

namespace tessel {

std::shared_ptr<platform::loginitems::AppService> SMAppServiceKey::liveValue() {
    using platform::loginitems::AutostartAppService;
    // Resolved at each call, not here: the login item is named after the installed edition
    // record, which building this value must not read.
    return std::make_shared<AutostartAppService>([] {
        auto environment = ServiceRegistry::shared().get<AppEnvironmentKey>();
        return AutostartAppService::Entry{
            .id = environment->appIdentifier(),
            .name = environment->appName(),
            .executable = AutostartAppService::mainExecutable("lumora"),
            .folder = AutostartAppService::defaultFolder(),
        };
    });
}

}  // namespace tessel
