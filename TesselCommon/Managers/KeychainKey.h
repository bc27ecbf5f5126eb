#pragma once
// The registration of the keychain: generic-password items of the Secret Service. Tests install an
// in-memory keychain.

#include <memory>

#include "Keychain/Keychain.h"

namespace tessel {

struct KeychainKey {
    using Value = platform::keychain::Keychain;
    static std::shared_ptr<platform::keychain::Keychain> liveValue();
};

}  // namespace tessel
