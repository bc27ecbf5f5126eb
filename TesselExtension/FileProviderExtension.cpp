// Start-up and end of the extension object.

#include "FileProviderExtension.h"

#include <system_error>

#include "Auth/AuthService.h"
#include "Environments/AppEnvironment.h"
#include "FileProvider/FileProviderError.h"
#include "Foundation/Fatal.h"
#include "LocalItemRepositoryImpl.h"
#include "Managers/RootConfigurationManager.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserverImpl.h"
#include "TesselDAO/CoreData/PersistentHistory/SuiteHistoryDefaults.h"
#include "WorkingSetEnumerator.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {
std::string describe(const fp::Domain& domain) {
    return "<Domain identifier: " + domain.identifier + ", displayName: " + domain.displayName + ">";
}
}  // namespace

void FileProviderExtension::bootstrap() {
    auto& registry = ServiceRegistry::shared();
    // The edition record is the process's, installed once at its start: every value built from
    // here on reads it (the App Group of the store, the notification names, the log folder), and
    // the process read it already to find the domain's folder.
    const std::string appGroup = registry.get<AppEnvironmentKey>()->userDefaultsAppGroupIdentifier();
    registry.install<dao::CoreDataStackKey>(std::make_shared<dao::CoreDataStack>(
        appGroup, dao::AppTarget::appExtension, coreDataModelURL("Extension"), "Extension", true));
    registry.install<LocalItemRepositoryKey>(std::make_shared<LocalItemRepositoryImpl>());
    registry.install<dao::PersistentHistoryObserverKey>(std::make_shared<dao::PersistentHistoryObserverImpl>(
        dao::AppTarget::appExtension, dao::SuiteHistoryDefaults::shared()));
}

std::shared_ptr<FileProviderExtension> FileProviderExtension::make(fp::Domain domain,
                                                                   Environment environment) {
    return std::shared_ptr<FileProviderExtension>(
        new FileProviderExtension(std::move(domain), std::move(environment)));
}

FileProviderExtension::FileProviderExtension(fp::Domain domain, Environment environment)
    : environment_(std::move(environment)), lastActivityDate_(environment_.now()) {
    if (environment_.bootstrapRegistry) bootstrap();
    domain_ = std::move(domain);
    if (environment_.managerForDomain) manager_ = environment_.managerForDomain(domain_);
    if (!manager_) foundation::fatalError("Failed to create manager for domain " + describe(domain_));
    workingSetEnumerator_ = Enumerator::make<WorkingSetEnumerator>(
        manager_, runner(), WorkingSetEnumerator::Service::live(), environment_.now);
    try {
        temporaryDirectoryURL_ = manager_->temporaryDirectoryURL();
    } catch (const std::exception& e) {
        foundation::fatalError(std::string("No temporary folder for domain ") + describe(domain_) + ": " +
                               e.what());
    }
    std::error_code error;
    std::filesystem::create_directories(temporaryDirectoryURL_, error);
    if (error) extensionLogger().error("Cannot create internal folder: " + temporaryDirectoryURL_.string());
    // Built now so the process's one sign-in service exists from the start.
    ServiceRegistry::shared().get<AuthServiceKey>();
    RootConfigurationManager::shared()->clean();
    persistentHistoryObserver->startObserving();
    manager_->signalErrorResolved(fp::fileProviderError(fp::FileProviderErrorCode::serverUnreachable),
                                  [](ErrorPtr) {});
    extensionLogger().info("start the extension: version " + environment_.version.value_or("unknown"));
}

FileProviderExtension::~FileProviderExtension() = default;

void FileProviderExtension::invalidate() {
    extensionLogger().info("stop the extension");
    invalidated_ = true;
    std::lock_guard lock(pollLock_);
    // The loop clears the handle itself when it ends.
    if (shortPollTask_) shortPollTask_->cancel();
}

void FileProviderExtension::recordActivity() {
    lastActivityDate_ = now();
    startShortPolling();
}

}  // namespace tessel
