#pragma once
// What the service is told about this machine: an identifier stable for this application on
// this machine, the computer's name and the operating system's version.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

struct HostInfo {
    // 32 lower-case hexadecimal digits derived from the machine id for this application alone
    // (the raw machine id never leaves the machine); absent when there is no machine id. The
    // machine id is the first valid one of machineIdFiles(): systemd's /etc/machine-id, then
    // D-Bus's own /var/lib/dbus/machine-id (a minimal system without systemd has only that one).
    // Derived the way systemd derives application-specific ids, so the result for
    // /etc/machine-id is that of sd_id128_get_machine_app_specific().
    static std::optional<std::string> applicationSpecificMachineId();

    // Where the machine id is looked for, in order.
    static std::vector<std::filesystem::path> machineIdFiles();
    // Tests: look in these files instead (none: the system's own again).
    static void setMachineIdFilesForTesting(std::optional<std::vector<std::filesystem::path>> files);
    // The pretty host name when one is set, else the host name; absent when neither is known.
    static std::optional<std::string> computerName();
    // The kernel's major and minor version, e.g. {6, 1}.
    static std::pair<int, int> osVersion();
    // The client's own version, e.g. "0.1.0".
    static std::string applicationVersion();
};

}  // namespace platform::http
