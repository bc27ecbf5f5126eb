#pragma once
// A service the extension offers to other programs of the user (the app asking for a
// synchronisation). The host publishes it under `serviceName()` on the domain's bus name. For
// each client connection it asks for a listener endpoint, lets the source accept the connection
// on it, and then delivers the client's one-way calls to the exported object.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::fileprovider {

// A listener the source handed out; the host connects one client to it.
struct ListenerEndpoint {
    std::uint64_t identifier = 0;
    bool operator==(const ListenerEndpoint&) const = default;
};

// What an accepted connection exports: the interface name and the receiver of its calls (a
// member name and one flag, no reply).
struct ExportedService {
    std::string interfaceName;
    std::function<void(const std::string& member, bool argument)> receive;
};

class FileProviderServiceSource {
public:
    virtual ~FileProviderServiceSource() = default;
    virtual std::string serviceName() const = 0;
    virtual ListenerEndpoint makeListenerEndpoint() = 0;
    // Fills `exported` and answers true to accept a client on `listener`; false refuses it.
    virtual bool shouldAcceptNewConnection(const ListenerEndpoint& listener, ExportedService& exported) = 0;
};

}  // namespace platform::fileprovider
