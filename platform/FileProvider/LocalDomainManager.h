#pragma once
// The domain manager of this machine: domains registered in the App Group's registry file, each
// with its replica folder "<cloud storage>/<appName>-<display name>" and its host process.

#include <filesystem>
#include <memory>
#include <string>

#include "FileProvider/DomainHosts.h"
#include "FileProvider/DomainManager.h"
#include "FileProvider/DomainRegistry.h"

namespace platform::fileprovider {

class LocalDomainManager final : public DomainManager {
public:
    struct Configuration {
        std::filesystem::path containerFolder;     // the App Group container
        std::filesystem::path cloudStorageFolder;  // where replica folders are made (~/CloudStorage)
        std::string appName;
        std::shared_ptr<DomainHosts> hosts;
        // Where the hosts keep each domain's state, a folder per domain identifier; empty: their
        // own place ($XDG_DATA_HOME/<appName>/FileProvider).
        std::filesystem::path hostStateFolders{};
    };

    explicit LocalDomainManager(Configuration configuration);

    std::vector<Domain> getDomains() override;
    void addDomain(const Domain& domain) override;
    void importDomain(const Domain& domain, const std::filesystem::path& folder) override;
    std::optional<std::filesystem::path> removeDomain(const Domain& domain, DomainRemovalMode mode) override;
    std::shared_ptr<Manager> managerForDomain(const Domain& domain) override;

    // The replica folder of a domain: the display name comes from the service, so it is made a
    // safe single file name first. Throws when nothing usable is left of it.
    std::filesystem::path rootFolderFor(const Domain& domain) const;
    // The folder where the host of the domain keeps its state.
    std::filesystem::path hostStateFolderFor(const std::string& domainIdentifier) const;

private:
    void registerDomain(const Domain& domain, const std::filesystem::path& root);

    Configuration configuration_;
    DomainRegistry registry_;
};

}  // namespace platform::fileprovider
