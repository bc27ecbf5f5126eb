#include <gtest/gtest.h>

#include <cstring>

#include "DI/ServiceRegistry.h"
#include "Defaults/Suite.h"
#include "Managers/StoredAccountEmailKey.h"
#include "Managers/UserDefaultsManager.h"
#include "TemporaryFolder.h"
#include "TestAppEnvironment.h"
#include "Utils/RemoteLogUtil.h"

namespace tessel {
namespace {

using platform::defaults::Value;

Value data(const std::string& text) {
    platform::defaults::Data bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return Value(std::move(bytes));
}

TEST(StoredAccountEmailTest, TheAddressComesFromTheStoredAccountRecord) {
    ServiceRegistry::shared().resetForTesting();
    testing::TemporaryFolder folder;
    auto suite = std::make_shared<platform::defaults::Suite>(folder.path() / "defaults.sqlite");
    ServiceRegistry::shared().install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>());
    ServiceRegistry::shared().install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));

    struct Case {
        const char* name;
        std::optional<Value> stored;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"no account", std::nullopt, std::nullopt},
        {"an account with an address", data(R"({"email":"jeanne@example.fr","userID":7})"),
         "jeanne@example.fr"},
        {"an account without one", data(R"({"firstName":"Jeanne"})"), std::nullopt},
        {"an address that is not text", data(R"({"email":5})"), std::nullopt},
        {"data that is not JSON", data("not json"), std::nullopt},
        {"a value that is not data", Value(std::string(R"({"email":"a@b.fr"})")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            suite->set("account", *c.stored);
        else
            suite->remove("account");
        EXPECT_EQ(ServiceRegistry::shared().get<StoredAccountEmailKey>()->email(), c.expected);
        EXPECT_EQ(RemoteLogUtil::reportName("performRequest"),
                  c.expected.value_or("Inconnu") + " - performRequest");
    }
    ServiceRegistry::shared().resetForTesting();
}

TEST(StoredAccountEmailTest, BeforeTheEditionIsInstalledThereIsNoAccount) {
    ServiceRegistry::shared().resetForTesting();  // the placeholder record has no App Group
    EXPECT_EQ(ServiceRegistry::shared().get<StoredAccountEmailKey>()->email(), std::nullopt);
    EXPECT_EQ(RemoteLogUtil::reportName("performJsonRequest"), "Inconnu - performJsonRequest");
}

}  // namespace
}  // namespace tessel
