#pragma once
// Stores a page of a listing in the local item cache without taking the cache back in time.
//
// The service may read a page before a change whose answer (to a creation, a modification or a
// lookup) the cache stores while the page is on its way: the page's word on that item is then
// older than the cache's, and storing it would undo the change in the cache, and in what the
// host is told and reads back. Such an item is looked up again; the fresh answer is stored and
// reported in its place, unless the cache heard of the item once more meanwhile, and an item gone
// from the service by then is left out (the next change run reports it deleted).

#include <cstddef>
#include <functional>
#include <vector>

#include "Data/LocalItem/LocalItem.h"
#include "Data/Repository/LocalItemRepository.h"
#include "Domain/Item.h"
#include "FileProvider/ItemIdentifier.h"

namespace tessel {

class ListingPageStore {
public:
    // The service's item now; throws what the request throws.
    using LookUp = std::function<Item(const platform::fileprovider::ItemIdentifier&)>;

    struct Entry {
        std::size_t position;  // in the page
        Item item;             // the page's item, or the fresh answer that replaced it
        LocalItem record;
    };

    ListingPageStore(LocalItemRepository& cache, LookUp lookUp);

    // `askedAt`: the cache's mark taken when the page was asked for. The entries stored, in the
    // page's order. Throws what a lookup throws, but for an answer that the item is gone.
    std::vector<Entry> store(const std::vector<Item>& page,
                             const LocalItemRepository::ReadMark& askedAt) const;

private:
    LocalItemRepository& cache_;
    LookUp lookUp_;
};

}  // namespace tessel
