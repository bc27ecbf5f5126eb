/*
 * Builds the sync extension inside the test process, points it at a local fake service and takes
 * it down again after each test. The fake starts once for the whole run; each SetUp then empties
 * and refills the shared service registry, stores tokens for a new user, and only then makes the
 * extension. The helpers act on the service as that user, or read the rows that the extension's
 * bookkeeping has written. The tests share the fake and the registry, so TearDown clears scripted
 * faults and registry entries, while user names and store groups are made unique.
 */
#include "ExtensionIntegrationFixture.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <random>

#include "Auth/TokenManager.h"
#include "DI/DistributedNotificationCenterKey.h"
#include "DI/ServiceRegistry.h"
#include "Data/DAO/OperationRecordDAOs.h"
#include "Domain/OperationHistory/StoreFileModificationUseCase.h"
#include "Domain/Coding/JsonCodec.h"
#include "Environments/ResolveAppEnvironment.h"
#include "Http/EventMonitor.h"
#include "InMemoryKeychain.h"
#include "LocalItemRepositoryImpl.h"
#include "Managers/HTTPSession.h"
#include "Managers/KeychainKey.h"
#include "Managers/NetworkManager.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"
#include "Network/Route.h"
#include "TesselDAO/CoreData/CoreDataModel.h"

namespace tessel::testing {

namespace {

test::FakeService* service = nullptr;

// Starts the fake before anything reads the development settings, which every session reads
// once per process.
class FakeServiceEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        service = new test::FakeService();
        // The port is known only once the fake is running, hence the construction first. The last
        // argument lets the value replace one inherited from the shell, and setenv copies the
        // text, so the temporary string may go.
        setenv("TESSEL_SERVICE_HOST", ("127.0.0.1:" + std::to_string(service->port())).c_str(), 1);
        setenv("TESSEL_CA_FILE", service->caPath().c_str(), 1);
    }
    void TearDown() override {
        delete service;
        service = nullptr;
    }
};
// The variable exists to make this call run during static initialisation, before the tests start.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new FakeServiceEnvironment);

// The store lives in the data folder of the whole test run, which outlives each test's process:
// a process id alone comes back on a busy machine, and the next test would open the rows an
// earlier one left.
std::string uniqueGroup() {
    // The counter separates groups within one process and the random number separates processes
    // that got the same id: process 4242 starts with "test.extension.integration.4242.<random>.0".
    static std::atomic<int> counter{0};
    return "test.extension.integration." + std::to_string(getpid()) + "." +
           std::to_string(std::random_device{}()) + "." + std::to_string(counter++);
}

// The polling loop's sleep: it waits until the test ends, so no test sees a polling signal.
bool sleepUntilStopped(std::chrono::nanoseconds, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is constantly false and nobody notifies, so only the stop request ends the
    // wait. The plain condition_variable has no overload that takes a stop token.
    never.wait(lock, stop, [] { return false; });
    return false;
}

}  // namespace

// Dereferences without a check, so it may be called only between the environment's SetUp and
// TearDown, not from a static initialiser.
test::FakeService& fakeService() {
    return *service;
}

void ExtensionIntegrationFixture::SetUp() {
    static std::atomic<int> users{0};
    auto& registry = ServiceRegistry::shared();
    registry.resetForTesting();
    installAppEnvironment();
    registry.install<KeychainKey>(std::make_shared<InMemoryKeychain>());
    suite = std::make_shared<platform::defaults::Suite>(folder.path() / "UserDefaults.sqlite");
    registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));
    registry.install<DistributedNotificationCenterKey>(std::make_shared<IgnoredNotifications>());
    HTTPSessions::Options options;
    options.syncMonitor = std::make_shared<platform::http::EventMonitor>();
    options.retryDelay = [](double) { return std::chrono::milliseconds(0); };  // a busy service at once
    registry.install<HTTPSessionsKey>(std::make_shared<HTTPSessions>(options));
    stack = std::make_shared<dao::CoreDataStack>(uniqueGroup(), dao::AppTarget::appExtension,
                                                 coreDataModelURL("Extension"), "Extension", true);
    registry.install<dao::CoreDataStackKey>(stack);
    registry.install<LocalItemRepositoryKey>(std::make_shared<LocalItemRepositoryImpl>());
    registry.install<dao::PersistentHistoryObserverKey>(std::make_shared<CountingHistoryObserver>());

    // The counter is static and outlives each fixture, so the first two users of process 4242 are
    // reader4242.1 and reader4242.2.
    email = "reader" + std::to_string(getpid()) + "." + std::to_string(++users) + "@lumora.test";
    fakeService().addUser(email, "secret");
    auto issued = fakeService().issueToken(email);
    Injected<TokenManagerKey>()->saveToken({issued["access_token"].get<std::string>(),
                                            issued["refresh_token"].get<std::string>(), std::nullopt});

    FileProviderExtension::Environment environment;
    environment.bootstrapRegistry = false;
    environment.version = "1.2.3";
    environment.managerForDomain = [this](const platform::fileprovider::Domain&) { return manager; };
    environment.now = [this] { return clock(); };
    environment.sleep = sleepUntilStopped;
    // The runner is lent as a raw pointer and the lambdas above capture the fixture, so the
    // extension has to be finished with before either goes; TearDown sees to that.
    environment.runner = runner.get();
    extension = FileProviderExtension::make({"com.veltiq.tessel.tests.ExtensionIntegration", email},
                                            std::move(environment));
    // Drops what the setup itself left in the log, so requestsTo starts from nothing in the test
    // body.
    fakeService().clearRequests();
}

void ExtensionIntegrationFixture::TearDown() {
    // TearDown also runs when SetUp failed, and then there may be no extension yet. Otherwise it
    // is invalidated first and released only after the runner has joined the tasks that may still
    // use it.
    if (extension) extension->invalidate();
    runner.reset();  // joins every task before the registry and folders go
    extension.reset();
    ServiceRegistry::shared().resetForTesting();
    // The service outlives the test: a fault it scripted must not answer the next one's requests.
    fakeService().clearFaults();
}

std::int64_t ExtensionIntegrationFixture::rootId() {
    // Through the stored configuration, as the extension reads it: from here on the root's
    // identifier is the root container in every item handed to the host.
    return RootConfigurationManager::shared()->getRootTesselId();
}

// These requests enter the fake's log beside the extension's own, so a test that counts requests
// clears the log after making its folders.
Item ExtensionIntegrationFixture::createFolder(const std::string& name, std::int64_t parentId) {
    return NetworkManager::createFolder(name, std::to_string(parentId));
}

Item ExtensionIntegrationFixture::uploadFile(const std::string& name, std::int64_t parentId,
                                             const std::string& contents) {
    static std::atomic<int> files{0};
    const auto path = folder.path() / ("upload-" + std::to_string(++files));
    // The temporary stream closes at the end of this statement, which puts the contents on disk
    // before the upload reads the file.
    std::ofstream(path, std::ios::binary) << contents;
    auto body = NetworkManager::uploadRequest(Route::uploadFile(std::to_string(parentId)).path, path, name,
                                              std::nullopt);
    return coding::decodeData<Item>(body);
}

// The method must match exactly, the path only at its start, so a prefix ending in "/item/4" would
// also match item 42. Entries keep the order of the log.
std::vector<nlohmann::json> ExtensionIntegrationFixture::requestsTo(const std::string& method,
                                                                    const std::string& pathPrefix) {
    std::vector<nlohmann::json> found;
    for (const auto& entry : fakeService().requests()) {
        if (entry.value("method", "") == method && entry.value("path", "").starts_with(pathPrefix))
            found.push_back(entry);
    }
    return found;
}

// The extension reaches this through its environment and may do so from a task while the test
// calls setClock, hence the lock in both.
ExtensionIntegrationFixture::Date ExtensionIntegrationFixture::clock() const {
    std::lock_guard lock(clockMutex_);
    return clock_.value_or(platform::foundation::now());
}

void ExtensionIntegrationFixture::setClock(Date date) {
    std::lock_guard lock(clockMutex_);
    clock_ = date;
}

std::vector<UnsyncedItem> ExtensionIntegrationFixture::unsyncedRows() {
    // Waits for pending writes first; otherwise a row still on its way to the store would be
    // missing from the result.
    Injected<StoreFileModificationUseCaseKey>()->waitForWrites();
    return ServiceRegistry::shared().get<UnsyncedItemDAOKey>()->fetchAll(std::nullopt, {});
}

std::vector<OperationHistory> ExtensionIntegrationFixture::historyRows() {
    Injected<StoreFileModificationUseCaseKey>()->waitForWrites();
    std::vector<OperationHistory> records;
    auto& context = stack->persistentContainer()->backgroundManagedContext();
    for (auto& object : context.fetch({"OperationHistory", std::nullopt, {}, 0}))
        records.push_back(OperationHistory::map(OperationHistory::Entity(std::move(object))));
    return records;
}

}  // namespace tessel::testing
