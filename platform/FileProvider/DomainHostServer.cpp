/*
 * Serves one domain on the session bus: the constructor takes the bus name equal to the domain
 * identifier, publishes a manager object and, if the handlers name a service, a service object,
 * then starts an event loop thread. Calls arrive on that thread, pass the caller check and go to
 * the matching function in the stored handlers. Those functions therefore run concurrently with
 * the thread that built the server. Setup and teardown mirror each other: the loop starts last and
 * stops first.
 */
#include "FileProvider/DomainHostServer.h"

#include <sdbus-c++/sdbus-c++.h>

#include "FileProvider/DomainHostProtocol.h"
#include "Foundation/Error.h"
#include "Ipc/EventLoopThread.h"
#include "Ipc/SessionBus.h"

namespace platform::fileprovider {

DomainHostServer::DomainHostServer(std::string domainIdentifier, Handlers handlers,
                                   CallerCredentials credentials)
    : identifier_(std::move(domainIdentifier)),
      handlers_(std::move(handlers)),
      credentials_(std::move(credentials)) {
    try {
        if (!credentials_) credentials_ = ipc::busDaemonCredentials();
        // The name is ours from here on, before any object exists. Calls that arrive early wait in
        // the connection until the loop runs, so a client sees a delay and not a missing object.
        connection_ = sdbus::createSessionBusConnection(identifier_);
        manager_ = sdbus::createObject(*connection_, hostprotocol::kManagerObjectPath);
        manager_->registerMethod(hostprotocol::kSignalEnumerator)
            .onInterface(hostprotocol::kManagerInterface)
            .implementedAs([this](const std::string& container) {
                // Checked inside each handler because the caller is known only while its call is
                // being processed. The object passed must be the one the call came in on.
                if (!allowed(*manager_))
                    throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                if (handlers_.signalEnumerator) handlers_.signalEnumerator(container);
            });
        manager_->registerMethod(hostprotocol::kServiceNames)
            .onInterface(hostprotocol::kManagerInterface)
            .implementedAs([this](const std::string&) {
                if (!allowed(*manager_))
                    throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                std::vector<std::string> names;
                // The item identifier is ignored: the answer is the same for every item, with one
                // name or none.
                if (!handlers_.serviceSource.name.empty()) names.push_back(handlers_.serviceSource.name);
                return names;
            });
        manager_->registerMethod(hostprotocol::kSignalErrorResolved)
            .onInterface(hostprotocol::kManagerInterface)
            .implementedAs([this](const std::string& errorDomain, std::int64_t code) {
                if (!allowed(*manager_))
                    throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                if (handlers_.signalErrorResolved) handlers_.signalErrorResolved(errorDomain, code);
            });
        manager_->registerMethod(hostprotocol::kImportFolder)
            .onInterface(hostprotocol::kManagerInterface)
            .implementedAs([this](const std::string& folder) {
                if (!allowed(*manager_))
                    throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                // Unlike the other handlers, an unset import is refused and not answered as
                // success, since the caller would believe a copy had started.
                if (!handlers_.importFolder)
                    throw sdbus::Error("org.freedesktop.DBus.Error.NotSupported",
                                       "This host imports nothing");
                try {
                    handlers_.importFolder(folder);
                } catch (const std::exception& e) {
                    // Rethrown as the library's own error type, which becomes an error reply, so
                    // the text reaches the caller.
                    throw sdbus::Error("org.freedesktop.DBus.Error.Failed", e.what());
                }
            });
        manager_->registerMethod(hostprotocol::kQuit)
            .onInterface(hostprotocol::kManagerInterface)
            .implementedAs([this]() {
                if (!allowed(*manager_))
                    throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                // The reply leaves after this returns, so the handler must not destroy the server
                // from here.
                if (handlers_.quit) handlers_.quit();
            });
        if (handlers_.waitUntilSettled) {
            manager_->registerMethod(hostprotocol::kWaitUntilSettled)
                .onInterface(hostprotocol::kManagerInterface)
                .implementedAs([this](std::uint32_t timeoutMilliseconds) {
                    if (!allowed(*manager_))
                        throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                    // Holds up the one bus thread: a timeout of 5000 can delay other calls, Quit
                    // included, by five seconds.
                    return handlers_.waitUntilSettled(std::chrono::milliseconds(timeoutMilliseconds));
                });
        }
        manager_->finishRegistration();
        const auto& source = handlers_.serviceSource;
        if (!source.name.empty()) {
            service_ = sdbus::createObject(*connection_, hostprotocol::kServiceObjectPath);
            service_->registerMethod(source.member)
                .onInterface(source.interfaceName)
                .implementedAs([this](bool flag) {
                    if (!allowed(*service_))
                        throw sdbus::Error(hostprotocol::kAccessDenied, "Not the user of this domain");
                    if (handlers_.serviceSource.receive) handlers_.serviceSource.receive(flag);
                });
            service_->finishRegistration();
        }
        // Started once both objects are complete, because the handlers dereference them without a
        // null check.
        loop_ = std::make_unique<ipc::EventLoopThread>(*connection_, [this](const std::string& reason) {
            if (handlers_.busLost) handlers_.busLost(reason);
        });
    } catch (const sdbus::Error& e) {
        // The bus refuses a second owner without queueing it (sd-bus reports EEXIST).
        const bool taken = e.getName() == "org.freedesktop.DBus.Error.FileExists";
        // A second host of the same domain gets code 2, an unreachable bus code 1.
        throw foundation::Error(
            ipc::kIpcErrorDomain, taken ? kNameTaken : 1,
            "Cannot serve the domain " + identifier_ + ": " + e.getName() + ": " + e.getMessage());
    }
}

DomainHostServer::~DomainHostServer() {
    // The loop first: no handler runs once the objects it reaches are going.
    loop_.reset();
    // The connection outlives both objects and closes after this body, which gives up the bus
    // name.
    service_.reset();
    manager_.reset();
}

bool DomainHostServer::allowed(const sdbus::IObject& object) {
    return ipc::isCurrentCallerAllowed(object, credentials_);
}

}  // namespace platform::fileprovider
