// The host's initial download into a real replica folder (listing through the extension, fetches
// into the temporary folder, moves into place, state recorded) against a plain libcurl download
// of the same files from the same local fake service (its best of three runs), 8 transfers at a
// time for both, in the same run: 2,000 files of 4 KiB, the same with the service 10 ms away (each
// file's answer held that long, for both sides: a service on the network rather than on
// loopback), then one file of 256 MiB. Where rclone is installed, the same files served from a
// local folder by `rclone serve webdav` and copied by `rclone copy` (8 at a time, plain HTTP on
// loopback) give a peer's figure beside ours, for the runs without the added latency.

#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Data/DAO/OperationRecordDAOs.h"
#include "FakeService.h"
#include "FileProvider/Host/DomainHost.h"
#include "FileProviderExtension.h"
#include "HostBench.h"
#include "Managers/NetworkManager.h"
#include "Network/Route.h"

namespace {

using namespace bench;

size_t writeToFile(char* data, size_t size, size_t count, void* file) {
    return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

// Every id downloaded into `folder` by plain libcurl, kParallel at a time.
void curlDownload(const std::vector<std::int64_t>& ids, const std::string& base, const std::string& token,
                  const std::string& caPath, const fs::path& folder) {
    fs::create_directories(folder);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallel; ++w)
        workers.emplace_back([&] {
            CURL* curl = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
            headers = curl_slist_append(headers, "Accept: application/json");
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_CAINFO, caPath.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
            for (std::size_t i = next++; i < ids.size(); i = next++) {
                const auto path = folder / std::to_string(ids[i]);
                FILE* file = std::fopen(path.c_str(), "wb");
                curl_easy_setopt(curl, CURLOPT_URL, (base + "/item/" + std::to_string(ids[i])).c_str());
                curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
                curl_easy_perform(curl);
                std::fclose(file);
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        });
    for (auto& worker : workers) worker.join();
}

// The host's initial sync of the whole account into `folder / "replica"`; seconds taken.
double hostDownload(const fs::path& folder, std::size_t files) {
    const auto start = Clock::now();
    RunningHost running(folder);
    auto& driver = running.host->driver();
    driver.waitUntil([&] { return driver.statistics().downloads >= static_cast<int>(files); },
                     std::chrono::minutes(30));
    return seconds(Clock::now() - start);
}

// rclone on the PATH; none when it is not installed.
std::optional<fs::path> findRclone() {
    const char* path = getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t begin = 0; begin <= folders.size();) {
        auto end = std::min(folders.find(':', begin), folders.size());
        const auto candidate = fs::path(folders.substr(begin, end - begin)) / "rclone";
        if (end > begin && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return std::nullopt;
}

// `rclone copy` of everything `rclone serve webdav` serves from `source` into the fresh folder
// `target`, 8 transfers at a time; seconds taken by the copy, none when rclone failed.
std::optional<double> rcloneCopy(const fs::path& rclone, const fs::path& source, const fs::path& target) {
    using tessel::testing::ChildProcess;
    tessel::testing::ChildOptions options;
    options.mergeStandardError = true;
    ChildProcess server(
        rclone, {"serve", "webdav", source.string(), "--addr", "127.0.0.1:0", "--config", "/dev/null"},
        options);
    // "... WebDav Server started on http://127.0.0.1:PORT/"
    std::string url;
    while (auto line = server.readLine(std::chrono::seconds(30))) {
        if (auto at = line->find("http://"); at != std::string::npos) {
            url = line->substr(at);
            break;
        }
    }
    std::optional<double> taken;
    if (!url.empty()) {
        const auto start = Clock::now();
        ChildProcess copy(rclone,
                          {"copy", ":webdav:", target.string(), "--webdav-url", url, "--config", "/dev/null",
                           "--transfers", std::to_string(kParallel), "--checkers", std::to_string(kParallel)},
                          options);
        const auto output = copy.readAll(std::chrono::minutes(30));
        if (copy.wait() == 0)
            taken = seconds(Clock::now() - start);
        else
            std::fprintf(stderr, "rclone copy failed: %s\n", output.c_str());
    }
    server.sendSignal(SIGTERM);
    server.readAll(std::chrono::seconds(30));
    server.wait();
    return taken;
}

// `latency`: how long the service holds each file's answer, for both sides.
void run(const char* name, tessel::test::FakeService& service, int round, std::size_t count,
         std::size_t size, std::chrono::milliseconds latency = {}) {
    char pattern[] = "/tmp/tessel-bench-host-XXXXXX";
    if (!::mkdtemp(pattern)) std::exit(1);
    const fs::path folder = pattern;
    const std::string email = "bench" + std::to_string(round) + "@lumora.test";
    service.addUser(email, "secret");
    prepareRegistry(service, email, folder,
                    "bench.host." + std::to_string(getpid()) + "." + std::to_string(round));
    const auto root = std::to_string(tessel::RootConfigurationManager::shared()->getRootTesselId());
    std::vector<std::int64_t> ids;
    const auto source = folder / "source.bin";
    for (std::size_t i = 0; i < count; ++i) {
        if (i == 0 || size > 1 << 20)
            std::ofstream(source, std::ios::binary) << randomBytes(size, static_cast<unsigned>(i));
        auto answer =
            tessel::NetworkManager::uploadRequest(tessel::Route::uploadFile(root).url().absoluteString(),
                                                  source, "file " + std::to_string(i) + ".bin", std::nullopt);
        ids.push_back(nlohmann::json::parse(answer).at("id").get<std::int64_t>());
    }
    const auto token = tessel::Injected<tessel::TokenManagerKey>()->loadToken()->accessToken;

    if (latency.count() > 0)
        service.addFault(
            {{"method", "GET"}, {"path", "/item/[0-9]+$"}, {"delayMs", latency.count()}, {"times", -1}});
    // The best of three baseline runs: now and then one of its eight connections waits a second
    // (a connection attempt retried by TCP), which would flatter our side.
    double plain = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto target = folder / ("plain" + std::to_string(attempt));
        const auto plainStart = Clock::now();
        curlDownload(ids, service.baseUrl(), token, service.caPath(), target);
        const double taken = seconds(Clock::now() - plainStart);
        plain = attempt == 0 ? taken : std::min(plain, taken);
        fs::remove_all(target);
    }
    // The host flushes its placed files to disk before recording them; without this, that flush
    // would also write the baseline's copies, still unwritten on the same file system, into our
    // time. Outside both timings.
    ::sync();
    const double ours = hostDownload(folder, count);
    service.clearFaults();
    std::printf("%s (s): ours %.3f, baseline %.3f (libcurl, %d at a time, best of 3), ratio %.2f\n", name, ours,
                plain, kParallel, ours / plain);
    std::fflush(stdout);
    // The peer's figure: the same files from a local folder, written outside the timing.
    if (latency.count() > 0) {
        std::printf("%s beside a peer: skipped, the peer would serve without the added latency\n", name);
    } else if (const auto rclone = findRclone()) {
        const auto served = folder / "served";
        fs::create_directories(served);
        for (std::size_t i = 0; i < count; ++i)
            fs::copy_file(source, served / ("file " + std::to_string(i) + ".bin"));
        ::sync();
        if (const auto peer = rcloneCopy(*rclone, served, folder / "peer"))
            std::printf(
                "%s beside a peer (s): ours %.3f, rclone copy from rclone serve webdav %.3f (plain HTTP, %d "
                "at a time), ratio %.2f\n",
                name, ours, *peer, kParallel, ours / *peer);
        else
            std::printf("%s beside a peer: rclone did not complete the copy\n", name);
    } else {
        std::printf("%s beside a peer: skipped, rclone is not installed\n", name);
    }
    std::fflush(stdout);
    tessel::ServiceRegistry::shared().resetForTesting();
    fs::remove_all(folder);
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tessel::test::FakeService service;
    setenv("TESSEL_SERVICE_HOST", ("127.0.0.1:" + std::to_string(service.port())).c_str(), 1);
    setenv("TESSEL_CA_FILE", service.caPath().c_str(), 1);
    run("initial download of 2,000 files of 4 KiB", service, 1, 2000, 4096);
    run("initial download of 2,000 files of 4 KiB, the service 10 ms away", service, 3, 2000, 4096,
        std::chrono::milliseconds(10));
    run("initial download of one 256 MiB file", service, 2, 1, 256u << 20);
    curl_global_cleanup();
    return 0;
}
