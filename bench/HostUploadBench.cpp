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

#include "Data/DAO/OperationRecordDAOs.h"
#include "FakeService.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProviderExtension.h"
#include "HostBench.h"
#include "Managers/NetworkManager.h"
#include "Network/Route.h"

namespace {

using namespace bench;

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

struct Host : RunningHost {
    using RunningHost::RunningHost;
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
    prepareRegistry(service, email, folder, "bench.host.upload." + std::to_string(getpid()));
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
