// SHA-1 of a file read in 256 KiB chunks, against the system's sha1sum over the same file (warm
// page cache for both). The chunked read keeps memory bounded; this shows what it costs.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Utils/SHA1.h"
#include "Utils/URLExtensions.h"

namespace {
using Clock = std::chrono::steady_clock;

double millis(Clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// Takes its own copy because nth_element reorders it. Needs at least one value; with the seven
// rounds of main, index 7 / 2 = 3 is the fourth smallest.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}
}  // namespace

int main() {
    // A writable array, since mkdtemp replaces the X's in place.
    char folder[] = "/tmp/tessel-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 1;
    const std::filesystem::path file = std::filesystem::path(folder) / "contents.bin";
    {
        // The inner scope closes the stream, so all the bytes are flushed before anything reads
        // the file.
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        // The cast keeps bits 24 to 31 of the product: i = 1 gives 0x9E, i = 2 gives 0x3C.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 24);
        for (int i = 0; i < 64; ++i) out << block;  // 64 MiB
    }
    const std::string command = "sha1sum '" + file.string() + "' > /dev/null";

    std::vector<double> ours, plain;
    std::string oursHex;
    for (int round = 0; round < 7; ++round) {
        auto start = Clock::now();
        auto digest = tessel::sha1(file);
        // Stops the clock before the result check and hex conversion.
        ours.push_back(millis(Clock::now() - start));
        if (!digest) return 1;
        oursHex = tessel::hexString(*digest);

        start = Clock::now();
        // This timing also includes starting the shell and the sha1sum process.
        if (std::system(command.c_str()) != 0) return 1;
        plain.push_back(millis(Clock::now() - start));
    }
    std::filesystem::remove_all(folder);
    const double x = median(ours), y = median(plain);
    // A ratio above 1 means ours took longer.
    std::printf("sha1 of a 64 MiB file (ms): ours %.1f, baseline %.1f (sha1sum), ratio %.2f\n", x, y, x / y);
    return 0;
}
