/*
 * Checks how the root configuration is fetched, stored in the defaults suite and read back, and
 * how its lastModificationId is merged with the stored lastChangeId. The fixture puts the manager,
 * a defaults manager over a temporary suite and a fetching double into the shared ServiceRegistry,
 * so the classes under test meet through the registry and the suite, not through arguments. Tests
 * steer the service through the double's answer, then look at its request count and at the raw
 * suite values. A second Suite on the same file plays another process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "Domain/Coding/JsonCodec.h"
#include "Foundation/Error.h"
#include "InMemoryKeychain.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/SettingsManager.h"
#include "TemporaryFolder.h"
#include "TestAppEnvironment.h"

namespace tessel {
namespace {

using platform::defaults::Data;
using platform::defaults::Suite;
using platform::defaults::Value;

// Goes through the JSON decoder instead of setting fields. Without a lastModificationId the key is
// left out altogether. The nested item keeps id 100 whatever is passed, so configuration(12, 55)
// has rootItemId 55 and a rootItem with id 100.
RootConfiguration configuration(std::optional<std::int64_t> lastModificationId,
                                std::int64_t rootItemId = 100) {
    std::string json = R"({"rootItemId": )" + std::to_string(rootItemId) + R"(, "userId": 7,
        "rootItem": {"id": 100, "parentId": 0, "name": "root", "size": 0, "isDir": true,
                     "modificationDate": "2024-01-02T03:04:05Z"})";
    if (lastModificationId) json += R"(, "lastModificationId": )" + std::to_string(*lastModificationId);
    // The temporary string lives until the end of this full expression, so the string_view stays
    // valid throughout the decoding.
    return coding::decodeData<RootConfiguration>(std::string_view(json + "}"));
}

// Stores the bytes as Data, not as a text Value. The difference matters, since a text under the
// configuration's key counts as unreadable.
Value dataOf(const std::string& text) {
    const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
    return Value(Data(bytes, bytes + text.size()));
}

// GET "/config" as the tests want it: a configuration, or the failure of an unreachable service.
class ConfigFetchingDouble final : public RootConfigurationFetching {
public:
    RootConfiguration getConfig(std::stop_token) override {
        // Counted before the hook and before the failure, so a request that ends in the offline
        // error counts too.
        ++requests;
        // Runs while the caller is still waiting, and before answer is checked, so a test can
        // change shared state in the middle of a fetch.
        if (duringRequest) duringRequest();
        if (!answer)
            throw platform::foundation::Error(platform::foundation::kURLErrorDomain, -1009, "offline");
        return *answer;
    }
    std::optional<RootConfiguration> answer;
    std::function<void()> duringRequest;
    std::atomic<int> requests{0};
};

class RootConfigurationManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>());
        registry.install<KeychainKey>(std::make_shared<testing::InMemoryKeychain>());
        registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));
        registry.install<RootConfigurationFetchingKey>(network);
        registry.install<RootConfigurationManagerKey>(manager);
    }
    // Drops the registry's references to the suite before the fixture's members, and with them the
    // temporary folder, are destroyed.
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    testing::TemporaryFolder folder;
    std::shared_ptr<Suite> suite = std::make_shared<Suite>(folder.path() / "UserDefaults.sqlite");
    std::shared_ptr<ConfigFetchingDouble> network = std::make_shared<ConfigFetchingDouble>();
    // Constructed with the fixture, before SetUp installs anything, so construction must not
    // depend on the installed services. The same goes for settings.
    std::shared_ptr<RootConfigurationManager> manager = std::make_shared<RootConfigurationManager>();
    SettingsManager settings;
};

TEST_F(RootConfigurationManagerTest, NoCopyAndNoServiceFailsWithTheHttpError) {
    try {
        manager->rootConfiguration();
        FAIL() << "expected the fetch error";
    } catch (const platform::foundation::Error& error) {
        EXPECT_EQ(error.code(), -1009);
    }
    EXPECT_THROW(manager->getRootTesselId(), platform::foundation::Error);
    EXPECT_FALSE(manager->getRootConfiguration());
    // Here the failed fetch does not reach the caller: the stored id is used, 0 when there is none
    // and 7 once it is set.
    EXPECT_EQ(settings.getLastChangeId(), 0);
    suite->set("lastChangeId", 7);
    EXPECT_EQ(settings.getLastChangeId(), 7);
    // A failed fetch leaves no copy behind, so a later read can try the service again.
    EXPECT_FALSE(suite->object("RootConfigurationManager"));
}

TEST_F(RootConfigurationManagerTest, FetchesOnceThenReadsTheStoredCopy) {
    network->answer = configuration(12, 100);
    // The stored copy has root 55 and the service would answer 100, so the id shows which source
    // was read.
    manager->save(configuration(12, 55));
    EXPECT_EQ(manager->getRootTesselId(), 55);  // a stored copy: no request
    EXPECT_EQ(network->requests, 0);

    manager->clean();
    EXPECT_FALSE(manager->getRootConfiguration());
    // After clean() the first read fetches and stores, and the second finds the stored copy: two
    // reads, one request.
    EXPECT_EQ(manager->rootConfiguration(), configuration(12, 100));
    EXPECT_EQ(manager->rootConfiguration(), configuration(12, 100));
    EXPECT_EQ(network->requests, 1);
    EXPECT_TRUE(suite->object("RootConfigurationManager")->data());
    // A new manager has nothing in memory, so its answer has to come from the suite.
    EXPECT_EQ(RootConfigurationManager().getRootConfiguration(),
              configuration(12, 100));  // every reader sees it
}

TEST_F(RootConfigurationManagerTest, EveryReadSeesTheCopyAnotherWriterLeft) {
    Suite otherProcess(folder.path() / "UserDefaults.sqlite");
    manager->save(configuration(12, 55));
    EXPECT_EQ(manager->getRootTesselId(), 55);
    // Reads twice so that a decoded copy, if one is kept, is in use before the other writer
    // changes the file.
    EXPECT_EQ(manager->getRootTesselId(), 55);
    // Back and forth: a copy decoded before is never taken for the one stored now.
    for (const std::int64_t root : {66, 55, 66}) {
        otherProcess.set("RootConfigurationManager", dataOf(coding::encodeData(configuration(12, root))));
        EXPECT_EQ(manager->getRootTesselId(), root);
    }
    otherProcess.remove("RootConfigurationManager");
    EXPECT_FALSE(manager->getRootConfiguration());
}

TEST_F(RootConfigurationManagerTest, AnUnreadableCopyReadsAsAbsentAndIsReplaced) {
    network->answer = configuration(12);
    // Three kinds of unreadable: JSON that does not fit the configuration, bytes that are not
    // JSON, and a text Value where data belongs.
    for (const Value& stored :
         {dataOf(R"({"rootItemId": 1, "rootItem": {}})"), dataOf("not json"), Value("text")}) {
        suite->set("RootConfigurationManager", stored);
        EXPECT_FALSE(manager->getRootConfiguration());
        EXPECT_EQ(suite->object("RootConfigurationManager"), stored);  // reading leaves it alone
    }
    // The suite still holds the text from the last round, so this read falls through to the
    // service and its answer overwrites the text.
    EXPECT_EQ(manager->rootConfiguration(), configuration(12));
    EXPECT_EQ(manager->getRootConfiguration(), configuration(12));
}

TEST_F(RootConfigurationManagerTest, GetLastChangeIdOnlyRaisesTheStoredId) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> lastModificationId;
        std::optional<std::int64_t> stored;
        std::int64_t expected;
        // Kept apart from expected because the last case returns 0 yet must leave the key absent.
        std::optional<std::int64_t> storedAfter;
    };
    const Case cases[] = {
        {"a larger stored id wins and nothing is written", 100, 120, 120, 120},
        {"a smaller stored id is raised", 100, 80, 100, 100},
        {"no stored id takes the configuration's", 100, std::nullopt, 100, 100},
        {"no configuration id keeps the stored one", std::nullopt, 80, 80, 80},
        {"no id anywhere gives 0 and writes nothing", std::nullopt, std::nullopt, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        manager->save(configuration(c.lastModificationId));
        c.stored ? suite->set("lastChangeId", *c.stored) : suite->remove("lastChangeId");
        EXPECT_EQ(settings.getLastChangeId(), c.expected);
        // Compares the raw optional value, so an absent key is told apart from a stored 0.
        EXPECT_EQ(suite->object("lastChangeId"),
                  c.storedAfter ? std::optional<Value>(*c.storedAfter) : std::nullopt);
    }
    EXPECT_EQ(network->requests, 0);

    // With no stored copy the configuration is fetched and kept.
    manager->clean();
    suite->set("lastChangeId", 3);
    network->answer = configuration(100);
    EXPECT_EQ(settings.getLastChangeId(), 100);
    EXPECT_EQ(network->requests, 1);
    EXPECT_EQ(manager->getRootConfiguration(), configuration(100));

    // A lower id reaches the suite only through setLastChangeId.
    settings.setLastChangeId(50);
    EXPECT_EQ(suite->integer("lastChangeId"), 50);
}

TEST_F(RootConfigurationManagerTest, AnIdStoredByAnotherWriterDuringTheFetchIsNeverLowered) {
    suite->set("lastChangeId", 10);
    // The fetched id 100 beats the 10 seen before the request but not the 150 stored during it.
    // Comparing with the earlier value would write 100 over 150, so the comparison must use what
    // the suite holds after the answer arrives.
    network->answer = configuration(100);
    // While this reader waits for the service, another process stores a newer position.
    network->duringRequest = [&] { Suite(suite->file()).set("lastChangeId", 150); };
    EXPECT_EQ(settings.getLastChangeId(), 150);
    EXPECT_EQ(suite->integer("lastChangeId"), 150);
}

}  // namespace
}  // namespace tessel
