#pragma once
// The serving end of a domain's host process on the session bus: owns the bus name equal to the
// domain identifier, answers the manager calls and, when the extension offers one, exposes its
// service. Only callers running as this process's user are served: the session bus may carry
// other users' processes (a shared or misconfigured bus), and none of them may drive our folder.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/ItemIdentifier.h"
#include "Ipc/CallerCredentials.h"

namespace platform::ipc {
class EventLoopThread;
}

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace platform::fileprovider {

using ipc::CallerCredentials;
using ipc::isCallerAllowed;

class DomainHostServer {
public:
    struct ServiceSource {
        std::string name;           // the name clients look the service up by
        std::string interfaceName;  // its protocol
        std::string member;         // its one one-way call, taking one flag
        std::function<void(bool)> receive;
    };

    struct Handlers {
        std::function<void(const ItemIdentifier& container)> signalEnumerator;
        // The cause of the error with this domain and code is gone.
        std::function<void(const std::string& errorDomain, std::int64_t code)> signalErrorResolved;
        // Copy this folder in as an import. Throws a std::exception (its text goes back to the
        // caller) when the folder cannot be imported.
        std::function<void(const std::string& folder)> importFolder;
        std::function<void()> quit;
        // Unset: the call is not offered (packaged builds). Blocks the bus thread for at most the
        // caller's timeout, which the caller bounds.
        std::function<bool(std::chrono::milliseconds timeout)> waitUntilSettled;
        // The connection to the bus ended (the session is gone): the name is no longer ours and no
        // call reaches the host any more. Runs once, on the bus thread; the server must not be
        // destroyed from it.
        std::function<void(const std::string& reason)> busLost;
        // Empty `name`: the extension offers no service.
        ServiceSource serviceSource;
    };

    // The code of the Ipc error thrown when another process owns the name already (a second host
    // of the same domain); any other failure to serve has code 1.
    static constexpr std::int64_t kNameTaken = 2;

    // Takes the bus name and starts serving on a thread of its own. Throws an Error of the Ipc
    // domain when the bus cannot be reached or the name is taken. `credentials` defaults to the
    // bus daemon's GetConnectionUnixUser.
    DomainHostServer(std::string domainIdentifier, Handlers handlers, CallerCredentials credentials = {});
    ~DomainHostServer();
    DomainHostServer(const DomainHostServer&) = delete;
    DomainHostServer& operator=(const DomainHostServer&) = delete;

private:
    bool allowed(const sdbus::IObject& object);

    std::string identifier_;
    Handlers handlers_;
    CallerCredentials credentials_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> manager_;
    std::unique_ptr<sdbus::IObject> service_;
    std::unique_ptr<ipc::EventLoopThread> loop_;
};

}  // namespace platform::fileprovider
