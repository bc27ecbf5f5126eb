#pragma once
// The domain's manager as the extension sees it: the calls the extension makes on its host.
// (The app's view of a registered domain is `Manager` in DomainManager.h.) Completions may run
// on any thread, each exactly once.

#include <filesystem>
#include <functional>
#include <memory>

#include "FileProvider/Enumeration.h"
#include "FileProvider/FileProviderItem.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

class FileProviderManager {
public:
    using Completion = std::function<void(ErrorPtr)>;

    virtual ~FileProviderManager() = default;

    // A folder on the replica's file system, outside the replica, for the extension's downloads.
    // Throws when the host cannot give one.
    virtual std::filesystem::path temporaryDirectoryURL() = 0;
    // Asks the host to enumerate the container's changes (a change run for the working set).
    virtual void signalEnumerator(const ItemIdentifier& container, Completion completion) = 0;
    // Lifts the host's pause for that error's domain and code only.
    virtual void signalErrorResolved(const foundation::Error& error, Completion completion) = 0;
    // Queues a download of the item's contents; nothing for a folder.
    virtual void requestDownload(const ItemIdentifier& item, Completion completion) = 0;
    // Every item the host holds: on disk, or kept off it with its reason (excluded).
    virtual std::shared_ptr<FileProviderEnumerator> enumeratorForMaterializedItems() = 0;
    // Every item with unsent changes, a transfer under way, or a failure, with its errors.
    virtual std::shared_ptr<FileProviderEnumerator> enumeratorForPendingItems() = 0;
};

}  // namespace platform::fileprovider
