#pragma once
// Development and test settings, read from the environment once per process: another service host
// (the local fake service) and an extra CA file to trust for it. The edition and the stage never
// change; only where the record's addresses point does. TLS verification always stays on.
//
//   TESSEL_SERVICE_HOST  host or host:port that replaces the record's service host
//   TESSEL_CA_FILE       PEM file of extra certificate authorities to trust
//
// Only development and test builds honour them (the build option TESSEL_DEVELOPMENT_SETTINGS): an
// installed program ignores them, so no variable can send its token or client secret elsewhere.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Environments/AppEnvironment.h"

namespace tessel {

struct DevelopmentSettings {
    std::optional<std::string> serviceHost;
    std::optional<std::filesystem::path> caFile;

    // Whether this build honours the development settings.
    static bool honoured();

    // Reads the variables above; none when `honoured` is false. A service host that is not a
    // plain host[:port] (a scheme, a path, user info, blanks) is ignored with one line on stderr,
    // so it can never redirect a request path or smuggle credentials into the address.
    static DevelopmentSettings fromEnvironment(bool honoured = DevelopmentSettings::honoured());
    static const DevelopmentSettings& shared();

    static bool isPlainHost(const std::string& host);
};

// `record` unchanged when no service host is set; otherwise the same record whose service host,
// logout page and derived addresses use that host.
std::shared_ptr<AppEnvironment> applyDevelopmentSettings(std::shared_ptr<AppEnvironment> record,
                                                         const DevelopmentSettings& settings);

}  // namespace tessel
