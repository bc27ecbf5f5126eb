// Reading the service: the complete listing of the working set (stored page by page, then
// applied in chunks, parents first), the change runs from the stored anchor, and the listings of
// folders that a change run made here.

#include <algorithm>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ExtensionAnswer.h"
#include "FileProvider/Host/ServiceCall.h"
#include "FileProvider/Host/SyncDriver.h"
#include "FileProvider/Host/SyncDriverSupport.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace {

// Items asked for per page of a new folder's listing: the most the extension answers at once, so
// a folder of a thousand files is one request.
constexpr std::int64_t kFolderPageSize = 1000;

struct ChangeResult {
    std::vector<FileProviderItem> updates;
    std::vector<ItemIdentifier> deletions;
    SyncAnchor anchor;
    bool moreComing = false;
    ErrorPtr error;
};

class ChangeObserver final : public FileProviderChangeObserver {
public:
    void didUpdate(std::vector<FileProviderItem> items) override {
        std::lock_guard lock(mutex_);
        for (auto& item : items) updates_.push_back(std::move(item));
    }
    void didDeleteItems(std::vector<ItemIdentifier> identifiers) override {
        std::lock_guard lock(mutex_);
        for (auto& identifier : identifiers) deletions_.push_back(std::move(identifier));
    }
    void finishEnumeratingChanges(SyncAnchor anchor, bool moreComing) override {
        std::lock_guard lock(mutex_);
        answer.set({std::move(updates_), std::move(deletions_), std::move(anchor), moreComing, nullptr});
    }
    void finishEnumeratingWithError(ErrorPtr error) override {
        answer.set({{}, {}, {}, false, std::move(error)});
    }
    Awaited<ChangeResult> answer;

private:
    std::mutex mutex_;
    std::vector<FileProviderItem> updates_;
    std::vector<ItemIdentifier> deletions_;
};

// The stored anchor of a listing under way: a first byte that says whether the extension
// answered one, then its bytes.
HostStateDatabase::Bytes encodeListingAnchor(const std::optional<SyncAnchor>& anchor) {
    // Sized first: one allocation, and no false -Warray-bounds of g++ 12 on the insert.
    HostStateDatabase::Bytes bytes;
    bytes.reserve(1 + (anchor ? anchor->size() : 0));
    bytes.push_back(anchor ? std::byte{1} : std::byte{0});
    if (anchor) bytes.insert(bytes.end(), anchor->begin(), anchor->end());
    return bytes;
}

std::optional<SyncAnchor> decodeListingAnchor(const HostStateDatabase::Bytes& bytes) {
    if (bytes.empty() || bytes.front() != std::byte{1}) return std::nullopt;
    return SyncAnchor(bytes.begin() + 1, bytes.end());
}

HostStateDatabase::ListedItem listedItem(const FileProviderItem& item) {
    HostStateDatabase::ListedItem listed;
    listed.identifier = item.itemIdentifier;
    listed.parent = item.parentItemIdentifier;
    listed.name = item.filename;
    listed.isFolder = item.isFolder();
    listed.version = item.itemVersion;
    if (item.contentModificationDate && *item.contentModificationDate)
        listed.contentModificationDate = **item.contentModificationDate;
    if (item.documentSize && *item.documentSize) listed.size = **item.documentSize;
    return listed;
}

FileProviderItem fileProviderItem(const HostStateDatabase::ListedItem& listed) {
    FileProviderItem item(listed.identifier, listed.parent, listed.name);
    if (listed.isFolder) item.contentType = kFolderContentType;
    item.itemVersion = listed.version;
    if (listed.contentModificationDate)
        item.contentModificationDate = std::optional<foundation::Date>(*listed.contentModificationDate);
    if (listed.size) item.documentSize = std::optional<std::int64_t>(*listed.size);
    return item;
}

// The ranks of a listing ordered so that every item comes after its listed parent, otherwise in
// the order listed: the parent chain of each item not yet placed is placed first, root-most
// first. A chain that loops back on itself (no item of it can be placed) is cut where it does.
std::vector<std::int64_t> parentsFirst(const std::vector<HostStateDatabase::ListedLink>& links) {
    // `links` is in rank order: a parent's place is found by its rank.
    auto indexOf = [&](std::int64_t rank) -> std::optional<std::size_t> {
        auto found = std::lower_bound(links.begin(), links.end(), rank,
                                      [](const auto& link, std::int64_t r) { return link.rank < r; });
        if (found == links.end() || found->rank != rank) return std::nullopt;
        return static_cast<std::size_t>(found - links.begin());
    };
    enum : unsigned char { fresh, onChain, placed };
    std::vector<unsigned char> mark(links.size(), fresh);
    std::vector<std::int64_t> order;
    order.reserve(links.size());
    std::vector<std::size_t> chain;
    for (std::size_t start = 0; start < links.size(); ++start) {
        chain.clear();
        for (std::optional<std::size_t> at = start; at && mark[*at] == fresh;) {
            mark[*at] = onChain;
            chain.push_back(*at);
            const auto& parent = links[*at].parentRank;
            at = parent ? indexOf(*parent) : std::nullopt;
        }
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            mark[*it] = placed;
            order.push_back(links[*it].rank);
        }
    }
    return order;
}

}  // namespace

// Marks the worker as in a change run or a listing for its lifetime; at its end, the items the
// local side changed meanwhile whose answers were held back are read again.
class SyncDriver::RemoteRun {
public:
    explicit RemoteRun(SyncDriver& driver) : driver_(driver) {
        driver_.inRemoteRun_ = true;
        driver_.changedHere_.clear();
    }
    ~RemoteRun() {
        driver_.inRemoteRun_ = false;
        driver_.changedHere_.clear();
    }
    RemoteRun(const RemoteRun&) = delete;
    RemoteRun& operator=(const RemoteRun&) = delete;

private:
    SyncDriver& driver_;
};

void SyncDriver::noteChangedHere(const ItemIdentifier& identifier) {
    changedFromHere_ = true;
    if (inRemoteRun_) changedHere_.insert(identifier);
}

void SyncDriver::runFullListing() {
    const auto run = remoteRunBegins();
    RemoteRun inRun(*this);
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(kWorkingSetContainerItemIdentifier, Request::system());
    } catch (...) {
        onRunError(foundation::Error::from(std::current_exception()), true);
        return;
    }
    // A listing cut short (a stop, a kill, a pause) goes on from its stored page with the anchor it
    // took first; the pages already listed wait in the state.
    std::optional<SyncAnchor> anchor;
    std::optional<Page> page;
    if (auto stored = state_->anchor(HostStateDatabase::kListingAnchorKey)) {
        anchor = decodeListingAnchor(*stored);
        page = state_->anchor(HostStateDatabase::kListingPageKey);
        log(page ? "listing: going on from a stored page" : "listing: every page is in, applying");
    } else {
        // The anchor comes first: changes made while the listing runs are read again from it.
        auto anchorAnswer = std::make_shared<Awaited<std::optional<SyncAnchor>>>();
        enumerator->currentSyncAnchor(
            [anchorAnswer](std::optional<SyncAnchor> anchor) { anchorAnswer->set(anchor); });
        auto answer = await(*anchorAnswer);
        if (!answer) return;
        anchor = *answer;
        page = initialPageSortedByName();
        state_->write([&](HostStateDatabase::Transaction& t) {
            t.clearListed();
            t.setAnchor(HostStateDatabase::kListingAnchorKey, encodeListingAnchor(anchor));
            t.setAnchor(HostStateDatabase::kListingPageKey, *page);
        });
    }

    while (page) {
        auto observer = std::make_shared<PageObserver>();
        enumerator->enumerateItems(observer, *page);
        auto answer = await(observer->answer);
        if (!answer) return;
        if (answer->error) {
            onRunError(answer->error, true);
            return;
        }
        // The page's items and the next page in one step: a kill leaves both or neither.
        state_->write([&](HostStateDatabase::Transaction& t) {
            for (const auto& item : answer->items) {
                if (isContainerIdentifier(item.itemIdentifier)) continue;
                t.addListed(listedItem(item));
            }
            if (answer->next)
                t.setAnchor(HostStateDatabase::kListingPageKey, *answer->next);
            else
                t.removeAnchor(HostStateDatabase::kListingPageKey);
        });
        page = answer->next;
    }
    if (!applyListing()) return;
    // A synced item missing from a complete listing is asked for; only "no such item" drops it.
    // Shallowest first, so the items under a folder found gone are dropped with it unasked.
    std::set<ItemIdentifier> gone;
    for (const auto& record : state_->unlistedItems()) {
        // A local item not yet created on the service is the local side's to send.
        if (isTemplateIdentifier(record.identifier)) continue;
        if (gone.count(record.parent) || stopping()) {
            if (gone.count(record.parent)) gone.insert(record.identifier);
            continue;
        }
        if (!state_->item(record.identifier)) continue;
        auto answer = std::make_shared<Awaited<std::pair<std::optional<FileProviderItem>, ErrorPtr>>>();
        extension_->item(record.identifier, Request::system(),
                         [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                             answer->set({std::move(item), std::move(error)});
                         });
        auto result = await(*answer);
        if (!result) return;
        if (result->first) {
            applyUpdates({*result->first});
        } else if (isFileProvider(result->second, FileProviderErrorCode::noSuchItem)) {
            gone.insert(record.identifier);
            applyDeletion(record.identifier);
        } else {
            log("lookup of " + record.identifier + " failed, kept: " + describe(result->second));
        }
    }
    if (stopping()) return;
    if (!changedHere_.empty() && !readDeferredAgain()) return;
    // Applying again after a kill arrives at the same state, so the listing ends only here.
    state_->write([&](HostStateDatabase::Transaction& t) {
        if (anchor) t.setAnchor(HostStateDatabase::kWorkingSetAnchorKey, *anchor);
        t.removeAnchor(HostStateDatabase::kListingAnchorKey);
        t.removeAnchor(HostStateDatabase::kListingPageKey);
        t.clearListed();
    });
    // Folders made outside the listing (by a run before it, or looked up above) are listed now;
    // the listing is complete already, so a stop here does not have it applied again.
    if (!listNewFolders()) return;
    remoteRunCompleted(run);
    std::lock_guard lock(shared_->mutex);
    ++shared_->statistics.fullListings;
}

void SyncDriver::runChanges() {
    auto stored = state_->anchor(HostStateDatabase::kWorkingSetAnchorKey);
    if (!stored) {
        runFullListing();
        return;
    }
    const auto run = remoteRunBegins();
    if (!deferred_.empty() && !readDeferredAgain()) return;
    RemoteRun inRun(*this);
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(kWorkingSetContainerItemIdentifier, Request::system());
    } catch (...) {
        onRunError(foundation::Error::from(std::current_exception()), false);
        return;
    }
    SyncAnchor anchor = *stored;
    // What the run reported: items, and the folders they left or went into, or were deleted from.
    std::set<ItemIdentifier> touched;
    for (;;) {
        auto observer = std::make_shared<ChangeObserver>();
        enumerator->enumerateChanges(observer, anchor);
        auto answer = await(observer->answer);
        if (!answer) return;
        if (answer->error) {
            onRunError(answer->error, false);
            return;
        }
        if (!notPlaced_.empty()) {
            for (const auto& identifier : answer->deletions)
                if (auto record = state_->item(identifier)) touched.insert(record->parent);
            for (const auto& item : answer->updates) {
                touched.insert(item.itemIdentifier);
                touched.insert(item.parentItemIdentifier);
                if (auto record = state_->item(item.itemIdentifier)) touched.insert(record->parent);
            }
        }
        // Deletions first: an item re-created at the path of a deleted one finds its place free.
        for (const auto& identifier : answer->deletions) applyDeletion(identifier);
        applyUpdates(answer->updates);
        log("changes: " + std::to_string(answer->updates.size()) + " update(s), " +
            std::to_string(answer->deletions.size()) + " deletion(s)");
        if (stopping()) return;
        anchor = answer->anchor;
        state_->write([&](HostStateDatabase::Transaction& t) {
            t.setAnchor(HostStateDatabase::kWorkingSetAnchorKey, anchor);
        });
        if (!answer->moreComing) break;
    }
    if (!touched.empty() && !lookAgainAtNotPlaced(touched)) return;
    if (!listNewFolders()) return;
    if (!changedHere_.empty() && !readDeferredAgain()) return;
    remoteRunCompleted(run);
    std::lock_guard lock(shared_->mutex);
    ++shared_->statistics.changeRuns;
}

bool SyncDriver::lookAgainAtNotPlaced(const std::set<ItemIdentifier>& touched) {
    // Its name may be free now (the other item renamed, moved or deleted); the item itself, if
    // reported, was applied with the run.
    std::vector<ItemIdentifier> due;
    for (const auto& identifier : notPlaced_) {
        if (touched.count(identifier)) continue;
        if (auto record = state_->item(identifier); record && touched.count(record->parent))
            due.push_back(identifier);
    }
    for (const auto& identifier : due) {
        auto failure = lookUpAndApply(identifier);
        if (!failure) return false;
        if (*failure)
            log("lookup of " + identifier +
                " failed, looked at again with its folder: " + describe(*failure));
    }
    return true;
}

std::optional<ErrorPtr> SyncDriver::lookUpAndApply(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Awaited<std::pair<std::optional<FileProviderItem>, ErrorPtr>>>();
    extension_->item(identifier, Request::system(),
                     [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                         answer->set({std::move(item), std::move(error)});
                     });
    auto found = await(*answer);
    if (!found) return std::nullopt;
    if (found->first) {
        applyUpdates({*found->first});
    } else if (isFileProvider(found->second, FileProviderErrorCode::noSuchItem)) {
        applyDeletion(identifier);
    } else {
        return found->second;
    }
    return ErrorPtr{};
}

bool SyncDriver::retrySetAside() {
    // Looked at as the service has it now: a local pass may run while an answer comes, and an
    // answer read before it changed the item here is read again instead (as in a run).
    RemoteRun inRun(*this);
    std::vector<ItemIdentifier> due;
    const auto now = Clock::now();
    for (const auto& [identifier, aside] : setAside_)
        if (aside.at <= now) due.push_back(identifier);
    for (const auto& identifier : due) {
        if (stopping()) return false;
        auto failure = lookUpAndApply(identifier);
        if (!failure) return false;
        if (*failure) {
            log("lookup of " + identifier + " failed: " + describe(*failure));
            if (isFileProvider(*failure, FileProviderErrorCode::notAuthenticated)) {
                pauseForAuthentication();
                return false;
            }
            if (isFileProvider(*failure, FileProviderErrorCode::serverUnreachable)) {
                pauseUnreachable();
                return false;
            }
            // Looked up again after a longer wait, for the reason it was set aside.
            if (auto entry = setAside_.find(identifier); entry != setAside_.end())
                setAside(identifier, entry->second.reason);
        }
    }
    // Anything left due (cut short above) keeps its time; the rest moved on.
    setAsideChanged(false);
    if (!changedHere_.empty() && !readDeferredAgain()) return false;
    return listNewFolders();
}

bool SyncDriver::applyListing() {
    // Only the ranks are held for the whole listing; the items are read a chunk at a time. A kill
    // between chunks leaves the listing stored: the next start orders and applies it again, and
    // applying an item again arrives at the same record.
    const auto order = parentsFirst(state_->listedLinks());
    log("listing: " + std::to_string(order.size()) + " item(s)");
    applyingListing_ = true;
    struct Applied {
        bool& flag;
        ~Applied() { flag = false; }
    } applied{applyingListing_};
    const std::size_t chunkSize = std::max<std::size_t>(1, options_.listingChunkSize);
    // Blocked items wait for the later chunks: the item holding their path may move in one.
    std::vector<FileProviderItem> blocked;
    for (std::size_t from = 0; from < order.size(); from += chunkSize) {
        // The chunks before are committed: the state is whole for a local pass that came due.
        yieldToLocalPass();
        if (stopping()) return false;
        const auto to = std::min(order.size(), from + chunkSize);
        std::vector<FileProviderItem> items;
        items.reserve(to - from);
        for (const auto& listed : state_->listedItems({order.begin() + from, order.begin() + to}))
            items.push_back(fileProviderItem(listed));
        state_->batch([&] {
            for (auto& item : applyUpdatesInBatch(items)) blocked.push_back(std::move(item));
        });
    }
    if (!blocked.empty()) state_->batch([&] { blocked = retryBlocked(std::move(blocked)); });
    if (stopping()) return false;
    deferBlocked(blocked, true);
    return true;
}

bool SyncDriver::listNewFolders() {
    // Each folder through its own enumerator, as a file browser would ask for it. The extension
    // takes that for the user's activity and polls the service every 30 s for the next five
    // minutes, which suits the case: a folder arrives when another device or the web is at work
    // on the account, and the rest of that work (the next folders of a copy, files added to the
    // new folder) then comes within seconds instead of at the next background sync. It costs a
    // change-feed read per 30 s, and stops by itself. A start or a relisting sets none of it off:
    // folders that a complete listing makes are never marked.
    std::set<ItemIdentifier> tried;
    for (;;) {
        std::vector<ItemIdentifier> folders;
        for (auto& folder : state_->unlistedFolders())
            if (!tried.count(folder)) folders.push_back(std::move(folder));
        if (folders.empty()) return true;
        for (const auto& folder : folders) {
            if (stopping()) return false;
            tried.insert(folder);
            if (!listNewFolder(folder)) return false;
        }
    }
}

bool SyncDriver::listNewFolder(const ItemIdentifier& folder) {
    auto listed = [&] {
        state_->write([&](HostStateDatabase::Transaction& t) { t.markListed(folder); });
        return true;
    };
    // Excluded since, or no folder any more: nothing of it goes on disk.
    if (auto record = state_->item(folder); !record || !record->isFolder || !record->path) return listed();
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(folder, Request::system());
    } catch (...) {
        log("cannot list the new folder " + folder + ": " +
            describe(foundation::Error::from(std::current_exception())));
        return true;
    }
    std::optional<Page> page = initialPageSortedByName();
    ErrorPtr error;
    while (page && !error) {
        auto observer = std::make_shared<PageObserver>(kFolderPageSize);
        enumerator->enumerateItems(observer, *page);
        auto answer = await(observer->answer);
        if (!answer) {
            enumerator->invalidate();
            return false;
        }
        error = answer->error;
        // Applied like a change run's items: the subfolders it holds are marked in turn.
        if (!error) applyUpdates(answer->items);
        page = answer->next;
    }
    enumerator->invalidate();
    // Gone on the service since: the change feed removes it.
    if (!error || isFileProvider(error, FileProviderErrorCode::noSuchItem)) return listed();
    log("listing the new folder " + folder + " failed, tried again at the next run: " + describe(error));
    if (isFileProvider(error, FileProviderErrorCode::notAuthenticated)) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->changesRequested = true;
        }
        pauseForAuthentication();
        return false;
    }
    if (isFileProvider(error, FileProviderErrorCode::serverUnreachable)) {
        pauseUnreachable();
        return false;
    }
    return true;
}

}  // namespace platform::fileprovider
