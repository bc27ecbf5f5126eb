#pragma once
// What the service is told about this machine: an identifier stable for this application on
// this machine, the computer's name and the operating system's version.

#include <optional>
#include <string>

namespace platform::http {

struct HostInfo {
    // 32 lower-case hexadecimal digits derived from /etc/machine-id for this application alone
    // (the raw machine id never leaves the machine); absent when there is no machine id.
    static std::optional<std::string> applicationSpecificMachineId();
    // The pretty host name when one is set, else the host name; absent when neither is known.
    static std::optional<std::string> computerName();
    // The kernel's major and minor version, e.g. {6, 1}.
    static std::pair<int, int> osVersion();
    // The client's own version, e.g. "0.1.0".
    static std::string applicationVersion();
};

}  // namespace platform::http
