/*
 * Wraps an extension's service source in the entry the bus server takes, with a callback that
 * shares ownership of the source and so keeps it alive as long as the entry.
 */
#include "FileProvider/Host/HostedServiceSource.h"

namespace platform::fileprovider {

DomainHostServer::ServiceSource hostedServiceSource(std::shared_ptr<FileProviderServiceSource> source,
                                                    std::string interfaceName, std::string member) {
    DomainHostServer::ServiceSource hosted;
    // A null source gives the default entry, with nothing filled in.
    if (!source) return hosted;
    hosted.name = source->serviceName();
    hosted.interfaceName = interfaceName;
    hosted.member = member;
    hosted.receive = [source, interfaceName, member](bool argument) {
        ExportedService exported;
        if (!source->shouldAcceptNewConnection(source->makeListenerEndpoint(), exported)) return;
        if (exported.interfaceName != interfaceName || !exported.receive) return;
        exported.receive(member, argument);
    };
    return hosted;
}

}  // namespace platform::fileprovider
