#pragma once
// The order of the item cache's stores within this process, for telling the answer of a read of
// the service from the records the cache stored while that read was on its way.
//
// The order is counted, never timed: a wall clock set back (a machine that started another
// system which keeps the clock on local time) would make every record stored before look newer
// than any read asked for after, and the cache would refuse the service's newer word on them
// until the clock caught up. A read never outlives the process, so the count needs no store. Only
// the stores that a read still on its way may ask about are remembered: a mark keeps its read
// known while a copy of it lives, and the stores older than every such read are forgotten.

#include <cstdint>
#include <memory>

#include "Data/Repository/LocalItemRepository.h"

namespace tessel {

class StoreOrder {
public:
    using ReadMark = LocalItemRepository::ReadMark;

    StoreOrder();

    // Where a read asked for now stands.
    ReadMark markRead();
    // The record of `id` was stored (call once the store is done).
    void stored(std::int64_t id);
    // Whether the record of `id` was stored after `mark` was taken.
    bool storedSince(std::int64_t id, const ReadMark& mark) const;

private:
    struct State;
    struct Registration;
    std::shared_ptr<State> state_;
};

}  // namespace tessel
