#pragma once
// Domain hosts reached over the session bus: a D-Bus activation file per domain lets the bus start
// the host on the first call to its name; adding a domain also starts it at once.

#include <filesystem>
#include <string>
#include <vector>

#include "FileProvider/DomainHosts.h"

namespace platform::fileprovider {

class DBusDomainHosts final : public DomainHosts {
public:
    struct Configuration {
        std::filesystem::path activationFolder;  // $XDG_DATA_HOME/dbus-1/services
        std::filesystem::path hostExecutable;
        std::vector<std::string> extraArguments;  // appended to the host's command line
    };

    explicit DBusDomainHosts(Configuration configuration);

    // "lumora-extension" beside the running executable.
    static std::filesystem::path defaultHostExecutable();

    void start(const DomainRecord& record) override;
    void stop(const std::string& domainIdentifier) override;
    void signalEnumerator(const std::string& domainIdentifier, const ItemIdentifier& container) override;
    void signalErrorResolved(const std::string& domainIdentifier, const std::string& errorDomain,
                             std::int64_t code) override;
    void importFolder(const std::string& domainIdentifier, const std::filesystem::path& folder) override;
    std::shared_ptr<Service> service(const std::string& domainIdentifier, const std::string& serviceName,
                                     const ItemIdentifier& itemIdentifier) override;

    std::filesystem::path activationFile(const std::string& domainIdentifier) const;

    // A connection to the service object of a host, without the service lookup.
    static std::shared_ptr<ServiceConnection> connectionForTesting(const std::string& busName);

private:
    Configuration configuration_;
};

// Whether `name` may be a well-known bus name (and so a file name of the activation folder).
bool isValidBusName(const std::string& name);

}  // namespace platform::fileprovider
