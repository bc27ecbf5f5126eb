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

TEST_F(SecretServiceKeychainTest, EveryReadSeesWhatAnotherWriterLeft) {
    // Another process replaces, removes and stores the item again between two reads; the reader
    // keeps a handle to the item it read last, which must never answer for a later one.
    SecretServiceKeychain other;
    const auto it = item();
    other.setPassword(it, "first");
    EXPECT_EQ(keychain.password(it), "first");
    other.setPassword(it, "second");
    EXPECT_EQ(keychain.password(it), "second");
    other.remove(it);
    EXPECT_THROW(keychain.password(it), ItemNotFoundError);
    // An item of another account takes the place the removed one left.
    GenericPassword neighbour = it;
    neighbour.account += "-neighbour";
    other.setPassword(neighbour, "not ours");
    EXPECT_THROW(keychain.password(it), ItemNotFoundError);
    other.setPassword(it, "third");
    EXPECT_EQ(keychain.password(it), "third");
    EXPECT_EQ(keychain.password(neighbour), "not ours");
    other.remove(it);
    other.remove(neighbour);
}

}  // namespace
}  // namespace platform::keychain
