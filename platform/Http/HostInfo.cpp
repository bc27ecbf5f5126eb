#include "Http/HostInfo.h"

#include <sys/utsname.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0.0.0"
#endif

namespace platform::http {

namespace {
// The application's own id for sd_id128_get_machine_app_specific(): stable forever, so the
// device keeps its identity across versions.
constexpr sd_id128_t kApplicationId =
    SD_ID128_MAKE(6b, 2e, 91, 0c, 4f, d3, 4a, 57, 9e, 18, 3c, a4, 70, 5b, e2, 11);
}  // namespace

std::optional<std::string> HostInfo::applicationSpecificMachineId() {
    sd_id128_t id;
    if (sd_id128_get_machine_app_specific(kApplicationId, &id) < 0) return std::nullopt;
    char text[SD_ID128_STRING_MAX];
    return std::string(sd_id128_to_string(id, text));
}

std::optional<std::string> HostInfo::computerName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return std::nullopt;
    return std::string(name);
}

std::pair<int, int> HostInfo::osVersion() {
    struct utsname u {};
    int major = 0, minor = 0;
    if (uname(&u) == 0) std::sscanf(u.release, "%d.%d", &major, &minor);
    return {major, minor};
}

std::string HostInfo::applicationVersion() { return TESSEL_VERSION; }

}  // namespace platform::http
