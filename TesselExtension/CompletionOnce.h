#pragma once
// A completion handler that runs at most once, however many paths try to end the request (the
// body, a caught error, a cancellation, the frame's last resort). Copies share the one flag.

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace tessel {

template <class... Args>
class CompletionOnce {
public:
    CompletionOnce() = default;
    explicit CompletionOnce(std::function<void(Args...)> handler)
        : state_(std::make_shared<State>(std::move(handler))) {}

    // Runs the handler if nothing ran it before; true when this call ran it.
    bool operator()(Args... args) const {
        if (!state_ || state_->done.exchange(true)) return false;
        auto handler = std::move(state_->handler);
        if (handler) handler(std::forward<Args>(args)...);
        return true;
    }
    bool hasRun() const { return !state_ || state_->done.load(); }

private:
    struct State {
        explicit State(std::function<void(Args...)> h) : handler(std::move(h)) {}
        std::function<void(Args...)> handler;
        std::atomic<bool> done{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace tessel
