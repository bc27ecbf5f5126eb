#include "FileProvider/Host/ProcessUmask.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>

namespace platform::fileprovider {

namespace {

// The kernel shows the mask in /proc/self/status ("Umask:\t0022") since Linux 4.7.
std::optional<mode_t> umaskFromStatus() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        try {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

mode_t readUmask() {
    if (auto mask = umaskFromStatus()) return *mask;
    // Read by setting it: for that moment the strictest mask, so a file another thread creates
    // meanwhile is at worst more private than asked, never less.
    const mode_t mask = ::umask(S_IRWXG | S_IRWXO);
    ::umask(mask);
    return mask & 0777;
}

}  // namespace

mode_t processUmask() {
    static const mode_t mask = readUmask();
    return mask;
}

mode_t newFileMode() {
    return 0666 & ~processUmask();
}

}  // namespace platform::fileprovider
