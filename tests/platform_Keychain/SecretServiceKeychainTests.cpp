// Against the real Secret Service: scripts/test runs every test inside a private session bus
// with gnome-keyring started and unlocked there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "Keychain/SecretServiceKeychain.h"

namespace platform::keychain {
namespace {

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no session bus (run through scripts/test)";
    }
    // Unique per run, so a keyring shared with an earlier run never answers for this one.
    GenericPassword item(const std::string& group = "com.veltiq.tessel.tests") const {
        return {group, "secrets", "domain-" + std::to_string(::getpid())};
    }
    SecretServiceKeychain keychain;
};

TEST_F(SecretServiceKeychainTest, StoreReplaceReadAndDelete) {
    const auto it = item();
    EXPECT_THROW(keychain.password(it), ItemNotFoundError);

    keychain.setPassword(it, "first");
    EXPECT_EQ(keychain.password(it), "first");
    keychain.setPassword(it, std::string("second\0with a zero byte", 23));
    EXPECT_EQ(keychain.password(it), std::string("second\0with a zero byte", 23));

    // Another access group is another item.
    EXPECT_THROW(keychain.password(item("com.veltiq.other")), ItemNotFoundError);

    keychain.remove(it);
    EXPECT_THROW(keychain.password(it), ItemNotFoundError);
    try {
        keychain.remove(it);
        FAIL() << "removing a missing item must fail";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.code(), errSecItemNotFound);
        EXPECT_EQ(error.domain(), kKeychainErrorDomain);
    }
}

}  // namespace
}  // namespace platform::keychain
