#include "FileProvider/LocalDomainManager.h"

#include <cerrno>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/HostFolders.h"
#include "FileProvider/Host/HostManager.h"
#include "Foundation/CocoaError.h"
#include "Foundation/FileManager.h"
#include "Foundation/FileOperations.h"

namespace platform::fileprovider {

namespace fs = std::filesystem;

namespace {

class LocalManager final : public Manager {
public:
    LocalManager(DomainRecord record, std::shared_ptr<DomainHosts> hosts)
        : record_(std::move(record)), hosts_(std::move(hosts)) {}

    fs::path getUserVisibleURL(const ItemIdentifier& itemIdentifier) override {
        if (itemIdentifier != kRootContainerItemIdentifier) throw errorForNonExistentItem(itemIdentifier);
        return record_.rootFolder;
    }
    void signalEnumerator(const ItemIdentifier& containerIdentifier) override {
        hosts_->signalEnumerator(record_.domain.identifier, containerIdentifier);
    }
    std::shared_ptr<Service> getService(const std::string& serviceName,
                                        const ItemIdentifier& itemIdentifier) override {
        return hosts_->service(record_.domain.identifier, serviceName, itemIdentifier);
    }
    void signalErrorResolved(const foundation::Error& error) override {
        hosts_->signalErrorResolved(record_.domain.identifier, error.domain(), error.code());
    }

private:
    DomainRecord record_;
    std::shared_ptr<DomainHosts> hosts_;
};

bool isEmptyFolder(const fs::path& folder) {
    std::error_code error;
    return fs::is_empty(folder, error) && !error;
}

}  // namespace

LocalDomainManager::LocalDomainManager(Configuration configuration)
    : configuration_(std::move(configuration)), registry_(configuration_.containerFolder) {}

std::vector<Domain> LocalDomainManager::getDomains() {
    std::vector<Domain> domains;
    for (auto& record : registry_.records()) domains.push_back(record.domain);
    return domains;
}

fs::path LocalDomainManager::rootFolderFor(const Domain& domain) const {
    std::string name = configuration_.appName + "-";
    for (unsigned char c : domain.displayName)
        name += (c == '/' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c);
    if (name.size() > 255 || domain.displayName.empty())
        throw foundation::Error(foundation::kCocoaErrorDomain, 4,
                                "Not a usable folder name: " + domain.displayName);
    return configuration_.cloudStorageFolder / name;
}

void LocalDomainManager::registerDomain(const Domain& domain, const fs::path& root) {
    DomainRecord record{domain, root};
    registry_.update([&](std::vector<DomainRecord>& records) {
        std::erase_if(records,
                      [&](const DomainRecord& r) { return r.domain.identifier == domain.identifier; });
        records.push_back(record);
    });
    configuration_.hosts->start(record);
}

void LocalDomainManager::addDomain(const Domain& domain) {
    auto root = rootFolderFor(domain);
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw foundation::fileReadError(root, error.value());
    registerDomain(domain, root);
}

void LocalDomainManager::importDomain(const Domain& domain, const fs::path& folder) {
    std::error_code error;
    if (fs::symlink_status(folder, error).type() != fs::file_type::directory)
        throw foundation::fileReadError(folder, error ? error.value() : ENOTDIR);
    // The host copies the folder in and sends its items as possibly on the service already, so
    // an earlier sync folder whose files the service still holds is not uploaded twice. The
    // folder itself stays as it was until the user removes it.
    const fs::path source = fs::absolute(folder, error);
    if (error) throw foundation::fileReadError(folder, error.value());
    addDomain(domain);
    configuration_.hosts->importFolder(domain.identifier, source);
}

fs::path LocalDomainManager::hostStateFolderFor(const std::string& domainIdentifier) const {
    // The identifier names a folder: it must stay one component of the path.
    if (domainIdentifier.empty() || domainIdentifier == "." || domainIdentifier == ".." ||
        domainIdentifier.find_first_of(std::string("/\0", 2)) != std::string::npos)
        throw foundation::Error(foundation::kCocoaErrorDomain, 4,
                                "Not a usable domain identifier: " + domainIdentifier);
    if (configuration_.hostStateFolders.empty())
        return HostManager::stateFolder(configuration_.appName, domainIdentifier);
    return configuration_.hostStateFolders / domainIdentifier;
}

std::optional<fs::path> LocalDomainManager::removeDomain(const Domain& domain, DomainRemovalMode mode) {
    auto record = registry_.record(domain.identifier);
    if (!record) throw fileProviderError(FileProviderErrorCode::providerNotFound);
    const auto stateFolder = hostStateFolderFor(domain.identifier);
    configuration_.hosts->stop(domain.identifier);
    registry_.update([&](std::vector<DomainRecord>& records) {
        std::erase_if(records,
                      [&](const DomainRecord& r) { return r.domain.identifier == domain.identifier; });
    });
    const auto& root = record->rootFolder;
    // The host's state describes this folder only; a domain added again later gets a new one. A
    // part that cannot be removed now is harmless: a host finds a state built against another
    // folder than its own and starts afresh.
    HostFolders::discard(root, stateFolder);
    std::error_code error;
    if (fs::symlink_status(root, error).type() != fs::file_type::directory) return std::nullopt;
    if (mode == DomainRemovalMode::removeAll || isEmptyFolder(root)) {
        fs::remove_all(root, error);
        return std::nullopt;
    }
    // The kept files go beside the old root as "<root> (n)", where the next sign-in finds them.
    for (int n = 1;; ++n) {
        auto kept = root.parent_path() / (root.filename().string() + " (" + std::to_string(n) + ")");
        if (fs::symlink_status(kept, error).type() != fs::file_type::not_found) continue;
        foundation::moveItem(root, kept);
        return kept;
    }
}

std::shared_ptr<Manager> LocalDomainManager::managerForDomain(const Domain& domain) {
    auto record = registry_.record(domain.identifier);
    if (!record) return nullptr;
    return std::make_shared<LocalManager>(std::move(*record), configuration_.hosts);
}

}  // namespace platform::fileprovider
