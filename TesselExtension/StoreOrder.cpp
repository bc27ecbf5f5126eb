#include "StoreOrder.h"

#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace tessel {

struct StoreOrder::State {
    std::mutex mutex;
    std::uint64_t stores = 0;
    // Where each read on its way stands.
    std::multiset<std::uint64_t> reads;
    // The last store of each record made after the oldest read on its way, and those stores in
    // order, so the ones no read may ask about any longer are forgotten from the front.
    std::unordered_map<std::int64_t, std::uint64_t> lastStore;
    std::deque<std::pair<std::uint64_t, std::int64_t>> storesInOrder;

    void readEnded(std::uint64_t position) {
        std::lock_guard lock(mutex);
        reads.erase(reads.find(position));
        const auto oldest = reads.empty() ? std::numeric_limits<std::uint64_t>::max() : *reads.begin();
        while (!storesInOrder.empty() && storesInOrder.front().first <= oldest) {
            const auto [store, id] = storesInOrder.front();
            storesInOrder.pop_front();
            if (auto found = lastStore.find(id); found != lastStore.end() && found->second == store)
                lastStore.erase(found);
        }
    }
};

struct StoreOrder::Registration {
    Registration(std::weak_ptr<State> state, std::uint64_t position)
        : state(std::move(state)), position(position) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() {
        if (auto held = state.lock()) held->readEnded(position);
    }

    const std::weak_ptr<State> state;
    const std::uint64_t position;
};

StoreOrder::StoreOrder() : state_(std::make_shared<State>()) {}

StoreOrder::ReadMark StoreOrder::markRead() {
    std::lock_guard lock(state_->mutex);
    const auto position = state_->stores;
    state_->reads.insert(position);
    return ReadMark(position, std::make_shared<const Registration>(state_, position));
}

void StoreOrder::stored(std::int64_t id) {
    std::lock_guard lock(state_->mutex);
    const auto store = ++state_->stores;
    // No read on its way: every read asked for from now on comes after this store anyway.
    if (state_->reads.empty()) return;
    state_->lastStore[id] = store;
    state_->storesInOrder.emplace_back(store, id);
}

bool StoreOrder::storedSince(std::int64_t id, const ReadMark& mark) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->lastStore.find(id);
    return found != state_->lastStore.end() && found->second > mark.position();
}

}  // namespace tessel
