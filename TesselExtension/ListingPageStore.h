#pragma once
// Stores a page of a listing in the local item cache without taking the cache back in time.
//
// The service may read a page before a change whose answer (to a creation, a modification or a
// lookup) the cache stores while the page is on its way: the page's word on that item may then
// be older than the cache's, and storing it would undo the change in the cache, and in what the
// host is told and reads back. Where the page says what the cache kept, the kept record stands
// for it. Every other such item is looked up again, all of them at once (as many at a time as
// the service's connections allow); a fresh answer is stored and reported in the page's place,
// and an item gone from the service by then is left out (the next change run reports it
// deleted). An item whose word cannot be settled (its lookup failed, or the cache heard of it
// once more meanwhile and says otherwise) is left out as well and named among the unsettled: the
// cache keeps its record, and the caller leaves the item to a later listing.

#include <cstddef>
#include <functional>
#include <vector>

#include "Data/LocalItem/LocalItem.h"
#include "Data/Repository/LocalItemRepository.h"
#include "Domain/Item.h"
#include "FileProvider/ItemIdentifier.h"
#include "Foundation/TaskRunner.h"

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

    struct Stored {
        std::vector<Entry> entries;  // in the page's order
        std::vector<platform::fileprovider::ItemIdentifier> unsettled;
    };

    // As many lookups at once as the session that makes them keeps connections to the service:
    // more would only wait for a connection while holding a thread.
    static std::size_t lookUpsAtOnce();

    // The lookups run on `runner`, at most `concurrentLookUps` at a time.
    ListingPageStore(LocalItemRepository& cache, LookUp lookUp, platform::foundation::TaskRunner& runner,
                     std::size_t concurrentLookUps);

    // `askedAt`: the cache's mark taken when the page was asked for. Throws a lookup's
    // cancellation.
    Stored store(const std::vector<Item>& page, const LocalItemRepository::ReadMark& askedAt) const;

private:
    LocalItemRepository& cache_;
    LookUp lookUp_;
    platform::foundation::TaskRunner& runner_;
    std::size_t concurrentLookUps_;
};

}  // namespace tessel
