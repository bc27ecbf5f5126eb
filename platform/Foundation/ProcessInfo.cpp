/*
 * Reads facts about the process from /proc and the environment, giving an absent value on failure.
 */
#include "Foundation/ProcessInfo.h"

#include <cstdlib>
#include <system_error>

namespace platform::foundation {

std::optional<std::filesystem::path> executablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to empty text still yields a string.
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace platform::foundation
