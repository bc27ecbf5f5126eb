// Local files reaching the service through the host (watcher, quiet period, snapshots, the
// extension's creations) against the same uploads through the REST client directly, 8 at a time
// for both, in the same run: 2,000 files of 4 KiB created in the folder at once. Then the time from
// a local edit to the service holding the new contents, as p50 and p95 over 30 edits, while another
// device keeps adding files, so change runs and downloads go on all the time (the host's short
// polling adds its own change runs every 30 s). BENCH_HOST_LOG prints each edit's time.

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

        // Another device adds files, 20 at a time, each batch announced to the host as the
        // service's notice would; the next batch comes once the host brought the last one down.
        std::atomic<bool> editing{true};
        int remoteFiles = 0;
        const auto theirs = tessel::NetworkManager::createFolder("theirs", root);
        std::thread otherDevice([&] {
            while (editing) {
                const int downloads = host.host->driver().statistics().downloads;
                for (int i = 0; i < 20; ++i, ++remoteFiles)
                    tessel::NetworkManager::uploadRequest(
                        tessel::Route::uploadFile(std::to_string(theirs.itemId)).url().absoluteString(),
                        source / ("file " + std::to_string(remoteFiles % kFiles) + ".bin"),
                        "theirs " + std::to_string(remoteFiles) + ".bin", std::nullopt);
                host.host->signalEnumerator(fp::kWorkingSetContainerItemIdentifier);
                host.host->driver().waitUntil(
                    [&] { return !editing || host.host->driver().statistics().downloads >= downloads + 20; },
                    std::chrono::minutes(2));
            }
        });

        std::vector<double> latencies;
        const auto edited = folder / "replica" / "mine" / "file 0.bin";
        const auto identifier = host.host->state().itemAtPath("mine/file 0.bin")->identifier;
        for (int i = 0; i < 30; ++i) {
            int seen = host.modifications();
            const auto editStart = Clock::now();
            std::ofstream(edited, std::ios::binary) << randomBytes(4096, 100000u + static_cast<unsigned>(i));
            // Each modification the host completes is checked against the service's digest.
            for (;;) {
                host.host->driver().waitUntil([&] { return host.modifications() > seen; },
                                              std::chrono::minutes(2));
                seen = host.modifications();
                if (tessel::NetworkManager::getItem(identifier).sameContents(edited)) break;
                if (seconds(Clock::now() - editStart) > 120) break;
            }
            latencies.push_back(seconds(Clock::now() - editStart));
            if (getenv("BENCH_HOST_LOG")) std::fprintf(stderr, "edit %d: %.3f s\n", i, latencies.back());
        }
        editing = false;
        host.host->driver().noteProgress();
        otherDevice.join();
        std::printf(
            "local edit reaching the service while another device adds files (s, %d remote files): p50 %.3f, "
            "p95 %.3f\n",
            remoteFiles, percentile(latencies, 0.5), percentile(latencies, 0.95));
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
