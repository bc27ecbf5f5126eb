#pragma once
// The keychain over the Secret Service of the desktop session (gnome-keyring), through libsecret.
// Items live in the default collection; the access group, service and account are attributes.

#include "Keychain/Keychain.h"

namespace platform::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    std::string password(const GenericPassword& item) override;
    void setPassword(const GenericPassword& item, const std::string& secret) override;
    void remove(const GenericPassword& item) override;
};

}  // namespace platform::keychain
