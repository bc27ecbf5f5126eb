#pragma once
// How the host publishes a service source of its extension on the domain's bus name: each call a
// client makes is one connection, opened on a new listener of the source, and handed to the
// object the source exports for it. A connection the source refuses, or one that exports
// another protocol, is dropped. Callers of another user never get this far: the bus server
// refuses them first.

#include <memory>
#include <string>

#include "FileProvider/DomainHostServer.h"
#include "FileProvider/FileProviderServiceSource.h"

namespace platform::fileprovider {

DomainHostServer::ServiceSource hostedServiceSource(std::shared_ptr<FileProviderServiceSource> source,
                                                    std::string interfaceName, std::string member);

}  // namespace platform::fileprovider
