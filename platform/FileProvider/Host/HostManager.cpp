#include "FileProvider/Host/HostManager.h"

#include "FileProvider/Host/VectorEnumerator.h"
#include "Foundation/UserDirectories.h"

namespace platform::fileprovider {

HostManager::HostManager(std::filesystem::path temporaryDirectory, Handlers handlers)
    : temporaryDirectory_(std::move(temporaryDirectory)), handlers_(std::move(handlers)) {}

void HostManager::signalEnumerator(const ItemIdentifier& container, Completion completion) {
    if (handlers_.signalEnumerator) handlers_.signalEnumerator(container);
    if (completion) completion(nullptr);
}

void HostManager::signalErrorResolved(const foundation::Error& error, Completion completion) {
    if (handlers_.signalErrorResolved) handlers_.signalErrorResolved(error);
    if (completion) completion(nullptr);
}

void HostManager::requestDownload(const ItemIdentifier& item, Completion completion) {
    if (handlers_.requestDownload) handlers_.requestDownload(item);
    if (completion) completion(nullptr);
}

std::shared_ptr<FileProviderEnumerator> HostManager::enumeratorForMaterializedItems() {
    return std::make_shared<VectorEnumerator>();
}

std::shared_ptr<FileProviderEnumerator> HostManager::enumeratorForPendingItems() {
    return std::make_shared<VectorEnumerator>();
}

}  // namespace platform::fileprovider

namespace platform::fileprovider {

std::filesystem::path HostManager::stateFolder(const std::string& appName,
                                               const std::string& domainIdentifier) {
    auto folders = foundation::applicationSupportDirectories();
    std::filesystem::path base = folders.empty() ? std::filesystem::temp_directory_path() : folders.front();
    return base / appName / "FileProvider" / domainIdentifier;
}

}  // namespace platform::fileprovider
