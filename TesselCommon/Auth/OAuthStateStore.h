#pragma once
// The "state" of the sign-in running in this process: the authorization URL's builder keeps the
// value it sent, and the callback is accepted only with exactly that value, once. A callback
// carrying any other state (one forged by another page, or the replay of an earlier sign-in) is
// refused before the code is exchanged.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessel {

class OAuthStateStore {
public:
    virtual ~OAuthStateStore() = default;

    // The state of the authorization URL just built; it replaces the state of any earlier one.
    virtual void remember(const std::string& state);
    // True when `received` is exactly the remembered state, which is then forgotten; false (and
    // the state kept for the genuine callback) otherwise.
    virtual bool consume(const std::string& received);

private:
    std::mutex mutex_;
    std::optional<std::string> state_;
};

struct OAuthStateStoreKey {
    using Value = OAuthStateStore;
    static std::shared_ptr<OAuthStateStore> liveValue() { return std::make_shared<OAuthStateStore>(); }
};

}  // namespace tessel
