#pragma once
// The extension as the host drives it: one object per domain, built by the host at start and
// invalidated when the domain goes. Every call returns at once. The calls that take a completion
// call it exactly once, on any thread, also when the request is cancelled; those that return a
// progress let the host follow the work and cancel it (cancelling the progress cancels the
// request's task, which then completes with an error).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FileProvider/Enumeration.h"
#include "FileProvider/FileProviderItem.h"
#include "FileProvider/FileProviderServiceSource.h"
#include "FileProvider/ItemFields.h"
#include "FileProvider/ItemIdentifier.h"
#include "FileProvider/ItemOptions.h"
#include "FileProvider/ItemVersion.h"
#include "FileProvider/Request.h"
#include "Foundation/Progress.h"

namespace platform::fileprovider {

using ProgressPtr = std::shared_ptr<foundation::Progress>;

class ReplicatedExtension {
public:
    // The item, or the error.
    using ItemCompletion = std::function<void(std::optional<FileProviderItem>, ErrorPtr)>;
    // A file the host takes over (moves into place, then owns) and the item it holds, or the error.
    using FetchCompletion =
        std::function<void(std::optional<std::filesystem::path>, std::optional<FileProviderItem>, ErrorPtr)>;
    // The item as the service now holds it, the fields still to send (the host asks again with
    // them), whether the host must download the contents again; or no item, no fields, false and
    // the error.
    using ItemChangeCompletion = std::function<void(std::optional<FileProviderItem>, ItemFields stillPending,
                                                    bool shouldFetchContent, ErrorPtr)>;
    using ErrorCompletion = std::function<void(ErrorPtr)>;
    using ServiceSourcesCompletion =
        std::function<void(std::vector<std::shared_ptr<FileProviderServiceSource>>, ErrorPtr)>;

    virtual ~ReplicatedExtension() = default;

    // The host stops using the extension (domain removed, process ending).
    virtual void invalidate() = 0;

    virtual ProgressPtr item(const ItemIdentifier& identifier, const Request& request,
                             ItemCompletion completion) = 0;
    virtual ProgressPtr fetchContents(const ItemIdentifier& identifier,
                                      const std::optional<ItemVersion>& requestedVersion,
                                      const Request& request, FetchCompletion completion) = 0;
    // `itemTemplate` names the new item by a temporary identifier of the host's; `contents` is a
    // snapshot of a file's contents (none for a folder).
    virtual ProgressPtr createItem(const FileProviderItem& itemTemplate, ItemFields fields,
                                   const std::optional<std::filesystem::path>& contents,
                                   CreateItemOptions options, const Request& request,
                                   ItemChangeCompletion completion) = 0;
    virtual ProgressPtr modifyItem(const FileProviderItem& item, const ItemVersion& baseVersion,
                                   ItemFields changedFields,
                                   const std::optional<std::filesystem::path>& contents,
                                   ModifyItemOptions options, const Request& request,
                                   ItemChangeCompletion completion) = 0;
    virtual ProgressPtr deleteItem(const ItemIdentifier& identifier, const ItemVersion& baseVersion,
                                   DeleteItemOptions options, const Request& request,
                                   ErrorCompletion completion) = 0;

    // The enumerator of a container (a folder, the root, the working set). Throws the error to
    // report instead (the trash has none).
    virtual std::shared_ptr<FileProviderEnumerator> enumerator(const ItemIdentifier& container,
                                                               const Request& request) = 0;

    // The host's set of pending items changed; the extension reads it through the manager.
    virtual void pendingItemsDidChange(std::function<void()> completion) = 0;
    // The import of existing files into the domain has ended.
    virtual void importDidFinish(std::function<void()> completion) = 0;

    virtual ProgressPtr supportedServiceSources(const ItemIdentifier& identifier,
                                                ServiceSourcesCompletion completion) = 0;
};

}  // namespace platform::fileprovider
