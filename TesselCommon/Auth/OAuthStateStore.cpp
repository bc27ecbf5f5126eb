#include "Auth/OAuthStateStore.h"

#include <openssl/crypto.h>

namespace tessel {

void OAuthStateStore::remember(const std::string& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

bool OAuthStateStore::consume(const std::string& received) {
    std::lock_guard lock(mutex_);
    // Compared in constant time: the comparison must not tell a guesser how much of it was right.
    if (!state_ || state_->size() != received.size() ||
        CRYPTO_memcmp(state_->data(), received.data(), received.size()) != 0)
        return false;
    state_.reset();
    return true;
}

}  // namespace tessel
