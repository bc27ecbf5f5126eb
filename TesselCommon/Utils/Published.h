#pragma once
// An observable value: a new subscriber receives the current value at once, then every value set
// later, each delivered before the stored value changes (a reader inside a delivery still sees
// the previous value). Deliveries run one at a time, in order; after a subscription is cancelled,
// its callback is never called again.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tessel {

// Ends its subscription when cancelled or destroyed.
class Cancellable {
public:
    Cancellable() = default;
    explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Cancellable(Cancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Cancellable& operator=(Cancellable&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ~Cancellable() { cancel(); }

    void cancel() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }

private:
    std::function<void()> cancel_;
};

template <class T>
class Published {
public:
    explicit Published(T initial) : core_(std::make_shared<Core>(std::move(initial))) {}

    T value() const {
        std::lock_guard lock(core_->state);
        return core_->value;
    }

    void set(T value) {
        std::lock_guard delivery(core_->delivery);
        std::map<std::uint64_t, std::shared_ptr<Callback>> subscribers;
        {
            std::lock_guard lock(core_->state);
            subscribers = core_->subscribers;
        }
        for (auto& [id, callback] : subscribers) {
            if (core_->isSubscribed(id))
                (*callback)(value);  // one cancelled by an earlier callback is skipped
        }
        std::lock_guard lock(core_->state);
        core_->value = std::move(value);
    }

    [[nodiscard]] Cancellable subscribe(std::function<void(const T&)> callback) {
        auto shared = std::make_shared<Callback>(std::move(callback));
        std::lock_guard delivery(core_->delivery);
        std::uint64_t id;
        T current;
        {
            std::lock_guard lock(core_->state);
            id = core_->nextId++;
            core_->subscribers[id] = shared;
            current = core_->value;
        }
        (*shared)(current);
        std::weak_ptr<Core> weak = core_;
        return Cancellable([weak, id] {
            if (auto core = weak.lock()) {
                std::lock_guard delivery(core->delivery);  // waits for a delivery in progress
                std::lock_guard lock(core->state);
                core->subscribers.erase(id);
            }
        });
    }

private:
    using Callback = std::function<void(const T&)>;

    struct Core {
        explicit Core(T initial) : value(std::move(initial)) {}
        bool isSubscribed(std::uint64_t id) {
            std::lock_guard lock(state);
            return subscribers.count(id) != 0;
        }

        // Recursive: a callback may subscribe or cancel from inside a delivery.
        std::recursive_mutex delivery;
        std::mutex state;
        T value;
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::shared_ptr<Callback>> subscribers;
    };

    std::shared_ptr<Core> core_;
};

}  // namespace tessel
