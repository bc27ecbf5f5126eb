#pragma once
// Listing a container page by page and following its changes from a sync anchor. Pages and
// anchors are opaque bytes the extension writes and the host stores and hands back unchanged.
// Observers and completion callbacks may be called on any thread, at any later time, and end
// each request exactly once (a finish or an error).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileProvider/FileProviderItem.h"
#include "FileProvider/ItemIdentifier.h"

namespace platform::fileprovider {

using Page = std::vector<std::byte>;
using SyncAnchor = std::vector<std::byte>;

// The first page of a listing the host asks for, sorted by date or by name. Longer than any page
// the extension writes, so neither can be taken for one.
const Page& initialPageSortedByDate();
const Page& initialPageSortedByName();

// Receives one page of a listing.
class FileProviderEnumerationObserver {
public:
    virtual ~FileProviderEnumerationObserver() = default;
    // May be called several times before the finish; items accumulate in order.
    virtual void didEnumerate(std::vector<FileProviderItem> items) = 0;
    // The page is complete; `nextPage` is the page to ask for next, none at the end.
    virtual void finishEnumerating(std::optional<Page> nextPage) = 0;
    virtual void finishEnumeratingWithError(ErrorPtr error) = 0;
    // How many items the host would like per page; none when it has no wish.
    virtual std::optional<std::int64_t> suggestedPageSize() const { return std::nullopt; }
};

// Receives the changes of a container since an anchor.
class FileProviderChangeObserver {
public:
    virtual ~FileProviderChangeObserver() = default;
    virtual void didUpdate(std::vector<FileProviderItem> items) = 0;
    virtual void didDeleteItems(std::vector<ItemIdentifier> identifiers) = 0;
    // The changes up to `anchor` are reported; with `moreComing` the host asks again at once.
    virtual void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) = 0;
    virtual void finishEnumeratingWithError(ErrorPtr error) = 0;
    virtual std::optional<std::int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// A listing of one container (a folder, the working set, or the host's own materialised and
// pending sets). The calls return at once; the answers come through the observer or callback.
class FileProviderEnumerator {
public:
    virtual ~FileProviderEnumerator() = default;
    virtual void invalidate() = 0;
    virtual void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, Page page) = 0;
    virtual void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                  SyncAnchor anchor) = 0;
    // Calls `completion` once with the anchor of the current state, or none.
    virtual void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) = 0;
};

}  // namespace platform::fileprovider
