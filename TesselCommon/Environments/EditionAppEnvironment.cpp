/*
 * Builds the environment record for one edition and stage. The constructor looks up the edition's
 * fixed row of words and hosts, then a switch on the stage turns them into identifiers, paths and
 * addresses, from which two more identifiers are derived. The results are stored, and the address
 * getters join urlHost_ and baseURLPath_ on each call. The consumer key and secret are not stored
 * here but looked up in the shared EditionSettings by stage.
 */
#include "Environments/EditionAppEnvironment.h"

#include "Environments/EditionSettings.h"

namespace tessel {

namespace {

// The maker's one sandbox host serves every edition's development records.
constexpr const char* kSandboxHost = "sandbox.veltiq.example";

struct Edition {
    const char* appName;
    const char* identifierWord;       // w: in bundle identifiers and groups
    const char* developmentPathWord;  // p: in the sandbox's paths
    const char* callbackURLScheme;
    const char* validationHost;
    const char* preproductionHost;
    const char* productionHost;
    const char* validationWebHost;  // logout host of the validation record
    std::vector<std::string> appV3Identifiers;
    std::vector<std::string> developmentAppV3Identifiers;
};

// The first call builds all five rows, whichever target it asks for; C++ initialises local statics
// once even when threads race. The returned reference stays valid until the process ends.
const Edition& edition(AppTarget target) {
    // Never destroyed, like every value a background thread may read while the process exits.
    static const Edition& lumora = *new Edition{"Lumora",
                                                "lumora",
                                                "lumora",
                                                "lumora",
                                                "validation.lumora.example",
                                                "api.lumora.example",
                                                "api.lumora.example",
                                                "validation.lumora.example",
                                                {"com.veltiq.Lumora", "com.veltiq.quibalumora"},
                                                {"com.veltiq.Lumora"}};
    // Quellin Cloud alone has a pre-production host (stored with its trailing "/") and a second
    // validation host for its web pages.
    static const Edition& quellin = *new Edition{"Quellin Cloud",
                                                 "quellincloud",
                                                 "quellincloud",
                                                 "quellin",
                                                 "validation.quellincloud.example",
                                                 "preprod.quellincloud.example/",
                                                 "api.quellincloud.example",
                                                 "web.validation.quellincloud.example",
                                                 {},
                                                 {}};
    // The two words differ here: bundle identifiers use brimselcloud but sandbox paths use
    // brimsel, so the development path is /home/brimsel/rest. Both are plain strings, so swapping
    // them would still compile.
    static const Edition& brimsel = *new Edition{"Brimsel Cloud",
                                                 "brimselcloud",
                                                 "brimsel",
                                                 "brimsel",
                                                 "validation.brimselcloud.example",
                                                 "api.brimselcloud.example",
                                                 "api.brimselcloud.example",
                                                 "validation.brimselcloud.example",
                                                 {"com.veltiq.Brimsel"},
                                                 {"com.veltiq.Brimsel"}};
    static const Edition& orvo = *new Edition{"Orvo Cloud",
                                              "orvocloud",
                                              "orvo",
                                              "orvo",
                                              "validation.orvocloud.example",
                                              "api.orvocloud.example",
                                              "api.orvocloud.example",
                                              "validation.orvocloud.example",
                                              {"com.veltiq.Orvo", "com.veltiq.OrvoCloudPortugal"},
                                              {"com.veltiq.Orvo", "com.veltiq.OrvoCloudPortugal"}};
    static const Edition& quiba = *new Edition{"Quiba Lumora",
                                               "quibalumora",
                                               "vandrelquiba",
                                               "quibamobile",
                                               "validation.quibalumora.example",
                                               "api.quibalumora.example",
                                               "api.quibalumora.example",
                                               "validation.quibalumora.example",
                                               {"com.veltiq.QuibaLumora"},
                                               {"com.veltiq.QuibaLumora"}};
    switch (target) {
        case AppTarget::lumora:
            return lumora;
        case AppTarget::quellinCloud:
            return quellin;
        case AppTarget::brimselCloud:
            return brimsel;
        case AppTarget::orvoCloud:
            return orvo;
        case AppTarget::quibaLumora:
            return quiba;
    }
    // Only a value cast from outside the enumerators gets here; it receives the main edition's
    // row.
    return lumora;
}

}  // namespace

EditionAppEnvironment::EditionAppEnvironment(AppTarget target, AppEnvironmentType stage)
    : target_(target), stage_(stage) {
    const Edition& e = edition(target);
    // The copies are std::string because a literal cannot be added to a plain const char*.
    const std::string w = e.identifierWord;
    const std::string p = e.developmentPathWord;
    appName_ = e.appName;
    callbackURLScheme_ = e.callbackURLScheme;
    loginCallbackPath_ = "oauth-callback";
    logoutCallbackPath_ = "logout-callback";
    // Development has a list of its own: for lumora it leaves out com.veltiq.quibalumora.
    appV3Identifiers_ =
        stage == AppEnvironmentType::development ? e.developmentAppV3Identifiers : e.appV3Identifiers;

    // For lumora the identifiers end in .mac.sandbox, .mac.validation, .mac.preprod and .mac, so
    // its stages never share one. With no default label, compilers can warn when a new stage lacks
    // a case.
    switch (stage) {
        case AppEnvironmentType::development:
            appIdentifier_ = "com.veltiq." + w + ".mac.sandbox";
            baseURLPath_ = "/home/" + p + "/rest";
            keychainAccessGroupIdentifier_ =
                std::string(kDevelopmentTeamIdentifier) + ".com.veltiq." + w + ".sandbox";
            // The editions share this host, so only the path word tells their addresses apart.
            urlHost_ = kSandboxHost;
            logoutUrl_ = std::string("https://") + kSandboxHost + "/home/" + p + "/logout";
            break;
        case AppEnvironmentType::validation:
            appIdentifier_ = "com.veltiq." + w + ".mac.validation";
            baseURLPath_ = "/home/rest";
            keychainAccessGroupIdentifier_ =
                std::string(kDevelopmentTeamIdentifier) + ".com.veltiq." + w + ".validation";
            urlHost_ = e.validationHost;
            // For Quellin Cloud this is web.validation.quellincloud.example while urlHost_ stays
            // validation.quellincloud.example; in the other rows the two are equal.
            logoutUrl_ = std::string("https://") + e.validationWebHost + "/home/logout";
            break;
        case AppEnvironmentType::preproduction:
            appIdentifier_ = "com.veltiq." + w + ".mac.preprod";
            baseURLPath_ = "/home/rest";
            keychainAccessGroupIdentifier_ =
                std::string(kDevelopmentTeamIdentifier) + ".com.veltiq." + w + ".preprod";
            // Except for Quellin Cloud this is the same host as in production, so a pre-production
            // record of the other editions talks to the production host and differs only in its
            // identifiers.
            urlHost_ = e.preproductionHost;
            logoutUrl_ = "https://" + urlHost_ + "/home/logout";
            break;
        case AppEnvironmentType::production:
            appIdentifier_ = "com.veltiq." + w + ".mac";
            baseURLPath_ = "/home/rest";
            // Production alone takes the production team identifier, and it adds no stage suffix.
            keychainAccessGroupIdentifier_ = std::string(kProductionTeamIdentifier) + ".com.veltiq." + w;
            urlHost_ = e.productionHost;
            logoutUrl_ = "https://" + urlHost_ + "/home/logout";
            break;
    }
    // These two lines must follow the switch, which sets the texts they extend: lumora in
    // production gives com.veltiq.lumora.mac.Extension and a group ending in
    // .com.veltiq.lumora.group.
    fileProviderDomainIdentifier_ = appIdentifier_ + ".Extension";
    userDefaultsAppGroupIdentifier_ = keychainAccessGroupIdentifier_ + ".group";
}

// The lookup is made on each call and passes the stage, not the target.
std::string EditionAppEnvironment::consumerKey() const {
    return EditionSettings::shared().oauthClient(stage_).consumerKey;
}

std::string EditionAppEnvironment::consumerSecret() const {
    return EditionSettings::shared().oauthClient(stage_).consumerSecret;
}

std::string EditionAppEnvironment::webHomeURL() const {
    return "https://" + urlHost_ + "/home";
}

std::string EditionAppEnvironment::apiBaseURL() const {
    return "https://" + urlHost_ + baseURLPath_;
}

std::string EditionAppEnvironment::updateFeedURL() const {
    return "https://" + urlHost_ + baseURLPath_ + "/client/" + kUpdateFrameworkName + "/appcast.xml";
}

}  // namespace tessel
