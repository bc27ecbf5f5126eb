#pragma once
// What the device unlink needs of the REST client, the token store and the local store, one
// registration per call so tests replace each step. The ban and the token forward to
// NetworkManager.send and TokenManager; the store's steps (the repositories' deleteAll and
// PersistentHistoryObserver.cleanHistory) are narrow stand-ins until the store's components are in
// the library: until then their live values fail, so an unlink stops rather than skipping a step.

#include <functional>
#include <memory>
#include <string>

namespace tessel {

// Sends "PUT <url>" with no body and a 60 s timeout on the main session; throws the request's error.
struct DeviceBanRequestKey {
    using Value = std::function<void(const std::string& url)>;
    static std::shared_ptr<Value> liveValue();
};

// Each empties one store table, or the store's persistent history; throws the store's error.
struct OperationHistoryDeletionKey {
    using Value = std::function<void()>;
    static std::shared_ptr<Value> liveValue();
};
struct UnsyncedItemDeletionKey {
    using Value = std::function<void()>;
    static std::shared_ptr<Value> liveValue();
};
struct LocalItemDeletionKey {
    using Value = std::function<void()>;
    static std::shared_ptr<Value> liveValue();
};
struct PersistentHistoryCleaningKey {
    using Value = std::function<void()>;
    static std::shared_ptr<Value> liveValue();
};

// Removes the keychain token; cannot fail.
struct TokenRevocationKey {
    using Value = std::function<void()>;
    static std::shared_ptr<Value> liveValue();
};

}  // namespace tessel
