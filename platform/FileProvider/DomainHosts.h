#pragma once
// How the domain manager reaches the host process of each domain (one process per domain, owning
// the bus name equal to the domain identifier): start and stop it, pass it a signal, and find the
// services its extension offers.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "FileProvider/DomainManager.h"
#include "FileProvider/DomainRegistry.h"

namespace platform::fileprovider {

class DomainHosts {
public:
    virtual ~DomainHosts() = default;
    // Makes the host startable on demand and starts it now.
    virtual void start(const DomainRecord& record) = 0;
    // Stops the host and makes it no longer startable.
    virtual void stop(const std::string& domainIdentifier) = 0;
    // Throws a File Provider error when no host of the domain can be reached.
    virtual void signalEnumerator(const std::string& domainIdentifier, const ItemIdentifier& container) = 0;
    // The host lifts its pause for that error; throws a File Provider error when no host of the
    // domain can be reached.
    virtual void signalErrorResolved(const std::string& domainIdentifier, const std::string& errorDomain,
                                     std::int64_t code) = 0;
    // The host copies `folder` into the domain's folder as an import and sends its items; returns
    // once the copy has started. Throws a File Provider error when no host of the domain can be
    // reached, another Error when it refused the folder.
    virtual void importFolder(const std::string& domainIdentifier, const std::filesystem::path& folder) = 0;
    // None when the extension offers no such service or no host can be reached.
    virtual std::shared_ptr<Service> service(const std::string& domainIdentifier,
                                             const std::string& serviceName,
                                             const ItemIdentifier& itemIdentifier) = 0;
};

}  // namespace platform::fileprovider
