#pragma once
// Reading a report file back, for whoever looks at reports (and for tests).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::crashreporting {

struct CrashReportFile {
    enum class Kind { fatalSignal, uncaughtException, nonFatalError };

    Kind kind = Kind::fatalSignal;
    std::string name;
    std::string reason;
    std::int64_t timeMilliseconds = 0;
    int signal = 0;
    int pid = 0;
    std::string process;
    std::vector<std::uint64_t> frames;

    // Absent when the bytes are not a complete report.
    static std::optional<CrashReportFile> decode(const std::vector<std::uint8_t>& bytes);
    static std::optional<CrashReportFile> read(const std::filesystem::path& path);
    // The finished reports of a folder (not the ones being written), oldest name first.
    static std::vector<std::filesystem::path> list(const std::filesystem::path& folder);
};

}  // namespace platform::crashreporting
