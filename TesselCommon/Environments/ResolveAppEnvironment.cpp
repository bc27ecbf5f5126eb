/*
 * Maps an edition and a stage to a newly built record and puts the process's own record in the
 * registry. resolveAppEnvironment picks the edition, byStage picks the stage within it,
 * processAppEnvironment passes the fixed production choice through the development settings, and
 * installAppEnvironment stores the result.
 */
#include "Environments/ResolveAppEnvironment.h"

#include "DI/ServiceRegistry.h"
#include "Environments/DevelopmentSettings.h"
#include "Environments/EditionAppEnvironment.h"

namespace tessel {

namespace {
// The order of the arguments carries the meaning: all four types convert to the same pointer, so
// two swapped records would still compile and give the wrong stage.
template <class Sandbox, class Validation, class PreProduction, class Production>
std::shared_ptr<AppEnvironment> byStage(AppEnvironmentType type) {
    switch (type) {
        case AppEnvironmentType::development:
            return std::make_shared<Sandbox>();
        case AppEnvironmentType::validation:
            return std::make_shared<Validation>();
        case AppEnvironmentType::preproduction:
            return std::make_shared<PreProduction>();
        case AppEnvironmentType::production:
            return std::make_shared<Production>();
    }
    // Reached only when the value matches no enumerator, for example after a cast from an integer.
    return std::make_shared<Production>();
}
}  // namespace

// For (validation, orvoCloud) the outer switch selects the OrvoCloud list and byStage its second
// type, OrvoCloudValidationAppEnvironment.
std::shared_ptr<AppEnvironment> resolveAppEnvironment(AppEnvironmentType type, AppTarget target) {
    switch (target) {
        case AppTarget::lumora:
            return byStage<LumoraSandboxAppEnvironment, LumoraValidationAppEnvironment,
                           LumoraPreProductionAppEnvironment, LumoraProductionAppEnvironment>(type);
        case AppTarget::quellinCloud:
            return byStage<QuellinCloudSandboxAppEnvironment, QuellinCloudValidationAppEnvironment,
                           QuellinCloudPreProductionAppEnvironment, QuellinCloudProductionAppEnvironment>(
                type);
        case AppTarget::brimselCloud:
            return byStage<BrimselCloudSandboxAppEnvironment, BrimselCloudValidationAppEnvironment,
                           BrimselCloudPreProductionAppEnvironment, BrimselCloudProductionAppEnvironment>(
                type);
        case AppTarget::orvoCloud:
            return byStage<OrvoCloudSandboxAppEnvironment, OrvoCloudValidationAppEnvironment,
                           OrvoCloudPreProductionAppEnvironment, OrvoCloudProductionAppEnvironment>(type);
        case AppTarget::quibaLumora:
            return byStage<QuibaLumoraSandboxAppEnvironment, QuibaLumoraValidationAppEnvironment,
                           QuibaLumoraPreProductionAppEnvironment, QuibaLumoraProductionAppEnvironment>(type);
    }
    // An edition outside the enumerators gets this record whatever the stage, even development.
    return std::make_shared<LumoraProductionAppEnvironment>();
}

std::shared_ptr<AppEnvironment> processAppEnvironment() {
    return applyDevelopmentSettings(resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora),
                                    DevelopmentSettings::shared());
}

// FileLogger's default log folder takes the application name from this registry entry, so the
// entry must be in place before such a logger writes its first line.
void installAppEnvironment() {
    ServiceRegistry::shared().install<AppEnvironmentKey>(processAppEnvironment());
}

}  // namespace tessel
