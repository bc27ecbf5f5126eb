#pragma once
// Narrow stand-ins for what the device unlink needs of the REST client, the token store and the
// local store, whose components arrive separately: each is one registration holding one call.
// Their live values forward to those components (NetworkManager.send, TokenManager.revokeToken,
// the repositories' deleteAll and PersistentHistoryObserver.cleanHistory) once they are in the
// library; until then a live value fails, so an unlink stops rather than skipping a step.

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
