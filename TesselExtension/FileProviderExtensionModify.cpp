// Modification of items (contents, move, rename, metadata): the body the request frame runs.

#include "FileProviderExtension.h"
#include "Foundation/CocoaError.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

void FileProviderExtension::modifyItemTask(
    const fp::FileProviderItem&, fp::ItemFields, const std::optional<std::filesystem::path>&,
    const ProgressPtr&, std::stop_token,
    CompletionOnce<std::optional<fp::FileProviderItem>, fp::ItemFields, bool, ErrorPtr> completion) {
    completion(std::nullopt, fp::ItemFields(), false,
               std::make_shared<foundation::Error>(foundation::kCocoaErrorDomain,
                                                   foundation::cocoaerror::kFeatureUnsupported));
}

}  // namespace tessel
