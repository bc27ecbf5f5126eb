#include "ListingPageStore.h"

#include <exception>
#include <optional>

#include "Utils/ErrorClassification.h"

namespace tessel {

ListingPageStore::ListingPageStore(LocalItemRepository& cache, LookUp lookUp)
    : cache_(cache), lookUp_(std::move(lookUp)) {}

std::vector<ListingPageStore::Entry> ListingPageStore::store(
    const std::vector<Item>& page, const LocalItemRepository::ReadMark& askedAt) const {
    const auto records = cache_.addOrUpdate(page, askedAt);
    std::vector<Entry> entries;
    entries.reserve(page.size());
    for (std::size_t position = 0; position < page.size(); ++position) {
        if (records[position]) {
            entries.push_back({position, page[position], *records[position]});
            continue;
        }
        const auto askedAgainAt = cache_.markRead();
        Item fresh;
        try {
            fresh = lookUp_(page[position].itemIdentifier());
        } catch (...) {
            const auto error = std::current_exception();
            // A 400 says nothing about the item.
            if (noSuchItem(error) && getHttpCode(error) != 400) continue;
            throw;
        }
        if (auto record = cache_.addOrUpdate({fresh}, askedAgainAt).front())
            entries.push_back({position, std::move(fresh), std::move(*record)});
    }
    return entries;
}

}  // namespace tessel
