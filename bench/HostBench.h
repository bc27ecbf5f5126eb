#pragma once
// What the host benchmarks share: a fresh user of the local fake service signed in, the
// extension's registry wired as the extension process wires it, and a domain host running the
// extension over a folder.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Defaults/Suite.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FakeService.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProviderExtension.h"
#include "InMemoryKeychain.h"
#include "Keychain/SecretServiceKeychain.h"
#include "LocalItemRepositoryImpl.h"
#include "Managers/HTTPSession.h"
#include "Managers/KeychainKey.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "TesselDAO/CoreData/PersistentHistory/PersistentHistoryObserver.h"
#include "Utils/RootItemIdSource.h"

namespace bench {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using Clock = std::chrono::steady_clock;
constexpr int kParallel = 8;

inline double seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

class FixedRootItemId final : public tessel::RootItemIdSource {
public:
    explicit FixedRootItemId(std::int64_t id) : id_(id) {}
    std::optional<std::int64_t> storedRootItemId() override { return id_; }
    std::int64_t fetchAndStoreRootItemId(std::stop_token) override { return id_; }

private:
    std::int64_t id_;
};

class NoHistoryObserver final : public tessel::dao::PersistentHistoryObserver {
public:
    void startObserving() override {}
    void cleanHistory() override {}
};

// Signs a fresh user in and wires the extension's registry as the extension process does.
// `store` names the extension's store, unique per round.
inline void prepareRegistry(tessel::test::FakeService& service, const std::string& email,
                            const fs::path& folder, const std::string& store) {
    auto& registry = tessel::ServiceRegistry::shared();
    registry.resetForTesting();
    tessel::installAppEnvironment();
    // BENCH_KEYRING=1 (inside a session bus with a keyring, as scripts/test provides) reads the
    // token from the session's keyring, as the installed host does; by default an in-memory one.
    if (getenv("BENCH_KEYRING"))
        registry.install<tessel::KeychainKey>(std::make_shared<platform::keychain::SecretServiceKeychain>());
    else
        registry.install<tessel::KeychainKey>(std::make_shared<tessel::testing::InMemoryKeychain>());
    registry.install<tessel::UserDefaultsManagerKey>(std::make_shared<tessel::UserDefaultsManager>(
        std::make_shared<platform::defaults::Suite>(folder / "UserDefaults.sqlite")));
    registry.install<tessel::HTTPSessionsKey>(std::make_shared<tessel::HTTPSessions>());
    registry.install<tessel::dao::CoreDataStackKey>(std::make_shared<tessel::dao::CoreDataStack>(
        store, tessel::dao::AppTarget::appExtension, tessel::coreDataModelURL("Extension"), "Extension",
        true));
    registry.install<tessel::LocalItemRepositoryKey>(std::make_shared<tessel::LocalItemRepositoryImpl>());
    registry.install<tessel::dao::PersistentHistoryObserverKey>(std::make_shared<NoHistoryObserver>());
    auto issued = service.issueToken(email);
    tessel::Injected<tessel::TokenManagerKey>()->saveToken({issued["access_token"].get<std::string>(),
                                                            issued["refresh_token"].get<std::string>(),
                                                            std::nullopt});
    tessel::RootConfigurationManager::shared()->clean();
    auto root = tessel::RootConfigurationManager::shared()->getRootTesselId();
    registry.install<tessel::RootItemIdSourceKey>(std::make_shared<FixedRootItemId>(root));
}

inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

// A domain host over `folder / "replica"` running the extension, until destroyed. BENCH_HOST_LOG
// in the environment prints the host's log lines with their times.
struct RunningHost {
    platform::foundation::TaskRunner runner;
    std::unique_ptr<fp::DomainHost> host;
    std::shared_ptr<tessel::FileProviderExtension> extension;

    explicit RunningHost(const fs::path& folder) {
        fp::DomainHost::Options options;
        options.replicaRoot = folder / "replica";
        options.stateFolder = folder / "state";
        options.temporaryFolder = folder / "host-tmp";
        options.domainIdentifier = "com.veltiq.tessel.bench.Host";
        const auto start = Clock::now();
        options.log = [start](const std::string& line) {
            if (getenv("BENCH_HOST_LOG"))
                std::fprintf(stderr, "%.3f %s\n", seconds(Clock::now() - start), line.c_str());
        };
        host = std::make_unique<fp::DomainHost>(options);
        tessel::FileProviderExtension::Environment environment;
        environment.bootstrapRegistry = false;
        environment.version = "bench";
        environment.managerForDomain = [manager = host->manager()](const fp::Domain&) { return manager; };
        environment.runner = &runner;
        extension =
            tessel::FileProviderExtension::make({"com.veltiq.tessel.bench.Host", "bench"}, environment);
        host->start(extension);
    }
    ~RunningHost() {
        host->stop();
        extension->invalidate();
    }
};

}  // namespace bench
