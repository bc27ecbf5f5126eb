#pragma once
// The service the extension offers the user's other programs: the application asks through it
// for a synchronisation, normal or full, which goes to the working-set enumerator. The host
// publishes it under the domain's identifier; every client connection is accepted on a listener
// this source handed out (the host refuses callers of another user before any reaches us).

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "FileProvider/FileProviderServiceSource.h"
#include "Service/FileProviderServiceRemote.h"

namespace tessel {

class FileProviderExtension;

class FileProviderServiceSource final : public platform::fileprovider::FileProviderServiceSource,
                                        public FileProviderServiceRemote,
                                        public std::enable_shared_from_this<FileProviderServiceSource> {
public:
    // The source does not keep the extension alive: once it is gone, requests are dropped.
    static std::shared_ptr<FileProviderServiceSource> make(
        std::weak_ptr<FileProviderExtension> providerExtension);

    // The domain's identifier; empty once the extension is gone.
    std::string serviceName() const override;
    platform::fileprovider::ListenerEndpoint makeListenerEndpoint() override;
    // Accepts one connection on each listener handed out and not used yet; exports the
    // synchronisation request.
    bool shouldAcceptNewConnection(const platform::fileprovider::ListenerEndpoint& listener,
                                   platform::fileprovider::ExportedService& exported) override;

    // FileProviderServiceRemote
    void requestSynchronization(bool full) override;

    // The listeners handed out and not used by a connection yet.
    std::size_t listenerCount() const;

private:
    explicit FileProviderServiceSource(std::weak_ptr<FileProviderExtension> providerExtension);

    std::weak_ptr<FileProviderExtension> providerExtension_;
    mutable std::mutex mutex_;
    std::set<std::uint64_t> listeners_;
};

}  // namespace tessel
