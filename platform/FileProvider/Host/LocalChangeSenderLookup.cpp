// Look-ups of the service's items: a folder's listing, what lies below a folder, one item as it
// is now, where the service has an item, whether it holds the very contents on disk, and the
// items a listing left out.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "FileProvider/FileProviderError.h"
#include "FileProvider/Host/ContentSnapshot.h"
#include "FileProvider/Host/LocalChangeSender.h"
#include "FileProvider/Host/LocalChangeSenderSupport.h"
#include "FileProvider/Host/SyncDriver.h"
#include "Foundation/Error.h"

namespace platform::fileprovider {

namespace sending {

bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second) return false;
    std::vector<char> left(1 << 16), right(1 << 16);
    for (;;) {
        first.read(left.data(), static_cast<std::streamsize>(left.size()));
        second.read(right.data(), static_cast<std::streamsize>(right.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(left.begin(), left.begin() + first.gcount(), right.begin()))
            return false;
        if (first.gcount() == 0) return first.eof() && second.eof();
    }
}

}  // namespace sending

std::optional<std::vector<FileProviderItem>> LocalChangeSender::itemsIn(const ItemIdentifier& folder,
                                                                        ErrorPtr& error) {
    std::vector<FileProviderItem> items;
    std::shared_ptr<FileProviderEnumerator> enumerator;
    try {
        enumerator = extension_->enumerator(folder, Request::system());
    } catch (...) {
        error = foundation::Error::from(std::current_exception());
        return std::nullopt;
    }
    Page page = initialPageSortedByName();
    for (;;) {
        auto observer = std::make_shared<PageObserver>();
        enumerator->enumerateItems(observer, page);
        auto answer = observer->answer.wait([this] { return driver_->isStopping(); });
        if (!answer) return std::nullopt;
        if (answer->error) {
            error = answer->error;
            return std::nullopt;
        }
        for (auto& item : answer->items) items.push_back(std::move(item));
        if (!answer->next) break;
        page = *answer->next;
    }
    enumerator->invalidate();
    return items;
}

std::optional<std::vector<FileProviderItem>> LocalChangeSender::itemsBelow(const ItemIdentifier& folder,
                                                                           ErrorPtr& error) {
    std::vector<FileProviderItem> below;
    std::deque<ItemIdentifier> folders{folder};
    while (!folders.empty()) {
        const ItemIdentifier current = folders.front();
        folders.pop_front();
        auto items = itemsIn(current, error);
        if (!items) return std::nullopt;
        for (auto& item : *items) {
            if (item.isFolder()) folders.push_back(item.itemIdentifier);
            below.push_back(std::move(item));
        }
    }
    return below;
}

std::optional<LocalChangeSender::Lookup> LocalChangeSender::lookUp(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Awaited<Lookup>>();
    extension_->item(identifier, Request::system(),
                     [answer](std::optional<FileProviderItem> item, ErrorPtr error) {
                         answer->set({std::move(item), std::move(error)});
                     });
    return answer->wait([this] { return driver_->isStopping(); });
}

std::optional<bool> LocalChangeSender::holdsTheServiceVersion(const ServiceCall& call,
                                                              const HostItemRecord& record) {
    // The fetched file is the host's to remove, also when nobody waits for it any more.
    struct Fetch {
        std::mutex mutex;
        bool abandoned = false;
        std::optional<std::filesystem::path> file;
    };
    auto fetch = std::make_shared<Fetch>();
    auto answer = std::make_shared<Awaited<bool>>();
    extension_->fetchContents(record.identifier, record.version, Request::system(),
                              [fetch, answer](std::optional<std::filesystem::path> file,
                                              std::optional<FileProviderItem>, ErrorPtr) {
                                  std::lock_guard lock(fetch->mutex);
                                  if (fetch->abandoned) {
                                      std::error_code ignored;
                                      if (file) std::filesystem::remove(*file, ignored);
                                  } else {
                                      fetch->file = std::move(file);
                                  }
                                  answer->set(true);
                              });
    const bool answered = answer->wait([this] { return driver_->isStopping(); }).has_value();
    std::optional<std::filesystem::path> fetched;
    {
        std::lock_guard lock(fetch->mutex);
        fetch->abandoned = true;
        fetched = std::exchange(fetch->file, std::nullopt);
    }
    if (!answered) return std::nullopt;
    if (!fetched) return false;  // not fetched: both are kept, as for any other version
    std::optional<ContentSnapshot::Snapshot> snapshot;
    try {
        snapshot = ContentSnapshot(replica_->root(), options_.temporaryFolder).take(call.relativePath);
    } catch (const std::exception&) {
    }
    std::error_code error;
    const bool same =
        snapshot &&
        static_cast<std::int64_t>(std::filesystem::file_size(*fetched, error)) == snapshot->identity.size &&
        !error && sending::sameBytes(*fetched, snapshot->path);
    std::error_code ignored;
    std::filesystem::remove(*fetched, ignored);
    if (snapshot) std::filesystem::remove(snapshot->path, ignored);
    return same;
}

std::optional<bool> LocalChangeSender::holdsOnTheService(const ItemIdentifier& folder,
                                                         const ItemIdentifier& item) {
    // Where the service has the item now, up to the root, a lookup a level: it may have moved the
    // item (or a folder above it) into the folder since this side last heard.
    constexpr int kDeepest = 1'024;
    ItemIdentifier at = item;
    for (int depth = 0; depth < kDeepest && !isContainerIdentifier(at); ++depth) {
        if (at == folder) return true;
        auto found = lookUp(at);
        if (!found) return std::nullopt;
        // Unknown: the call's own answer tells what became of it.
        if (!found->item || found->item->parentItemIdentifier == at) return false;
        at = found->item->parentItemIdentifier;
    }
    return at == folder;
}

bool LocalChangeSender::lookUpUnlisted(const ItemIdentifier& folder,
                                       const std::vector<HostItemRecord>& descendants,
                                       std::vector<FileProviderItem>& below,
                                       std::unordered_set<ItemIdentifier>& placedByLookup, ErrorPtr& error) {
    // A listing can leave items out: the extension leaves out an item it cannot settle, and pages
    // by offset skip one when another device takes an item out of an earlier page meanwhile. An
    // item left out would read as moved out and go with the folder; so each the state holds inside
    // is looked for on the service, and one still inside is added, with what it holds. A folder is
    // looked up (the extension asks the service for every folder); a file is looked for in a new
    // listing of its folder first, as the extension answers a lookup of a file it stored moments
    // ago from its cache, which may still have it in the folder it has just left. That listing
    // pages through the same store, and may leave it out again: a file still left out is looked
    // up after all, and that answer is trusted only where it keeps the file (placed inside).
    std::unordered_set<ItemIdentifier> listed;
    std::unordered_set<ItemIdentifier> inside{folder};
    auto add = [&](FileProviderItem item) {
        listed.insert(item.itemIdentifier);
        if (item.isFolder()) inside.insert(item.itemIdentifier);
        below.push_back(std::move(item));
    };
    for (const auto& item : below) {
        listed.insert(item.itemIdentifier);
        if (item.isFolder()) inside.insert(item.itemIdentifier);
    }
    // Found elsewhere or gone: what the state has under them went with them.
    std::unordered_set<ItemIdentifier> outside;
    // The files left out, by the folder they are in.
    std::map<ItemIdentifier, std::unordered_set<ItemIdentifier>> filesLeftOut;
    for (auto known = descendants.rbegin(); known != descendants.rend(); ++known) {  // parents first
        if (listed.count(known->identifier)) continue;
        // A creation kept here for the pending list was never on the service.
        if (!inside.count(known->parent) || isTemplateIdentifier(known->identifier)) {
            outside.insert(known->identifier);
            continue;
        }
        if (!known->isFolder) {
            filesLeftOut[known->parent].insert(known->identifier);
            continue;
        }
        auto found = lookUp(known->identifier);
        if (!found) return false;
        if (!found->item) {
            if (!isFileProvider(found->error, FileProviderErrorCode::noSuchItem)) {
                error = found->error;
                return false;
            }
            outside.insert(known->identifier);
            continue;
        }
        FileProviderItem item = *found->item;
        bool stillInside = inside.count(item.parentItemIdentifier) > 0;
        if (!stillInside && !outside.count(item.parentItemIdentifier)) {
            // In a folder the listing did not show: where that one is decides.
            const auto holds = holdsOnTheService(folder, item.parentItemIdentifier);
            if (!holds) return false;
            stillInside = *holds;
        }
        if (!stillInside) {
            outside.insert(known->identifier);
            continue;
        }
        const ItemIdentifier identifier = item.itemIdentifier;
        add(std::move(item));
        auto held = itemsBelow(identifier, error);
        if (!held) return false;
        for (auto& inner : *held)
            if (!listed.count(inner.itemIdentifier)) add(std::move(inner));
    }
    for (const auto& [parent, files] : filesLeftOut) {
        if (std::all_of(files.begin(), files.end(),
                        [&](const ItemIdentifier& identifier) { return listed.count(identifier) > 0; }))
            continue;
        auto items = itemsIn(parent, error);
        if (!items) return false;
        for (auto& item : *items)
            if (files.count(item.itemIdentifier) && !listed.count(item.itemIdentifier)) add(std::move(item));
        for (const auto& identifier : files) {
            if (listed.count(identifier)) continue;
            auto found = lookUp(identifier);
            if (!found) return false;
            if (!found->item) {
                if (isFileProvider(found->error, FileProviderErrorCode::noSuchItem)) continue;
                error = found->error;
                return false;
            }
            bool placedInside = inside.count(found->item->parentItemIdentifier) > 0;
            if (!placedInside && !outside.count(found->item->parentItemIdentifier)) {
                const auto holds = holdsOnTheService(folder, found->item->parentItemIdentifier);
                if (!holds) return false;
                placedInside = *holds;
            }
            if (!placedInside) continue;
            placedByLookup.insert(identifier);
            add(std::move(*found->item));
        }
    }
    return true;
}

}  // namespace platform::fileprovider
