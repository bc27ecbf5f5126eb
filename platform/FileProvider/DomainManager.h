#pragma once
// The domain registry of the File Provider host as the client sees it: the class-level calls
// (list, add, import, remove, manager of a domain), the per-domain manager (root folder, signal an
// enumerator, look up a service of the extension) and a service connection. Every call blocks
// and throws an Error on failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/Domain.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

// One connection to a service that the domain's extension offers. It lives for one exchange:
// configured, resumed, used, invalidated.
class ServiceConnection {
public:
    virtual ~ServiceConnection() = default;
    // The interface the remote object is expected to export; messages go to that interface.
    virtual void setRemoteObjectInterface(const std::string& interfaceName) = 0;
    virtual void resume() = 0;
    // Whether the remote object exports the interface set above.
    virtual bool remoteObjectAdoptsInterface() = 0;
    // A message with one flag and no result. It returns once the peer has taken it, and throws
    // when the peer refused it or could not be reached.
    virtual void sendOneWay(const std::string& member, bool argument) = 0;
    virtual void invalidate() = 0;
};

// A named service the extension offers for an item.
class Service {
public:
    virtual ~Service() = default;
    virtual const std::string& name() const = 0;
    virtual std::shared_ptr<ServiceConnection> getFileProviderConnection() = 0;
};

// The manager of one registered domain.
class Manager {
public:
    virtual ~Manager() = default;
    // The folder the user sees for the item; only the root container has one here.
    virtual std::filesystem::path getUserVisibleURL(const ItemIdentifier& itemIdentifier) = 0;
    // Tells the extension that the contents of the container changed.
    virtual void signalEnumerator(const ItemIdentifier& containerIdentifier) = 0;
    // The service of that name the extension offers for the item; none when it offers none or
    // when no host of the domain can be reached.
    virtual std::shared_ptr<Service> getService(const std::string& serviceName,
                                                const ItemIdentifier& itemIdentifier) = 0;
    // Tells the host that the cause of `error` (its domain and code) is gone, so it lifts the
    // pause of that error only. Throws when no host of the domain can be reached or it refused.
    virtual void signalErrorResolved(const foundation::Error& error) = 0;
};

class DomainManager {
public:
    virtual ~DomainManager() = default;
    virtual std::vector<Domain> getDomains() = 0;
    // Registers the domain with an empty folder and starts its host.
    virtual void addDomain(const Domain& domain) = 0;
    // Registers the domain with the contents of `folder` (taken over) and starts its host.
    virtual void importDomain(const Domain& domain, const std::filesystem::path& folder) = 0;
    // Unregisters the domain and stops its host. Returns where kept data went, if any.
    virtual std::optional<std::filesystem::path> removeDomain(const Domain& domain,
                                                              DomainRemovalMode mode) = 0;
    // The manager of a registered domain; none when the domain is not registered.
    virtual std::shared_ptr<Manager> managerForDomain(const Domain& domain) = 0;
};

}  // namespace platform::fileprovider
