#pragma once
// The records of the five editions in their four stages. Each record is its own type named
// edition + stage + "AppEnvironment" and holds constants; only the OAuth client comes from the
// edition settings installed with the program (EditionSettings), where it is kept out of the code.

#include <string>
#include <vector>

#include "Environments/AppEnvironment.h"
#include "Environments/AppEnvironmentType.h"
#include "Environments/AppTarget.h"

namespace tessel {

// The code-signing teams that begin the keychain groups and App Groups: one for the three
// non-production stages, one for production.
inline constexpr const char* kDevelopmentTeamIdentifier = "VQ7DEV4T2M";
inline constexpr const char* kProductionTeamIdentifier = "VQ9PRD6K3N";

// The path segment naming the updater in the update feed's address.
inline constexpr const char* kUpdateFrameworkName = "updater";

// What the twenty records share: their fields and the three derived addresses.
class EditionAppEnvironment : public AppEnvironment {
public:
    AppTarget appTarget() const { return target_; }
    AppEnvironmentType stage() const { return stage_; }

    std::string appIdentifier() const override { return appIdentifier_; }
    std::string appName() const override { return appName_; }
    std::string urlHost() const override { return urlHost_; }
    std::string baseURLPath() const override { return baseURLPath_; }
    std::string consumerKey() const override;
    std::string consumerSecret() const override;
    std::string fileProviderDomainIdentifier() const override { return fileProviderDomainIdentifier_; }
    std::string keychainAccessGroupIdentifier() const override { return keychainAccessGroupIdentifier_; }
    std::string userDefaultsAppGroupIdentifier() const override { return userDefaultsAppGroupIdentifier_; }
    std::string loginCallbackPath() const override { return loginCallbackPath_; }
    std::string logoutUrl() const override { return logoutUrl_; }
    std::string logoutCallbackPath() const override { return logoutCallbackPath_; }
    std::string callbackURLScheme() const override { return callbackURLScheme_; }
    std::vector<std::string> appV3Identifiers() const override { return appV3Identifiers_; }

    // Plain concatenations: no slash is added or removed.
    std::string webHomeURL() const override;
    std::string apiBaseURL() const override;
    std::string updateFeedURL() const override;

protected:
    EditionAppEnvironment(AppTarget target, AppEnvironmentType stage);

private:
    AppTarget target_;
    AppEnvironmentType stage_;
    std::string appIdentifier_;
    std::string appName_;
    std::string urlHost_;
    std::string baseURLPath_;
    std::string fileProviderDomainIdentifier_;
    std::string keychainAccessGroupIdentifier_;
    std::string userDefaultsAppGroupIdentifier_;
    std::string loginCallbackPath_;
    std::string logoutUrl_;
    std::string logoutCallbackPath_;
    std::string callbackURLScheme_;
    std::vector<std::string> appV3Identifiers_;
};

#define TESSEL_EDITION_RECORD(Name, target, stage)                                      \
    class Name final : public EditionAppEnvironment {                                   \
    public:                                                                             \
        Name() : EditionAppEnvironment(AppTarget::target, AppEnvironmentType::stage) {} \
    }

TESSEL_EDITION_RECORD(LumoraSandboxAppEnvironment, lumora, development);
TESSEL_EDITION_RECORD(LumoraValidationAppEnvironment, lumora, validation);
TESSEL_EDITION_RECORD(LumoraPreProductionAppEnvironment, lumora, preproduction);
TESSEL_EDITION_RECORD(LumoraProductionAppEnvironment, lumora, production);
TESSEL_EDITION_RECORD(QuellinCloudSandboxAppEnvironment, quellinCloud, development);
TESSEL_EDITION_RECORD(QuellinCloudValidationAppEnvironment, quellinCloud, validation);
TESSEL_EDITION_RECORD(QuellinCloudPreProductionAppEnvironment, quellinCloud, preproduction);
TESSEL_EDITION_RECORD(QuellinCloudProductionAppEnvironment, quellinCloud, production);
TESSEL_EDITION_RECORD(BrimselCloudSandboxAppEnvironment, brimselCloud, development);
TESSEL_EDITION_RECORD(BrimselCloudValidationAppEnvironment, brimselCloud, validation);
TESSEL_EDITION_RECORD(BrimselCloudPreProductionAppEnvironment, brimselCloud, preproduction);
TESSEL_EDITION_RECORD(BrimselCloudProductionAppEnvironment, brimselCloud, production);
TESSEL_EDITION_RECORD(OrvoCloudSandboxAppEnvironment, orvoCloud, development);
TESSEL_EDITION_RECORD(OrvoCloudValidationAppEnvironment, orvoCloud, validation);
TESSEL_EDITION_RECORD(OrvoCloudPreProductionAppEnvironment, orvoCloud, preproduction);
TESSEL_EDITION_RECORD(OrvoCloudProductionAppEnvironment, orvoCloud, production);
TESSEL_EDITION_RECORD(QuibaLumoraSandboxAppEnvironment, quibaLumora, development);
TESSEL_EDITION_RECORD(QuibaLumoraValidationAppEnvironment, quibaLumora, validation);
TESSEL_EDITION_RECORD(QuibaLumoraPreProductionAppEnvironment, quibaLumora, preproduction);
TESSEL_EDITION_RECORD(QuibaLumoraProductionAppEnvironment, quibaLumora, production);

#undef TESSEL_EDITION_RECORD

}  // namespace tessel
