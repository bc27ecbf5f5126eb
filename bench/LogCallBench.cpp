// Cost of one log call on the calling thread, against a plain fprintf of the same message to a
// file. The writer's own work (formatting, the day file, the system log) is left out: each batch
// is drained before the next one is timed.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Logger/FileLogger.h"
#include "Logger/TesselLogger.h"

namespace {

using Clock = std::chrono::steady_clock;

double nanosPerCall(Clock::duration elapsed, int calls) {
    return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

}  // namespace

int main() {
    char folder[] = "/tmp/tessel-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    ::setenv("XDG_STATE_HOME", folder, 1);
    // The writer also sends each entry to the system log; without journald that is standard
    // error, which would drown the result.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;

    constexpr int kBatch = 2000, kBatches = 50;
    const std::string message = "Uploaded file 2024-03-07 report.pdf (41 236 bytes) to folder 123456789";
    tessel::TesselLogger logger("LogCallBench");

    const std::string baselinePath = std::string(folder) + "/baseline.log";
    std::FILE* baseline = std::fopen(baselinePath.c_str(), "a");
    if (!baseline) return 1;

    std::vector<double> ours, plain;
    for (int round = 0; round < kBatches; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) logger.info(message);
        ours.push_back(nanosPerCall(Clock::now() - start, kBatch));
        tessel::TesselLogger::sharedFileLogger().flush();

        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) std::fprintf(baseline, "[%s] %s\n", "LogCallBench", message.c_str());
        plain.push_back(nanosPerCall(Clock::now() - start, kBatch));
        std::fflush(baseline);
    }
    std::fclose(baseline);

    // Medians: a batch that met a page fault or a context switch says nothing of the call.
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const double x = median(ours), y = median(plain);
    std::printf(
        "log call on the calling thread (ns): ours %.1f, baseline %.1f (fprintf to a file), ratio %.2f\n", x,
        y, x / y);
    std::filesystem::remove_all(folder);
    return 0;
}
