// Local files reaching the service through the host (watcher, quiet period, snapshots, the
// extension's creations) against the same uploads through the REST client directly, 8 at a time
// for both, in the same run: 2,000 files of 4 KiB created in the folder at once. Then the time from
// a local edit to the service holding it, as p50 and p95 over 20 edits.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Auth/TokenManager.h"
#include "DI/ServiceRegistry.h"
#include "Data/DAO/OperationRecordDAOs.h"
#include "Defaults/Suite.h"
#include "Environments/ResolveAppEnvironment.h"
#include "FakeService.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProviderExtension.h"
#include "InMemoryKeychain.h"
#include "LocalItemRepositoryImpl.h"
#include "Managers/HTTPSession.h"
#include "Managers/KeychainKey.h"
#include "Managers/NetworkManager.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"
#include "Network/Route.h"
#include "TesselDAO/CoreData/CoreDataModel.h"
#include "TesselDAO/CoreData/CoreDataStack.h"
#include "Utils/RootItemIdSource.h"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using Clock = std::chrono::steady_clock;
constexpr int kParallel = 8;

double seconds(Clock::duration elapsed) {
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

struct Account {
    std::unique_ptr<tessel::test::FakeService> service;
    std::string email;
    std::int64_t root = 0;
};

// Signs a fresh user in and wires the extension's registry as the extension process does.
void prepareRegistry(tessel::test::FakeService& service, const std::string& email, const fs::path& folder,
                     int round) {
    auto& registry = tessel::ServiceRegistry::shared();
    registry.resetForTesting();
    tessel::installAppEnvironment();
    registry.install<tessel::KeychainKey>(std::make_shared<tessel::testing::InMemoryKeychain>());
    registry.install<tessel::UserDefaultsManagerKey>(std::make_shared<tessel::UserDefaultsManager>(
        std::make_shared<platform::defaults::Suite>(folder / "UserDefaults.sqlite")));
    registry.install<tessel::HTTPSessionsKey>(std::make_shared<tessel::HTTPSessions>());
    registry.install<tessel::dao::CoreDataStackKey>(std::make_shared<tessel::dao::CoreDataStack>(
        "bench.host.upload." + std::to_string(getpid()) + "." + std::to_string(round),
        tessel::dao::AppTarget::appExtension, tessel::coreDataModelURL("Extension"), "Extension", true));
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

std::string randomBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937_64 random(seed);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto value = random();
        std::memcpy(bytes.data() + i, &value, 8);
    }
    return bytes;
}

// The same files uploaded straight through the REST client, kParallel at a time; seconds taken.
double plainUpload(const fs::path& source, const std::string& parent, std::size_t count) {
    const auto start = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++)
                tessel::NetworkManager::uploadRequest(
                    tessel::Route::uploadFile(parent).url().absoluteString(),
                    source / ("file " + std::to_string(i) + ".bin"), "plain " + std::to_string(i) + ".bin",
                    std::nullopt);
        });
    for (auto& worker : workers) worker.join();
    return seconds(Clock::now() - start);
}

struct Host {
    platform::foundation::TaskRunner runner;
    std::unique_ptr<fp::DomainHost> host;
    std::shared_ptr<tessel::FileProviderExtension> extension;

    explicit Host(const fs::path& folder) {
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
    ~Host() {
        host->stop();
        extension->invalidate();
    }
    int creations() { return host->sender()->statistics().creations; }
    int modifications() { return host->sender()->statistics().modifications; }
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

}  // namespace

int main() {
    tessel::test::FakeService service;
    setenv("TESSEL_SERVICE_HOST", ("127.0.0.1:" + std::to_string(service.port())).c_str(), 1);
    setenv("TESSEL_CA_FILE", service.caPath().c_str(), 1);
    char pattern[] = "/tmp/tessel-bench-upload-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    const std::string email = "upload@lumora.test";
    service.addUser(email, "secret");
    prepareRegistry(service, email, folder, 1);
    const auto root = std::to_string(tessel::RootConfigurationManager::shared()->getRootTesselId());

    constexpr std::size_t kFiles = 2000;
    const auto source = folder / "source";
    fs::create_directories(source);
    for (std::size_t i = 0; i < kFiles; ++i)
        std::ofstream(source / ("file " + std::to_string(i) + ".bin"), std::ios::binary)
            << randomBytes(4096, static_cast<unsigned>(i));
    // The host runs first, so it has no other files of the account to bring down meanwhile.
    double ours = 0;
    {
        Host host(folder);
        host.host->driver().waitUntilIdle(std::chrono::minutes(1));
        const auto start = Clock::now();
        fs::copy(source, folder / "replica" / "mine");
        host.host->driver().waitUntil([&] { return host.creations() >= static_cast<int>(kFiles) + 1; },
                                      std::chrono::minutes(30));
        ours = seconds(Clock::now() - start);

        std::vector<double> latencies;
        const auto edited = folder / "replica" / "mine" / "file 0.bin";
        for (int i = 0; i < 20; ++i) {
            const int before = host.modifications();
            const auto editStart = Clock::now();
            std::ofstream(edited, std::ios::binary) << randomBytes(4096, 100000u + static_cast<unsigned>(i));
            host.host->driver().waitUntil([&] { return host.modifications() > before; },
                                          std::chrono::minutes(1));
            latencies.push_back(seconds(Clock::now() - editStart));
        }
        std::printf("local edit reaching the service (s): p50 %.3f, p95 %.3f\n", percentile(latencies, 0.5),
                    percentile(latencies, 0.95));
    }
    const auto plainFolder = tessel::NetworkManager::createFolder("plain", root);
    const double plain = plainUpload(source, std::to_string(plainFolder.itemId), kFiles);
    std::printf(
        "2,000 files of 4 KiB created in the folder until all are on the service (s): ours %.3f, "
        "baseline %.3f (REST client, %d at a time), ratio %.2f\n",
        ours, plain, kParallel, ours / plain);
    tessel::ServiceRegistry::shared().resetForTesting();
    fs::remove_all(folder);
    return 0;
}
