/*
 * Checks the app environments and the settings that can change them. A table of expected records,
 * one for each pair of edition and stage, is compared with what resolveAppEnvironment builds, and
 * the addresses derived from host and path are put together again beside it. Later tests take such
 * records further, into the registry and through a development host override, and then look at the
 * editions file: how it is parsed and where it is searched for. The registry and the environment
 * variables belong to the whole process, so a change made by one test must not last into the next.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <typeindex>

#include "DI/ServiceRegistry.h"
#include "Environments/DevelopmentSettings.h"
#include "Environments/DummyAppEnvironment.h"
#include "Environments/EditionAppEnvironment.h"
#include "Environments/EditionSettings.h"
#include "Environments/ResolveAppEnvironment.h"

namespace tessel {
namespace {

// One expected row: the pair to resolve and the values the resulting environment must report. The
// values are literals, so a mistake in the code that builds them cannot repeat itself here.
struct Record {
    AppEnvironmentType stage;
    AppTarget target;
    // Compared with the dynamic type of the resolved object, because preproduction and production
    // agree in several values but have classes of their own.
    std::type_index type;
    // Production carries the bare identifier; the other stages append .sandbox, .validation or
    // .preprod.
    const char* appIdentifier;
    const char* appName;
    // A host without a scheme, stored as it is: the preproduction row of quellinCloud ends in a
    // slash, and that slash shows up again in the derived addresses.
    const char* urlHost;
    const char* baseURLPath;
    // Depends on the stage and not on the edition; preproduction and production share one client.
    const char* consumerKey;
    const char* consumerSecret;
    // In every row this is appIdentifier followed by .Extension.
    const char* fileProviderDomainIdentifier;
    // Leaves out the .mac part of the app identifier and puts a team prefix in front, which
    // differs between production and the other three stages. The defaults group below is this
    // value followed by .group.
    const char* keychainAccessGroupIdentifier;
    const char* userDefaultsAppGroupIdentifier;
    // Written out in full because host plus /home/logout does not fit all rows: the development
    // rows have the edition's folder in the path, as in /home/lumora/logout, and the validation
    // row of quellinCloud has web. before its host.
    const char* logoutUrl;
    // The same for all four stages of an edition, so the stage cannot be told from the scheme of a
    // callback address.
    const char* callbackURLScheme;
    // Compared as a vector, so the order counts; an edition without such identifiers, like
    // quellinCloud, has an empty list.
    std::vector<std::string> appV3Identifiers;
};

// Every value typed out from the edition and stage tables; the host names and the team
// identifiers are this client's own choices.
const std::vector<Record>& records() {
    // A function-local static is built once, on the first call, and later calls return the same
    // rows. They run edition by edition, each through development, validation, preproduction and
    // production. Preproduction and production share a host in every edition but quellinCloud.
    static const std::vector<Record> table = {
        {AppEnvironmentType::development,
         AppTarget::lumora,
         typeid(LumoraSandboxAppEnvironment),
         "com.veltiq.lumora.mac.sandbox",
         "Lumora",
         "sandbox.veltiq.example",
         "/home/lumora/rest",
         "7d3e9a14-62c8-4b05-9f7e-3b41d8a06c93",
         "Xn4pQa7DkM2vBt8L",
         "com.veltiq.lumora.mac.sandbox.Extension",
         "VQ7DEV4T2M.com.veltiq.lumora.sandbox",
         "VQ7DEV4T2M.com.veltiq.lumora.sandbox.group",
         "https://sandbox.veltiq.example/home/lumora/logout",
         "lumora",
         {"com.veltiq.Lumora"}},
        {AppEnvironmentType::validation,
         AppTarget::lumora,
         typeid(LumoraValidationAppEnvironment),
         "com.veltiq.lumora.mac.validation",
         "Lumora",
         "validation.lumora.example",
         "/home/rest",
         "6e92d4b1-c07d-4f38-b5d6-0a1e83c92f57",
         "Hf3sYe6GjU9rWc1Z",
         "com.veltiq.lumora.mac.validation.Extension",
         "VQ7DEV4T2M.com.veltiq.lumora.validation",
         "VQ7DEV4T2M.com.veltiq.lumora.validation.group",
         "https://validation.lumora.example/home/logout",
         "lumora",
         {"com.veltiq.Lumora", "com.veltiq.quibalumora"}},
        {AppEnvironmentType::preproduction,
         AppTarget::lumora,
         typeid(LumoraPreProductionAppEnvironment),
         "com.veltiq.lumora.mac.preprod",
         "Lumora",
         "api.lumora.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.lumora.mac.preprod.Extension",
         "VQ7DEV4T2M.com.veltiq.lumora.preprod",
         "VQ7DEV4T2M.com.veltiq.lumora.preprod.group",
         "https://api.lumora.example/home/logout",
         "lumora",
         {"com.veltiq.Lumora", "com.veltiq.quibalumora"}},
        {AppEnvironmentType::production,
         AppTarget::lumora,
         typeid(LumoraProductionAppEnvironment),
         "com.veltiq.lumora.mac",
         "Lumora",
         "api.lumora.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.lumora.mac.Extension",
         "VQ9PRD6K3N.com.veltiq.lumora",
         "VQ9PRD6K3N.com.veltiq.lumora.group",
         "https://api.lumora.example/home/logout",
         "lumora",
         {"com.veltiq.Lumora", "com.veltiq.quibalumora"}},
        {AppEnvironmentType::development,
         AppTarget::quellinCloud,
         typeid(QuellinCloudSandboxAppEnvironment),
         "com.veltiq.quellincloud.mac.sandbox",
         "Quellin Cloud",
         "sandbox.veltiq.example",
         "/home/quellincloud/rest",
         "7d3e9a14-62c8-4b05-9f7e-3b41d8a06c93",
         "Xn4pQa7DkM2vBt8L",
         "com.veltiq.quellincloud.mac.sandbox.Extension",
         "VQ7DEV4T2M.com.veltiq.quellincloud.sandbox",
         "VQ7DEV4T2M.com.veltiq.quellincloud.sandbox.group",
         "https://sandbox.veltiq.example/home/quellincloud/logout",
         "quellin",
         {}},
        {AppEnvironmentType::validation,
         AppTarget::quellinCloud,
         typeid(QuellinCloudValidationAppEnvironment),
         "com.veltiq.quellincloud.mac.validation",
         "Quellin Cloud",
         "validation.quellincloud.example",
         "/home/rest",
         "6e92d4b1-c07d-4f38-b5d6-0a1e83c92f57",
         "Hf3sYe6GjU9rWc1Z",
         "com.veltiq.quellincloud.mac.validation.Extension",
         "VQ7DEV4T2M.com.veltiq.quellincloud.validation",
         "VQ7DEV4T2M.com.veltiq.quellincloud.validation.group",
         "https://web.validation.quellincloud.example/home/logout",
         "quellin",
         {}},
        {AppEnvironmentType::preproduction,
         AppTarget::quellinCloud,
         typeid(QuellinCloudPreProductionAppEnvironment),
         "com.veltiq.quellincloud.mac.preprod",
         "Quellin Cloud",
         "preprod.quellincloud.example/",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.quellincloud.mac.preprod.Extension",
         "VQ7DEV4T2M.com.veltiq.quellincloud.preprod",
         "VQ7DEV4T2M.com.veltiq.quellincloud.preprod.group",
         "https://preprod.quellincloud.example//home/logout",
         "quellin",
         {}},
        {AppEnvironmentType::production,
         AppTarget::quellinCloud,
         typeid(QuellinCloudProductionAppEnvironment),
         "com.veltiq.quellincloud.mac",
         "Quellin Cloud",
         "api.quellincloud.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.quellincloud.mac.Extension",
         "VQ9PRD6K3N.com.veltiq.quellincloud",
         "VQ9PRD6K3N.com.veltiq.quellincloud.group",
         "https://api.quellincloud.example/home/logout",
         "quellin",
         {}},
        {AppEnvironmentType::development,
         AppTarget::brimselCloud,
         typeid(BrimselCloudSandboxAppEnvironment),
         "com.veltiq.brimselcloud.mac.sandbox",
         "Brimsel Cloud",
         "sandbox.veltiq.example",
         "/home/brimsel/rest",
         "7d3e9a14-62c8-4b05-9f7e-3b41d8a06c93",
         "Xn4pQa7DkM2vBt8L",
         "com.veltiq.brimselcloud.mac.sandbox.Extension",
         "VQ7DEV4T2M.com.veltiq.brimselcloud.sandbox",
         "VQ7DEV4T2M.com.veltiq.brimselcloud.sandbox.group",
         "https://sandbox.veltiq.example/home/brimsel/logout",
         "brimsel",
         {"com.veltiq.Brimsel"}},
        {AppEnvironmentType::validation,
         AppTarget::brimselCloud,
         typeid(BrimselCloudValidationAppEnvironment),
         "com.veltiq.brimselcloud.mac.validation",
         "Brimsel Cloud",
         "validation.brimselcloud.example",
         "/home/rest",
         "6e92d4b1-c07d-4f38-b5d6-0a1e83c92f57",
         "Hf3sYe6GjU9rWc1Z",
         "com.veltiq.brimselcloud.mac.validation.Extension",
         "VQ7DEV4T2M.com.veltiq.brimselcloud.validation",
         "VQ7DEV4T2M.com.veltiq.brimselcloud.validation.group",
         "https://validation.brimselcloud.example/home/logout",
         "brimsel",
         {"com.veltiq.Brimsel"}},
        {AppEnvironmentType::preproduction,
         AppTarget::brimselCloud,
         typeid(BrimselCloudPreProductionAppEnvironment),
         "com.veltiq.brimselcloud.mac.preprod",
         "Brimsel Cloud",
         "api.brimselcloud.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.brimselcloud.mac.preprod.Extension",
         "VQ7DEV4T2M.com.veltiq.brimselcloud.preprod",
         "VQ7DEV4T2M.com.veltiq.brimselcloud.preprod.group",
         "https://api.brimselcloud.example/home/logout",
         "brimsel",
         {"com.veltiq.Brimsel"}},
        {AppEnvironmentType::production,
         AppTarget::brimselCloud,
         typeid(BrimselCloudProductionAppEnvironment),
         "com.veltiq.brimselcloud.mac",
         "Brimsel Cloud",
         "api.brimselcloud.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.brimselcloud.mac.Extension",
         "VQ9PRD6K3N.com.veltiq.brimselcloud",
         "VQ9PRD6K3N.com.veltiq.brimselcloud.group",
         "https://api.brimselcloud.example/home/logout",
         "brimsel",
         {"com.veltiq.Brimsel"}},
        {AppEnvironmentType::development,
         AppTarget::orvoCloud,
         typeid(OrvoCloudSandboxAppEnvironment),
         "com.veltiq.orvocloud.mac.sandbox",
         "Orvo Cloud",
         "sandbox.veltiq.example",
         "/home/orvo/rest",
         "7d3e9a14-62c8-4b05-9f7e-3b41d8a06c93",
         "Xn4pQa7DkM2vBt8L",
         "com.veltiq.orvocloud.mac.sandbox.Extension",
         "VQ7DEV4T2M.com.veltiq.orvocloud.sandbox",
         "VQ7DEV4T2M.com.veltiq.orvocloud.sandbox.group",
         "https://sandbox.veltiq.example/home/orvo/logout",
         "orvo",
         {"com.veltiq.Orvo", "com.veltiq.OrvoCloudPortugal"}},
        {AppEnvironmentType::validation,
         AppTarget::orvoCloud,
         typeid(OrvoCloudValidationAppEnvironment),
         "com.veltiq.orvocloud.mac.validation",
         "Orvo Cloud",
         "validation.orvocloud.example",
         "/home/rest",
         "6e92d4b1-c07d-4f38-b5d6-0a1e83c92f57",
         "Hf3sYe6GjU9rWc1Z",
         "com.veltiq.orvocloud.mac.validation.Extension",
         "VQ7DEV4T2M.com.veltiq.orvocloud.validation",
         "VQ7DEV4T2M.com.veltiq.orvocloud.validation.group",
         "https://validation.orvocloud.example/home/logout",
         "orvo",
         {"com.veltiq.Orvo", "com.veltiq.OrvoCloudPortugal"}},
        {AppEnvironmentType::preproduction,
         AppTarget::orvoCloud,
         typeid(OrvoCloudPreProductionAppEnvironment),
         "com.veltiq.orvocloud.mac.preprod",
         "Orvo Cloud",
         "api.orvocloud.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.orvocloud.mac.preprod.Extension",
         "VQ7DEV4T2M.com.veltiq.orvocloud.preprod",
         "VQ7DEV4T2M.com.veltiq.orvocloud.preprod.group",
         "https://api.orvocloud.example/home/logout",
         "orvo",
         {"com.veltiq.Orvo", "com.veltiq.OrvoCloudPortugal"}},
        {AppEnvironmentType::production,
         AppTarget::orvoCloud,
         typeid(OrvoCloudProductionAppEnvironment),
         "com.veltiq.orvocloud.mac",
         "Orvo Cloud",
         "api.orvocloud.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.orvocloud.mac.Extension",
         "VQ9PRD6K3N.com.veltiq.orvocloud",
         "VQ9PRD6K3N.com.veltiq.orvocloud.group",
         "https://api.orvocloud.example/home/logout",
         "orvo",
         {"com.veltiq.Orvo", "com.veltiq.OrvoCloudPortugal"}},
        {AppEnvironmentType::development,
         AppTarget::quibaLumora,
         typeid(QuibaLumoraSandboxAppEnvironment),
         "com.veltiq.quibalumora.mac.sandbox",
         "Quiba Lumora",
         "sandbox.veltiq.example",
         "/home/vandrelquiba/rest",
         "7d3e9a14-62c8-4b05-9f7e-3b41d8a06c93",
         "Xn4pQa7DkM2vBt8L",
         "com.veltiq.quibalumora.mac.sandbox.Extension",
         "VQ7DEV4T2M.com.veltiq.quibalumora.sandbox",
         "VQ7DEV4T2M.com.veltiq.quibalumora.sandbox.group",
         "https://sandbox.veltiq.example/home/vandrelquiba/logout",
         "quibamobile",
         {"com.veltiq.QuibaLumora"}},
        {AppEnvironmentType::validation,
         AppTarget::quibaLumora,
         typeid(QuibaLumoraValidationAppEnvironment),
         "com.veltiq.quibalumora.mac.validation",
         "Quiba Lumora",
         "validation.quibalumora.example",
         "/home/rest",
         "6e92d4b1-c07d-4f38-b5d6-0a1e83c92f57",
         "Hf3sYe6GjU9rWc1Z",
         "com.veltiq.quibalumora.mac.validation.Extension",
         "VQ7DEV4T2M.com.veltiq.quibalumora.validation",
         "VQ7DEV4T2M.com.veltiq.quibalumora.validation.group",
         "https://validation.quibalumora.example/home/logout",
         "quibamobile",
         {"com.veltiq.QuibaLumora"}},
        {AppEnvironmentType::preproduction,
         AppTarget::quibaLumora,
         typeid(QuibaLumoraPreProductionAppEnvironment),
         "com.veltiq.quibalumora.mac.preprod",
         "Quiba Lumora",
         "api.quibalumora.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.quibalumora.mac.preprod.Extension",
         "VQ7DEV4T2M.com.veltiq.quibalumora.preprod",
         "VQ7DEV4T2M.com.veltiq.quibalumora.preprod.group",
         "https://api.quibalumora.example/home/logout",
         "quibamobile",
         {"com.veltiq.QuibaLumora"}},
        {AppEnvironmentType::production,
         AppTarget::quibaLumora,
         typeid(QuibaLumoraProductionAppEnvironment),
         "com.veltiq.quibalumora.mac",
         "Quiba Lumora",
         "api.quibalumora.example",
         "/home/rest",
         "a5c70e29-3b84-4d61-8e2f-96b3f10c7d48",
         "Tq8wLx2VbN5mKd7P",
         "com.veltiq.quibalumora.mac.Extension",
         "VQ9PRD6K3N.com.veltiq.quibalumora",
         "VQ9PRD6K3N.com.veltiq.quibalumora.group",
         "https://api.quibalumora.example/home/logout",
         "quibamobile",
         {"com.veltiq.QuibaLumora"}},
    };
    return table;
}

TEST(EditionRecordsTest, EachPairResolvesToItsOwnRecordWithTheTablesValues) {
    // Five editions times four stages. Without this count a missing row would go unnoticed, since
    // the loop tests only the pairs it finds.
    ASSERT_EQ(records().size(), 20u);
    for (const auto& r : records()) {
        SCOPED_TRACE(std::string(toString(r.target)) + " " + std::string(toString(r.stage)));
        // The object is kept until the end of the pass, so the closing comparison of pointers is
        // made against a living record whose address cannot have been used again.
        auto env = resolveAppEnvironment(r.stage, r.target);
        ASSERT_TRUE(env);
        // typeid on the dereferenced pointer gives the class of the object itself, not of the base
        // it is held through.
        EXPECT_EQ(std::type_index(typeid(*env)), r.type);
        EXPECT_EQ(env->appIdentifier(), r.appIdentifier);
        EXPECT_EQ(env->appName(), r.appName);
        EXPECT_EQ(env->urlHost(), r.urlHost);
        EXPECT_EQ(env->baseURLPath(), r.baseURLPath);
        EXPECT_EQ(env->consumerKey(), r.consumerKey);
        EXPECT_EQ(env->consumerSecret(), r.consumerSecret);
        EXPECT_EQ(env->fileProviderDomainIdentifier(), r.fileProviderDomainIdentifier);
        EXPECT_EQ(env->keychainAccessGroupIdentifier(), r.keychainAccessGroupIdentifier);
        EXPECT_EQ(env->userDefaultsAppGroupIdentifier(), r.userDefaultsAppGroupIdentifier);
        // This path and the logout callback path are the same for all pairs, so they are not
        // columns of the table.
        EXPECT_EQ(env->loginCallbackPath(), "oauth-callback");
        EXPECT_EQ(env->logoutUrl(), r.logoutUrl);
        EXPECT_EQ(env->logoutCallbackPath(), "logout-callback");
        EXPECT_EQ(env->callbackURLScheme(), r.callbackURLScheme);
        EXPECT_EQ(env->appV3Identifiers(), r.appV3Identifiers);
        // Derived addresses are plain concatenations: no slash added or removed.
        const std::string host = r.urlHost;
        // The home address ignores the edition's folder while the service address keeps it: for
        // development lumora the paths are /home here and /home/lumora/rest on the next line.
        EXPECT_EQ(env->webHomeURL(), "https://" + host + "/home");
        EXPECT_EQ(env->apiBaseURL(), "https://" + host + r.baseURLPath);
        // The feed hangs below the service path, so /home/rest becomes
        // /home/rest/client/updater/appcast.xml.
        EXPECT_EQ(env->updateFeedURL(), "https://" + host + r.baseURLPath + "/client/updater/appcast.xml");
        // Every call builds a new record.
        EXPECT_NE(resolveAppEnvironment(r.stage, r.target), env);
    }
}

TEST(EditionRecordsTest, DerivedAddressesKeepAStoredTrailingSlash) {
    auto preprod = resolveAppEnvironment(AppEnvironmentType::preproduction, AppTarget::quellinCloud);
    // The stored host ends in a slash and the path begins with one, so joining them leaves two.
    // The double slash is the expected result here.
    EXPECT_EQ(preprod->apiBaseURL(), "https://preprod.quellincloud.example//home/rest");
    EXPECT_EQ(preprod->webHomeURL(), "https://preprod.quellincloud.example//home");
    EXPECT_EQ(preprod->logoutUrl(), "https://preprod.quellincloud.example//home/logout");

    auto production = resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora);
    // With a host stored without a slash, the same joins give a single one.
    EXPECT_EQ(production->webHomeURL(), "https://api.lumora.example/home");
    EXPECT_EQ(production->apiBaseURL(), "https://api.lumora.example/home/rest");
    EXPECT_EQ(production->updateFeedURL(), "https://api.lumora.example/home/rest/client/updater/appcast.xml");
}

TEST(EditionRecordsTest, StageFromTextIsAnExactMatch) {
    struct Case {
        const char* text;
        // No value stands for a text that names no stage; there is no fallback to a default stage.
        std::optional<AppEnvironmentType> expected;
    };
    // The rejected texts miss an accepted one by a capital letter, an abbreviation or a trailing
    // space, or are empty. The form preprod is the suffix used in the identifiers, yet it does not
    // name the stage.
    const Case cases[] = {
        {"development", AppEnvironmentType::development},
        {"validation", AppEnvironmentType::validation},
        {"preproduction", AppEnvironmentType::preproduction},
        {"production", AppEnvironmentType::production},
        {"Production", std::nullopt},
        {"prod", std::nullopt},
        {"preprod", std::nullopt},
        {"production ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(appEnvironmentTypeFromString(c.text), c.expected);
    }
}

// The registry outlives a single test, so it is reset before, against leftovers, and after, so
// that the production record installed here does not reach other tests.
class InstalledRecordTest : public ::testing::Test {
protected:
    void SetUp() override { ServiceRegistry::shared().resetForTesting(); }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }
};

TEST_F(InstalledRecordTest, PlaceholderUntilInstalledThenTheProductionRecord) {
    // Declared before the installation, resolved at each read.
    InjectedMember<AppEnvironmentKey, std::string> domainIdentifier(
        [](const AppEnvironment& env) { return env.fileProviderDomainIdentifier(); });
    // Nothing has been installed since the reset, so this is the registry's default for the key: a
    // working object with dummy names and several empty values, not a null pointer.
    auto placeholder = ServiceRegistry::shared().get<AppEnvironmentKey>();
    EXPECT_EQ(placeholder->appName(), "Dummy");
    EXPECT_EQ(placeholder->webHomeURL(), "https://placeholder.invalid");
    EXPECT_EQ(placeholder->appIdentifier(), "com.dummy.app");
    EXPECT_EQ(placeholder->consumerKey(), "");
    EXPECT_EQ(placeholder->userDefaultsAppGroupIdentifier(), "");
    EXPECT_EQ(placeholder->logoutUrl(), "https://placeholder.invalid/home/logout");
    EXPECT_EQ(placeholder->appV3Identifiers(), std::vector<std::string>{"com.dummy.app"});
    EXPECT_EQ(domainIdentifier(), "");

    ServiceRegistry::shared().install<AppEnvironmentKey>(
        resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora));
    // The answer has changed from the empty text read above although the member itself was not
    // touched; a value kept from the first read would fail here.
    EXPECT_EQ(domainIdentifier(), "com.veltiq.lumora.mac.Extension");
}

TEST(DevelopmentSettingsTest, OnlyAPlainHostIsAccepted) {
    struct Case {
        const char* host;
        bool accepted;
    };
    // The rows mark out a host name or IPv4 address with an optional port from 1 to 65535; 0 and
    // 65536 lie just outside. A colon needs a host before it and digits after it. A scheme, a
    // slash, a user name with @, a query or a fragment is refused: the host is joined between the
    // scheme and a path, so such a text would change the meaning of the whole address.
    const Case cases[] = {
        {"127.0.0.1:8443", true},
        {"localhost", true},
        {"fake.lumora.test:443", true},
        {"https://127.0.0.1", false},
        {"127.0.0.1/evil", false},
        {"user@127.0.0.1", false},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},
        {":8443", false},
        {"host name", false},
        {"127.0.0.1:84a3", false},
        {"", false},
        {"host?x=1", false},
        {"host#frag", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(DevelopmentSettings::isPlainHost(c.host), c.accepted);
    }
}

TEST(DevelopmentSettingsTest, AnotherHostMovesOnlyTheAddresses) {
    auto record = resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora);
    // Shared pointers compare by identity, so settings with nothing set must give back the very
    // same record, not an equal copy.
    EXPECT_EQ(applyDevelopmentSettings(record, DevelopmentSettings{}), record);

    // Only the host is set; the other setting stays empty.
    auto moved = applyDevelopmentSettings(record, DevelopmentSettings{"127.0.0.1:8443", std::nullopt});
    EXPECT_EQ(moved->urlHost(), "127.0.0.1:8443");
    // The new host, port included, takes the place of the record's host, and the record's path
    // /home/rest is kept.
    EXPECT_EQ(moved->apiBaseURL(), "https://127.0.0.1:8443/home/rest");
    EXPECT_EQ(moved->webHomeURL(), "https://127.0.0.1:8443/home");
    EXPECT_EQ(moved->updateFeedURL(), "https://127.0.0.1:8443/home/rest/client/updater/appcast.xml");
    // The logout address has to follow the host as well; otherwise a client moved to a local
    // service would still sign out at the production one.
    EXPECT_EQ(moved->logoutUrl(), "https://127.0.0.1:8443/home/logout");
    // Edition and stage stay: identifiers, groups and the OAuth client are the record's.
    EXPECT_EQ(moved->appIdentifier(), record->appIdentifier());
    EXPECT_EQ(moved->userDefaultsAppGroupIdentifier(), record->userDefaultsAppGroupIdentifier());
    EXPECT_EQ(moved->consumerKey(), record->consumerKey());
    EXPECT_EQ(moved->callbackURLScheme(), record->callbackURLScheme());
}

// Gives a test a real file with known contents and removes it when the object goes out of scope,
// also when a fatal assertion leaves the test early.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& contents) {
        // An array rather than a pointer to a literal, because mkstemp overwrites the six X
        // characters with the name it chose.
        char name[] = "/tmp/tessel-editions-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        // mkstemp has both created and opened the file; the descriptor has no further use, as the
        // contents are written by name.
        close(fd);
        // The stream is a temporary and is destroyed at the end of this statement, which flushes
        // and closes the file before a test reads it.
        std::ofstream(path_) << contents;
    }
    ~TemporaryFile() { std::filesystem::remove(path_); }
    // Refers to the member, so the result is valid only while the TemporaryFile lives.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(EditionSettingsTest, ReadsClientsPerStageAndToleratesGaps) {
    // Several gaps in one file: production has a number where a text belongs and no secret,
    // development is missing, and a section that has nothing to do with the clients stands beside
    // them.
    TemporaryFile file(R"({"oauthClients": {"validation": {"consumerKey": "k", "consumerSecret": "s"},
                           "production": {"consumerKey": 5}}, "crashReporting": {"apiKey": "a"}})");
    auto settings = EditionSettings::load(file.path());
    // A wrong type inside the file does not make the whole load fail; it only leaves that one
    // value empty, as the production check below shows.
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->oauthClient(AppEnvironmentType::validation).consumerKey, "k");
    EXPECT_EQ(settings->oauthClient(AppEnvironmentType::validation).consumerSecret, "s");
    EXPECT_EQ(settings->oauthClient(AppEnvironmentType::production).consumerKey, "");   // not a text
    EXPECT_EQ(settings->oauthClient(AppEnvironmentType::development).consumerKey, "");  // missing
    EXPECT_EQ(settings->section("crashReporting")["apiKey"], "a");
    // Asking for a section that is not there gives an empty one, so a missing section and an empty
    // one look alike to this check.
    EXPECT_TRUE(settings->section("absent").empty());

    TemporaryFile broken("{not json");
    // A text that is not JSON and a path with no file both give no value at all, in contrast to
    // the gaps above, which still give settings.
    EXPECT_FALSE(EditionSettings::load(broken.path()).has_value());
    EXPECT_FALSE(EditionSettings::load("/nonexistent/editions.json").has_value());
}

// Sets a variable for the life of the object, restoring what was there.
class ScopedVariable {
public:
    // Keeps the pointer and does not copy the name, so the name must outlive the object; the tests
    // pass string literals.
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may become
        // invalid when the environment changes. A variable that is set but empty is kept as an
        // empty text, which differs from one that is not set.
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    // Runs also when an assertion ends the test early. A variable that did not exist before is
    // removed again instead of being left as an empty text.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    // No value means that the variable was not set when the object was made.
    std::optional<std::string> old_;
};

TEST(DevelopmentSettingsTest, OnlyADevelopmentBuildListensToTheVariables) {
    // The tests run on a development build; a packaged build is the same code with the flag off.
    EXPECT_TRUE(DevelopmentSettings::honoured());
    // All three variables stay set to the end of the test, so the packaged results below come from
    // the flag and not from a missing variable.
    ScopedVariable host("TESSEL_SERVICE_HOST", "127.0.0.1:8443");
    ScopedVariable ca("TESSEL_CA_FILE", "/tmp/other-ca.pem");
    ScopedVariable editions("TESSEL_EDITION_SETTINGS", "/somewhere/editions.json");

    // The flag is passed in as an argument, which lets one process see the behaviour of both kinds
    // of build.
    const auto development = DevelopmentSettings::fromEnvironment(true);
    EXPECT_EQ(development.serviceHost, "127.0.0.1:8443");
    EXPECT_EQ(development.caFile, std::filesystem::path("/tmp/other-ca.pem"));
    EXPECT_EQ(EditionSettings::candidateFiles(true).front(), "/somewhere/editions.json");

    const auto packaged = DevelopmentSettings::fromEnvironment(false);
    EXPECT_FALSE(packaged.serviceHost);
    EXPECT_FALSE(packaged.caFile);
    // Carries the check through to the address in use: with packaged settings the production
    // record keeps its own service address although the host variable is set.
    auto record = resolveAppEnvironment(AppEnvironmentType::production, AppTarget::lumora);
    EXPECT_EQ(applyDevelopmentSettings(record, packaged)->apiBaseURL(), record->apiBaseURL());
    // Neither the variable's file nor the compiled-in source tree is a place a packaged build
    // looks: it keeps only the places beside the program and the install prefix.
    const std::filesystem::path source = TESSEL_TEST_SOURCE_DIR;
    const auto developmentFiles = EditionSettings::candidateFiles(true);
    // The iterators below take one entry off each end, which requires at least two; the fatal
    // assertion stops the test before an invalid range is built.
    ASSERT_GE(developmentFiles.size(), 2u);
    EXPECT_EQ(developmentFiles.front(), "/somewhere/editions.json");
    // The source tree comes last, after the places that a packaged build has as well.
    EXPECT_EQ(developmentFiles.back(), source / "share/lumora/editions.json");
    // The packaged list is the development list without its first and last entry, in the same
    // order: variable, a, b, source becomes a, b.
    EXPECT_EQ(EditionSettings::candidateFiles(false),
              std::vector<std::filesystem::path>(developmentFiles.begin() + 1, developmentFiles.end() - 1));
}

TEST(EditionSettingsTest, TheOverrideIsLookedAtFirst) {
    // The variable is read during the call, so it is set just around it and removed before the
    // first assertion can leave the test.
    setenv("TESSEL_EDITION_SETTINGS", "/somewhere/editions.json", 1);
    // This form takes no flag; in the development build that runs the tests it does list the
    // variable's file.
    auto candidates = EditionSettings::candidateFiles();
    unsetenv("TESSEL_EDITION_SETTINGS");
    ASSERT_FALSE(candidates.empty());
    EXPECT_EQ(candidates.front(), "/somewhere/editions.json");
    // Without it, the executable's own folders come first.
    auto plain = EditionSettings::candidateFiles();
    // The list is built anew after the variable is gone, and front may only be called on a list
    // that is not empty.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.front().filename(), "editions.json");
    // Together with the file name check, this shows that the second list follows the environment
    // at the time of its own call and was not kept from the first.
    EXPECT_NE(plain.front(), "/somewhere/editions.json");
}

}  // namespace
}  // namespace tessel
