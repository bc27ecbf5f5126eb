// Upload of contents: one upload request, and the modification's upload with its size check and
// bookkeeping.

#include "Domain/Coding/JsonCodec.h"
#include "FileProviderExtension.h"
#include "FileProviderItemBridge.h"
#include "Managers/NetworkManager.h"
#include "MetadataFieldRules.h"
#include "NameRules.h"
#include "Network/Route.h"
#include "OperationLog.h"
#include "ThrowError.h"
#include "Utils/ErrorClassification.h"
#include "Utils/FileProviderErrors.h"
#include "Utils/ItemIdentifierExtensions.h"
#include "Utils/ProgressExtensions.h"

namespace tessel {

namespace fp = platform::fileprovider;
namespace foundation = platform::foundation;

Item FileProviderExtension::uploadFile(const FileProviderItem& item, const std::string& filename,
                                       const std::filesystem::path& contents,
                                       const std::optional<Date>& modificationDate,
                                       const Attachment& attachment, std::stop_token stop,
                                       const std::optional<std::string>& parentId) {
    try {
        const std::string parent = parentId ? *parentId : tesselId(item.parentItemIdentifier, stop);
        const std::string url = Route::uploadFile(parent).url().absoluteString();
        // The name travels percent-encoded in its header, so no name can add a header or end
        // the request; the service stores exactly the user's name.
        const std::string answer =
            NetworkManager::uploadRequest(url, contents, filename, modificationDate, attachment, stop);
        return coding::decodeData<Item>(answer);
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        logOperationError("upload", filename, *error);
        throwError(*toExtensionError(*error));
    }
}

FileProviderExtension::ItemChange FileProviderExtension::upload(const FileProviderItem& item,
                                                                const std::optional<Date>& modificationDate,
                                                                const std::filesystem::path& contents,
                                                                ItemFields fields,
                                                                const ProgressPtr& progress,
                                                                std::stop_token stop, const Item& target) {
    auto record =
        OperationItem::make(FileModificationType::Kind::fileModifiedOnSystem, systemItem(item), stop);
    Item uploaded;
    try {
        checkSizeLimit("upload", item, stop);
        // The service replaces a file by name under its folder: the contents go up under the
        // name and folder the service has now, so a rename or move sent with them (still pending,
        // sent next) never makes a second file or overwrites another one.
        uploaded = uploadFile(item, target.name, contents, modificationDate, progression(progress, 90), stop,
                              std::to_string(target.parentId));
    } catch (...) {
        auto error = foundation::Error::from(std::current_exception());
        if (record) fileModificationUseCase->unsyncedItem(*record, error);
        throw;
    }
    if (uploaded.itemId != target.itemId) {
        // The service made or replaced another item than the one being changed: a clash the host
        // resolves by keeping both, never a change of the item's identity.
        auto error = std::make_shared<foundation::Error>(collisionError(uploaded.itemIdentifier()));
        if (record) fileModificationUseCase->unsyncedItem(*record, error);
        throwError(*error);
    }
    if (record) fileModificationUseCase->syncedItem(*record);
    ItemFields pending = fields - ItemFields::contents - ItemFields::contentModificationDate;
    return {uploaded, stillPendingFields(pending)};
}

}  // namespace tessel
