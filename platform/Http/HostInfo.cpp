#include "Http/HostInfo.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0.0.0"
#endif

namespace platform::http {

namespace {
// The application's own id for sd_id128_get_machine_app_specific(): stable forever, so the
// device keeps its identity across versions.
constexpr sd_id128_t kApplicationId =
    SD_ID128_MAKE(6b, 2e, 91, 0c, 4f, d3, 4a, 57, 9e, 18, 3c, a4, 70, 5b, e2, 11);

// The tests' choice of machine-id files. Never destroyed: a request thread may still read it
// while the process exits.
struct FilesOverride {
    std::mutex mutex;
    std::optional<std::vector<std::filesystem::path>> files;
};
FilesOverride& filesOverride() {
    static auto* state = new FilesOverride;
    return *state;
}

// The 128-bit id written in `file` as 32 hexadecimal digits (a trailing line break allowed); none
// when the file is missing, empty or holds anything else (systemd writes "uninitialized" early
// in a first boot).
std::optional<sd_id128_t> machineIdIn(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text) || text.size() != 32) return std::nullopt;
    sd_id128_t id;
    if (sd_id128_from_string(text.c_str(), &id) < 0 || sd_id128_is_null(id)) return std::nullopt;
    return id;
}

// HMAC-SHA256 keyed with the machine id over the application id, cut to 128 bits and marked as a
// version 4 UUID: systemd's application-specific id.
std::optional<sd_id128_t> applicationSpecific(sd_id128_t machine, sd_id128_t application) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), machine.bytes, sizeof machine.bytes, application.bytes, sizeof application.bytes,
              digest, &length) ||
        length < sizeof(sd_id128_t))
        return std::nullopt;
    sd_id128_t id;
    std::memcpy(id.bytes, digest, sizeof id.bytes);
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}
}  // namespace

std::vector<std::filesystem::path> HostInfo::machineIdFiles() {
    auto& state = filesOverride();
    std::lock_guard lock(state.mutex);
    if (state.files) return *state.files;
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

void HostInfo::setMachineIdFilesForTesting(std::optional<std::vector<std::filesystem::path>> files) {
    auto& state = filesOverride();
    std::lock_guard lock(state.mutex);
    state.files = std::move(files);
}

std::optional<std::string> HostInfo::applicationSpecificMachineId() {
    for (const auto& file : machineIdFiles()) {
        auto machine = machineIdIn(file);
        if (!machine) continue;
        auto id = applicationSpecific(*machine, kApplicationId);
        if (!id) return std::nullopt;
        char text[SD_ID128_STRING_MAX];
        return std::string(sd_id128_to_string(*id, text));
    }
    return std::nullopt;
}

std::optional<std::string> HostInfo::computerName() {
    std::ifstream info("/etc/machine-info");
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind("PRETTY_HOSTNAME=", 0) != 0) continue;
        std::string value = line.substr(16);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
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

std::string HostInfo::applicationVersion() {
    return TESSEL_VERSION;
}

}  // namespace platform::http
