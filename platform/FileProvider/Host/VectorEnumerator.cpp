/*
 * Serves item pages held in memory, with errors planted at chosen page indexes. Each page's token
 * is text built from its index, and an answer carries the token of the next page until the last.
 * No position is kept between calls, so a listing can resume or repeat from any token.
 */
#include "FileProvider/Host/VectorEnumerator.h"

#include <string>

#include "FileProvider/FileProviderError.h"

namespace platform::fileprovider {

VectorEnumerator::VectorEnumerator(std::vector<std::vector<FileProviderItem>> pages,
                                   std::map<std::size_t, ErrorPtr> failingPages)
    : pages_(std::move(pages)), failingPages_(std::move(failingPages)) {}

Page VectorEnumerator::page(std::size_t index) {
    const std::string text = "page:" + std::to_string(index);
    Page bytes;
    for (char c : text) bytes.push_back(static_cast<std::byte>(c));
    return bytes;
}

void VectorEnumerator::enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                                      Page requested) {
    std::size_t index = 0;
    if (requested != initialPageSortedByDate() && requested != initialPageSortedByName()) {
        // With 3 pages this is 4, which no token tried below can yield: they cover 0 to 3.
        index = pages_.size() + 1;  // unknown page: expired
        for (std::size_t i = 0; i <= pages_.size(); ++i)
            if (requested == page(i)) index = i;
    }
    // Looked up before the range check, so a planted error also takes precedence over pageExpired.
    if (auto failing = failingPages_.find(index); failing != failingPages_.end()) {
        observer->finishEnumeratingWithError(failing->second);
        return;
    }
    if (index > pages_.size()) {
        observer->finishEnumeratingWithError(
            std::make_shared<foundation::Error>(fileProviderError(FileProviderErrorCode::pageExpired)));
        return;
    }
    // An index equal to the page count, as on the first request when there are no pages, finishes
    // without items or error.
    if (index < pages_.size()) observer->didEnumerate(pages_[index]);
    std::optional<Page> next;
    if (index + 1 < pages_.size()) next = page(index + 1);
    observer->finishEnumerating(std::move(next));
}

void VectorEnumerator::enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                        SyncAnchor anchor) {
    // The caller's anchor comes back unchanged, with no change reported.
    observer->finishEnumeratingChanges(std::move(anchor), false);
}

void VectorEnumerator::currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) {
    completion(std::nullopt);
}

}  // namespace platform::fileprovider
