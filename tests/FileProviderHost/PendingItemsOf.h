/*
 * Asks a host manager's pending-items enumerator for its first page, through an observer that
 * gathers the items it is handed, and returns them as one vector for tests to compare.
 */
#pragma once
// The pending set a host manager serves the extension, read whole from its enumerator.

#include <memory>
#include <optional>
#include <vector>

#include "FileProvider/Enumeration.h"
#include "FileProvider/Host/HostManager.h"

namespace tessel::testing {

inline std::vector<platform::fileprovider::FileProviderItem> pendingItemsOf(
    platform::fileprovider::HostManager& manager) {
    namespace fp = platform::fileprovider;
    struct Collect final : fp::FileProviderEnumerationObserver {
        std::vector<fp::FileProviderItem> items;
        void didEnumerate(std::vector<fp::FileProviderItem> page) override {
            items.insert(items.end(), page.begin(), page.end());
        }
        void finishEnumerating(std::optional<fp::Page>) override {}
        void finishEnumeratingWithError(fp::ErrorPtr) override {}
    };
    auto observer = std::make_shared<Collect>();
    manager.enumeratorForPendingItems()->enumerateItems(observer, fp::initialPageSortedByDate());
    // Read as soon as enumerateItems returns, so the result holds the pages delivered during that
    // call.
    return std::move(observer->items);
}

}  // namespace tessel::testing
