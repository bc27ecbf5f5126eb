#pragma once
// The keychain over the Secret Service of the desktop session (gnome-keyring), through libsecret.
// Items live in the default collection; the access group, service and account are attributes.

#include <memory>
#include <mutex>
#include <string>

#include "Keychain/Keychain.h"

namespace platform::keychain {

class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();
    ~SecretServiceKeychain() override;

    std::string password(const GenericPassword& item) override;
    void setPassword(const GenericPassword& item, const std::string& secret) override;
    void remove(const GenericPassword& item) override;

private:
    struct ItemHandle;
    // The item handle a read asks for its secret, for the D-Bus path the search answered last;
    // created again only when that path changes.
    std::shared_ptr<ItemHandle> handleFor(const std::string& path);

    std::mutex handleLock_;
    std::shared_ptr<ItemHandle> handle_;
};

}  // namespace platform::keychain
