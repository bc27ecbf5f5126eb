#include "ConflictNaming.h"

#include <unistd.h>

#include <cmath>
#include <ctime>

#include "NameRules.h"

namespace tessel {

namespace {
// A host name is a DNS label list: 63 characters is the longest label a name may safely carry.
constexpr std::size_t kHostNameLimit = 63;

bool hostNameCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}
}  // namespace

std::optional<std::string> getHostName() {
    char buffer[1025] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    std::string raw(buffer);
    // The name becomes part of a file name: nothing of it may add a path separator, a control
    // character or a look-alike code point.
    std::string safe;
    for (unsigned char c : raw) {
        if (safe.size() == kHostNameLimit) break;
        safe.push_back(hostNameCharacter(c) ? static_cast<char>(c) : '-');
    }
    if (safe.empty()) return std::nullopt;
    return safe;
}

std::pair<std::string, std::string> splitFilename(const std::string& name) {
    std::string extension = pathExtension(name);
    if (extension.empty()) {
        // "a." splits into "a" and "": the trailing dot is the (empty) extension's.
        if (name.size() > 1 && name.back() == '.') return {name.substr(0, name.size() - 1), ""};
        return {name, ""};
    }
    return {name.substr(0, name.size() - extension.size() - 1), extension};
}

std::string conflictRename(const std::string& name, const std::string& suffix,
                           platform::foundation::Date now) {
    const auto seconds = static_cast<std::time_t>(std::floor(platform::foundation::unixSeconds(now)));
    std::tm local{};
    char stamp[32] = {};
    if (localtime_r(&seconds, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    auto [base, extension] = splitFilename(name);
    return base + "_conflict_" + stamp + "_" + suffix + "." + extension;
}

}  // namespace tessel
