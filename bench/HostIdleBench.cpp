// The real lumora-extension of a signed-in session (a throw-away home, the local fake service, a
// private session bus and keyring, as the end-to-end tests run it) with 100,000 files on the
// service: its peak resident memory during the initial sync (the kernel's high-water mark, read
// just before it stops) and the CPU it uses over a minute once everything is synced and nothing
// changes (its short polling goes on). Targets: under 150 MB, under 0.5 % of a core.
//
// BENCH_IDLE_ITEMS (files, default 100000) and BENCH_IDLE_SECONDS (the idle window, default 60)
// shorten a quick run. BENCH_HOST_LOG prints the host's own log (the bus's standard error) at the
// end.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>

#include "FileProvider/Host/FolderWatcher.h"
#include "HostEndToEnd.h"
#include "RecordingSystemLogger.h"

namespace {

namespace fs = std::filesystem;
namespace fp = platform::fileprovider;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long environmentNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    const long value = std::strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

// User plus system CPU time of a process, in seconds (fields 14 and 15 of /proc/<pid>/stat).
std::optional<double> cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(nameEnd + 2));  // from field 3, the state
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// A "VmHWM" or "VmRSS" line of /proc/<pid>/status, in MB.
std::optional<double> memoryMegabytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(key + ":")) continue;
        return std::stod(line.substr(key.size() + 1)) / 1024.0;  // the kernel writes kB
    }
    return std::nullopt;
}

// Counts the distinct files in the folder, following its inotify events.
class ArrivalCounter {
public:
    explicit ArrivalCounter(const fs::path& folder)
        : watcher_(
              folder,
              [this](std::vector<fp::WatchEvent> events) {
                  std::lock_guard lock(mutex_);
                  for (const auto& event : events) {
                      if (event.isFolder) continue;
                      if (event.kind == fp::WatchEvent::Kind::created ||
                          event.kind == fp::WatchEvent::Kind::moved)
                          files_.insert(event.path);
                  }
                  changed_.notify_all();
              },
              logger_) {
        // Files placed before the watch began: the watch exists now, so none is missed between.
        std::error_code error;
        std::lock_guard lock(mutex_);
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
             it.increment(error))
            if (it->is_regular_file()) files_.insert(fs::relative(it->path(), folder).string());
    }

    bool waitFor(std::size_t count, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return files_.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return files_.size();
    }

private:
    tessel::testing::RecordingSystemLogger logger_{"HostIdleBench"};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<std::string> files_;
    fp::FolderWatcher watcher_;
};

}  // namespace

int main() {
    const long files = environmentNumber("BENCH_IDLE_ITEMS", 100000);
    const long idleSeconds = environmentNumber("BENCH_IDLE_SECONDS", 60);
    const long folders = std::max(1L, files / 1000);
    const long perFolder = files / folders;
    const long total = folders * perFolder;

    tessel::testing::HostEndToEnd session;
    session.fake().adminPost("/__admin/seed", {{"folders", folders}, {"files", perFolder}, {"size", 1024}});

    const auto start = Clock::now();
    const auto signIn = session.signIn();
    if (signIn.status != 0 || !session.waitForBusName(signIn.domain)) {
        std::cerr << "the session did not start its host: " << signIn.errors << session.busErrors();
        return 1;
    }
    const auto host = session.busNameOwner(signIn.domain);
    if (!host) return 1;
    ArrivalCounter arrivals(signIn.folder);
    if (!arrivals.waitFor(std::size_t(total), 3600s)) {
        std::cerr << "only " << arrivals.count() << " of " << total << " files arrived within an hour\n";
        return 1;
    }
    const double syncSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // The host records what it placed after the last file lands: the idle window starts once two
    // seconds in a row cost it under 5 % of a core (ten minutes at most).
    for (const auto settleEnd = Clock::now() + 10min; Clock::now() < settleEnd;) {
        const auto before = cpuSeconds(*host);
        std::this_thread::sleep_for(2s);
        const auto after = cpuSeconds(*host);
        if (!before || !after || *after - *before < 0.1) break;
    }
    const auto idleStart = Clock::now();
    const auto cpuBefore = cpuSeconds(*host);
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const auto cpuAfter = cpuSeconds(*host);
    const double window = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const auto peak = memoryMegabytes(*host, "VmHWM");
    const auto resident = memoryMegabytes(*host, "VmRSS");
    if (!cpuBefore || !cpuAfter || !peak || !resident || session.busNameOwner(signIn.domain) != host) {
        std::cerr << "the host ended during the measurement\n" << session.busErrors();
        return 1;
    }

    std::printf("initial sync of %ld files of 1 KiB in %ld folders by the host (s): %.1f\n", total, folders,
                syncSeconds);
    std::printf(
        "peak resident memory of the host during the initial sync of %ld items (MB): ours %.1f (target under "
        "150); resident when idle: %.1f\n",
        total + folders, *peak, *resident);
    std::printf(
        "idle CPU of the host with %ld items synced (%% of a core over %.0f s): ours %.3f (target under "
        "0.5)\n",
        total + folders, window, 100.0 * (*cpuAfter - *cpuBefore) / window);
    std::fflush(stdout);
    if (std::getenv("BENCH_HOST_LOG")) std::cerr << session.busErrors();
    return 0;
}
