// Item lookup, content fetch and deletion: the bodies the request frame runs for them.

#include "FileProviderExtension.h"
#include "Foundation/CocoaError.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

namespace {
foundation::Error notYetSupported() {
    return foundation::Error(foundation::kCocoaErrorDomain, foundation::cocoaerror::kFeatureUnsupported);
}
}  // namespace

void FileProviderExtension::lookupItem(
    const ItemIdentifier&, const ProgressPtr&, std::stop_token,
    CompletionOnce<std::optional<fp::FileProviderItem>, ErrorPtr> completion) {
    completion(std::nullopt, std::make_shared<foundation::Error>(notYetSupported()));
}

std::optional<Item> FileProviderExtension::download(const ItemIdentifier&, const std::filesystem::path&,
                                                    const ProgressPtr&, std::stop_token) {
    throw notYetSupported();
}

std::optional<Item> FileProviderExtension::deleteOnService(const ItemIdentifier&, const ProgressPtr&,
                                                           std::stop_token) {
    throw notYetSupported();
}

}  // namespace tessel
