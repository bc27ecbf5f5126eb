#pragma once
// An enumerator over items held in memory, one page per inner vector (the host's materialised and
// pending sets while it keeps them in memory; scripted enumerators in tests). Pages are the
// text "page:<index>"; the initial pages of either sort order start at the first. A page may be
// scripted to fail instead.

#include <map>
#include <vector>

#include "FileProvider/Enumeration.h"

namespace platform::fileprovider {

class VectorEnumerator final : public FileProviderEnumerator {
public:
    explicit VectorEnumerator(std::vector<std::vector<FileProviderItem>> pages = {},
                              std::map<std::size_t, ErrorPtr> failingPages = {});

    void invalidate() override {}
    // Answers on the calling thread.
    void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer, Page page) override;
    // Changes are not followed: the listing is all there is.
    void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer, SyncAnchor anchor) override;
    void currentSyncAnchor(std::function<void(std::optional<SyncAnchor>)> completion) override;

    static Page page(std::size_t index);

private:
    std::vector<std::vector<FileProviderItem>> pages_;
    std::map<std::size_t, ErrorPtr> failingPages_;
};

}  // namespace platform::fileprovider
