#include "Managers/RemoteLoggerService.h"

#include "CrashReporting/CrashReporter.h"
#include "DI/ServiceRegistry.h"
#include "Environments/AppEnvironment.h"

namespace tessel {

RemoteLoggerService::RemoteLoggerService(std::shared_ptr<const RemoteLoggerProjectKeys> keys,
                                         std::shared_ptr<StandardUserDefaults> userDefaults)
    : keys(std::move(keys)), userDefaults(std::move(userDefaults)) {}

void RemoteLoggerService::configure() {
    // An uncaught exception ends the process (and leaves a crash report) rather than being only
    // logged; in C++ it always does, the default records the intent for whoever reads it.
    userDefaults->registerDefaults({{"NSApplicationCrashOnExceptions", true}});

    platform::crashreporting::Options options(keys->appID(), keys->senderID());
    options.apiKey = keys->apiKey();
    options.databaseURL = keys->databaseURL();
    options.projectID = keys->projectID();
    options.storageBucket = keys->storageBucket();
    auto appName = ServiceRegistry::shared().get<AppEnvironmentKey>()->appName();
    auto folder = platform::crashreporting::defaultReportsFolder(appName);
    if (!folder) return;
    options.reportsFolder = *folder;
    platform::crashreporting::CrashReporter::shared().configure(options);
}

}  // namespace tessel
