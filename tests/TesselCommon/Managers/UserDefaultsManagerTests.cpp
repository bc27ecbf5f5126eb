/*
 * Checks UserDefaultsManager over a real suite file: how stored values of various types become
 * sizes, flags, ids and per-domain entries, and what is kept outside the file. Most tests write
 * raw values through the suite and read them through the manager, or the reverse, which pins both
 * the stored form and the conversion. Secrets go to the keychain, and the quota override sits in
 * one slot shared by the whole process, which is why the fixture clears it before and after each
 * test. The UserDefaultsManagerOpen tests use no fixture: there the manager finds its own suite
 * from XDG_DATA_HOME and the installed app group.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <thread>

#include "InMemoryKeychain.h"
#include "Managers/UserDefaultsManager.h"
#include "TemporaryFolder.h"
#include "TestAppEnvironment.h"

namespace tessel {
namespace {

using platform::defaults::Dictionary;
using platform::defaults::Suite;
using platform::defaults::Value;
using platform::fileprovider::DomainVersion;

// The largest MiB count whose byte count fits in 64 signed bits. It is 2^43 - 1, which gives 2^63
// - 2^20 bytes; one MiB more would be 2^63, just past the maximum.
constexpr std::int64_t kMaxMebibytes = std::numeric_limits<std::int64_t>::max() >> 20;  // 8,796,093,022,207

class UserDefaultsManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>());
        ServiceRegistry::shared().install<KeychainKey>(keychain);
        // The override belongs neither to the suite nor to this manager, so a fresh fixture alone
        // would not get rid of one set earlier.
        manager.setAccountQuota(std::nullopt);
    }
    void TearDown() override {
        manager.setAccountQuota(std::nullopt);
        ServiceRegistry::shared().resetForTesting();
    }

    // Also lets a test open a second Suite on the same file.
    std::filesystem::path file() const { return folder.path() / "UserDefaults.sqlite"; }

    // Must stay above suite: members are initialised in order of declaration, and file() reads
    // folder.
    testing::TemporaryFolder folder;
    std::shared_ptr<testing::InMemoryKeychain> keychain = std::make_shared<testing::InMemoryKeychain>();
    std::shared_ptr<Suite> suite = std::make_shared<Suite>(file());
    // Given the suite directly, so the environment's app group plays no part in these tests.
    UserDefaultsManager manager{suite};
};

TEST_F(UserDefaultsManagerTest, BatchSize) {
    struct Case {
        const char* name;
        std::optional<Value> stored;
        std::int64_t expected;
    };
    // Zero counts as not set and gives the default 200, while a negative value is raised to 1. A
    // numeric text is parsed and a real loses its fraction, so 2.5 gives 2.
    const Case cases[] = {
        {"absent", std::nullopt, 200},
        {"0", 0, 200},
        {"1", 1, 1},
        {"-7", -7, 1},
        {"2", 2, 2},
        {"5000", 5000, 5000},
        {"text 300", "300", 300},
        {"real 2.5", 2.5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The absent case needs the removal, as the suite keeps its values from one round to the
        // next.
        c.stored ? suite->set("batchSize", *c.stored) : suite->remove("batchSize");
        EXPECT_EQ(manager.batchSize(), c.expected);
    }
}

TEST_F(UserDefaultsManagerTest, AccountQuotaAndChunkSizeInMebibytes) {
    struct Case {
        const char* name;
        std::optional<Value> stored;
        std::optional<std::int64_t> quota;
        std::int64_t chunkSize;
    };
    // The same stored number is read under two rules. The quota is absent unless it is positive
    // and fits; the chunk size lets negatives through, so -3 gives -3 * 1,048,576 = -3,145,728,
    // and falls back to 0 when the value is absent or does not fit. The lower limit is one further
    // from zero than the upper one: -2^43 MiB is exactly -2^63 bytes, the smallest integer.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt, 0},
        {"5 MiB", 5, 5242880, 5242880},
        {"0", 0, std::nullopt, 0},
        {"-3", -3, std::nullopt, -3145728},
        {"text 2", "2", 2097152, 2097152},
        {"the largest that fits", kMaxMebibytes, kMaxMebibytes << 20, kMaxMebibytes << 20},
        // A shift would wrap these around; they are refused instead.
        {"one past the largest", kMaxMebibytes + 1, std::nullopt, 0},
        {"the largest integer", std::numeric_limits<std::int64_t>::max(), std::nullopt, 0},
        {"the smallest that fits", -kMaxMebibytes - 1, std::nullopt,
         std::numeric_limits<std::int64_t>::min()},
        {"one below the smallest", -kMaxMebibytes - 2, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both keys get the same value, so one table covers both readers.
        for (const char* key : {"accountQuota", "BRMChunkSizeMB"})
            c.stored ? suite->set(key, *c.stored) : suite->remove(key);
        EXPECT_EQ(manager.accountQuota(), c.quota);
        EXPECT_EQ(manager.BRMChunkSize(), c.chunkSize);
    }
}

TEST_F(UserDefaultsManagerTest, AccountQuotaOverrideLivesInMemoryOnly) {
    suite->set("accountQuota", 5);
    // The override is taken in bytes and returned as it is, 7, whereas the stored 5 is a count of
    // MiB and reads as 5,242,880.
    manager.setAccountQuota(7);
    EXPECT_EQ(manager.accountQuota(), 7);
    EXPECT_EQ(UserDefaultsManager(suite).accountQuota(), 7);  // one slot for the process
    EXPECT_EQ(suite->object("accountQuota"), Value(5));
    // Clearing the override uncovers the stored quota, which the override never touched.
    manager.setAccountQuota(std::nullopt);
    EXPECT_EQ(manager.accountQuota(), 5242880);
}

TEST_F(UserDefaultsManagerTest, FlagsAndTuningValues) {
    struct Case {
        const char* name;
        const char* key;
        Value stored;
        // Wraps each result in a Value so that readers with different return types fit in one
        // table.
        std::function<Value(UserDefaultsManager&)> read;
        Value expected;
    };
    // Flags are read loosely: the text "YES" and the number 2 are true, and a date is false. The
    // minimum size is stored under minFileSizeForBRM although its reader is minSizeFileForBRM.
    const Case cases[] = {
        {"boolean flag", "supportBRM", true, [](auto& m) { return Value(m.supportBRM()); }, true},
        {"flag from text", "contentStoredInline", "YES",
         [](auto& m) { return Value(m.contentStoredInline()); }, true},
        {"flag from number", "uploadNewFilesInChunks", 2,
         [](auto& m) { return Value(m.uploadNewFilesInChunks()); }, true},
        {"flag of a date", "syncChildrenBeforeParentMove", platform::foundation::dateFromUnixSeconds(1),
         [](auto& m) { return Value(m.syncChildrenBeforeParentMove()); }, false},
        {"min size under its own key", "minFileSizeForBRM", 4096,
         [](auto& m) { return Value(m.minSizeFileForBRM()); }, 4096},
        {"bandwidth of a text", "outgoingBandwidth", "12",
         [](auto& m) { return Value(*m.outgoingBandwidth()); }, 12},
        {"bandwidth of a date is 0", "outgoingBandwidth", platform::foundation::dateFromUnixSeconds(1),
         [](auto& m) { return Value(*m.outgoingBandwidth()); }, 0},
        {"onboarding", "hasSeenOnboarding", "true", [](auto& m) { return Value(m.hasSeenOnboarding()); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        suite->set(c.key, c.stored);
        EXPECT_EQ(c.read(manager), c.expected);
        // Leaves nothing stored for the checks after the loop, and nothing for the next case that
        // uses the same key.
        suite->remove(c.key);
    }
    // An absent bandwidth gives no value, unlike a stored date, which gives 0.
    EXPECT_FALSE(manager.outgoingBandwidth());
    EXPECT_FALSE(manager.supportBRM());

    suite->set("ignoreLoggingForEndpoints", platform::defaults::Array{"/config", "/account"});
    EXPECT_EQ(manager.ignoreLoggingForEndpoints(), (std::vector<std::string>{"/config", "/account"}));
    // One element that is not a text empties the whole list; "/config" is not kept on its own.
    suite->set("ignoreLoggingForEndpoints", platform::defaults::Array{"/config", 3});
    EXPECT_TRUE(manager.ignoreLoggingForEndpoints().empty());
}

// These keys are stricter than batchSize: there the text "300" reads as 300, but here "43" is not
// converted and reads as 0.
TEST_F(UserDefaultsManagerTest, TypedKeys) {
    EXPECT_EQ(manager.lastChangeId(), 0);
    EXPECT_FALSE(manager.fullSyncDate());
    manager.setLastChangeId(42);
    EXPECT_EQ(suite->object("lastChangeId"), Value(42));
    suite->set("lastChangeId", "43");  // not an integer: reads as 0
    EXPECT_EQ(manager.lastChangeId(), 0);
    // The half second checks that fractions survive storage. A half is exact in binary, so
    // comparing for equality works.
    const auto date = platform::foundation::dateFromUnixSeconds(1709802303.5);
    manager.setFullSyncDate(date);
    EXPECT_EQ(manager.fullSyncDate(), date);
    // A bare number of seconds is not taken for a date.
    suite->set("fullSyncDate", 1709802303);
    EXPECT_FALSE(manager.fullSyncDate());

    manager.setHasSeenOnboarding(true);
    EXPECT_EQ(suite->object("hasSeenOnboarding"), Value(true));

    EXPECT_EQ(toString(UserDefaultsKeys::lastChangeId), "lastChangeId");
    EXPECT_EQ(userDefaultsKeysFromString("lastChangeId"), UserDefaultsKeys::lastChangeId);
    EXPECT_EQ(userDefaultsKeysFromString("fullSyncDate"), UserDefaultsKeys::fullSyncDate);
    // Names are matched with regard to case.
    EXPECT_FALSE(userDefaultsKeysFromString("LastChangeId"));
}

TEST_F(UserDefaultsManagerTest, AccountIsTheStoredJson) {
    // Builds a Data value; the last check stores a plain text instead, to show that the type of
    // the stored value matters and not just its content.
    auto data = [](const std::string& text) {
        const auto* bytes = reinterpret_cast<const std::byte*>(text.data());
        return Value(platform::defaults::Data(bytes, bytes + text.size()));
    };
    EXPECT_FALSE(manager.account());
    suite->set("account", data(R"({"userID": 5, "email": "a@b.c"})"));
    ASSERT_TRUE(manager.account());
    EXPECT_EQ(manager.account()->userID, 5);
    EXPECT_EQ(manager.account()->email, "a@b.c");
    suite->set("account", data(R"({"userID": "5"})"));  // undecodable
    EXPECT_FALSE(manager.account());
    suite->set("account", R"({"userID": 5})");  // a text, not data
    EXPECT_FALSE(manager.account());
}

// Reading a true flag also clears it. A caller that needs the answer twice has to keep the result
// of its one call.
TEST_F(UserDefaultsManagerTest, UnalignedResponseIsReadOnce) {
    EXPECT_FALSE(manager.isUnalignedBRMResponse());
    suite->set("unalignedBRMResponse", true);
    EXPECT_TRUE(manager.isUnalignedBRMResponse());
    EXPECT_FALSE(manager.isUnalignedBRMResponse());
}

// With two arguments offline() writes the entry of a domain, with one it reads it. Both false and
// nullopt remove the entry, so a missing domain and one that is not offline look the same.
TEST_F(UserDefaultsManagerTest, OfflineStoresOnlyTrue) {
    manager.offline(true, "d");
    manager.offline(true, "e");
    EXPECT_TRUE(manager.offline("d"));
    EXPECT_EQ(suite->object("offline"), Value(Dictionary{{"d", true}, {"e", true}}));
    manager.offline(false, "d");
    EXPECT_FALSE(manager.offline("d"));
    manager.offline(std::nullopt, "e");
    // Removing the last entry leaves an empty dictionary under the key, not an absent key.
    EXPECT_EQ(suite->object("offline"), Value(Dictionary{}));
    suite->set("offline", Dictionary{{"d", "true"}});  // not a Boolean: false
    EXPECT_FALSE(manager.offline("d"));
}

TEST_F(UserDefaultsManagerTest, SecretsLiveInTheKeychainOnePerDomain) {
    EXPECT_FALSE(manager.secret("d"));
    manager.set(std::string("s3cret"), "d");
    manager.set(std::string("other"), "e");
    EXPECT_EQ(manager.secret("d"), "s3cret");
    // One keychain item for each domain, so changing or removing one secret cannot disturb
    // another.
    EXPECT_EQ(keychain->count(), 2u);
    EXPECT_EQ(keychain->password({"com.veltiq.tessel.tests", "secrets", "d"}), "s3cret");
    EXPECT_FALSE(suite->object("secrets"));  // never in the defaults file
    manager.set(std::nullopt, "d");
    // Removing a secret that does not exist is not an error.
    manager.set(std::nullopt, "never stored");
    EXPECT_FALSE(manager.secret("d"));
    EXPECT_EQ(manager.secret("e"), "other");
}

TEST_F(UserDefaultsManagerTest, FeatureFlagsAndDomainVersions) {
    // The second member is the value used for a domain that has no entry for this flag.
    const FeatureFlag x{"x", true};
    EXPECT_EQ(manager.domainVersion("d"), DomainVersion());
    EXPECT_FALSE(suite->object("domainVersions"));  // reading stores nothing
    EXPECT_TRUE(manager.featureFlag("d", x));

    // Toggling stores the opposite of the effective value, here false because the default is true,
    // and also moves the domain's version on by one.
    manager.toggleFeatureFlag("d", x);
    EXPECT_EQ(suite->object("featureFlag"), Value(Dictionary{{"d", Dictionary{{"x", false}}}}));
    EXPECT_FALSE(manager.featureFlag("d", x));
    EXPECT_EQ(manager.domainVersion("d"), DomainVersion().next());

    // Toggling back writes an explicit true instead of removing the entry, and the version goes on
    // to its second step instead of returning to the first.
    manager.toggleFeatureFlag("d", x);
    EXPECT_EQ(suite->object("featureFlag"), Value(Dictionary{{"d", Dictionary{{"x", true}}}}));
    EXPECT_EQ(manager.domainVersion("d"), DomainVersion().next().next());
    EXPECT_EQ(manager.domainVersion("e"), DomainVersion());

    // An entry of another domain that is not a dictionary of Booleans: the write starts from an
    // empty dictionary and leaves only d's entry, holding only the flag written.
    suite->set("featureFlag", Dictionary{{"d", Dictionary{{"x", true}}}, {"other", Dictionary{{"y", 1}}}});
    // The entry holds the number 1, which is not converted to a Boolean, so the default applies.
    EXPECT_FALSE(manager.featureFlag("other", FeatureFlag{"y", false}));
    // Reading is more lenient than writing: d's stored true still beats the default false beside
    // the malformed entry.
    EXPECT_TRUE(manager.featureFlag("d", FeatureFlag{"x", false}));
    manager.toggleFeatureFlag("d", FeatureFlag{"z", false});
    EXPECT_EQ(suite->object("featureFlag"), Value(Dictionary{{"d", Dictionary{{"z", true}}}}));

    // An unreadable stored version counts as a new one.
    suite->set("domainVersions", Dictionary{{"d", "not data"}});
    EXPECT_EQ(manager.domainVersion("d"), DomainVersion());
    // The bump starts from a new version, so the result is one step on, and the unreadable entry
    // is replaced.
    manager.bumpDomainVersion("d");
    EXPECT_EQ(manager.domainVersion("d"), DomainVersion().next());
}

// Each write reads a whole dictionary, changes one entry and stores it again. Unless that is
// atomic across processes, one writer would overwrite what the other has just added, and the
// totals at the end would fall short.
TEST_F(UserDefaultsManagerTest, TwoProcessesWritingPerDomainEntriesLoseNone) {
    constexpr int kDomains = 40;
    auto work = [&](const std::string& prefix) {
        // Each process opens a Suite of its own, so the child does its writing without the one it
        // inherited through the fork.
        UserDefaultsManager writer(std::make_shared<Suite>(file()));
        for (int i = 0; i < kDomains; ++i) {
            writer.offline(true, prefix + std::to_string(i));
            // Both processes compete for this one entry, while the offline keys differ by prefix
            // and compete only for the dictionary around them.
            writer.bumpDomainVersion("shared");
        }
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must leave through _exit on either path. Returning or throwing would let it
        // run the rest of the test and the fixture's teardown, and so delete the folder the parent
        // is still using.
        try {
            work("child");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    // Runs before waitpid so that the two writers overlap; waiting first would put them one after
    // the other.
    work("parent");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // 40 keys from each process, 80 in all, and likewise 80 steps of the shared version.
    EXPECT_EQ(suite->object("offline")->dictionary()->size(), 2u * kDomains);
    DomainVersion expected;
    for (int i = 0; i < 2 * kDomains; ++i) expected = expected.next();
    EXPECT_EQ(manager.domainVersion("shared"), expected);
}

TEST(UserDefaultsManagerOpen, OpensTheSuiteOfTheInstalledAppGroup) {
    testing::TemporaryFolder data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ServiceRegistry::shared().resetForTesting();
    ServiceRegistry::shared().install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>(
        testing::TestAppEnvironment::Names{.appGroup = "group.com.veltiq.tessel.open"}));
    // Built without a suite: the path comes from XDG_DATA_HOME and the app group, so both must be
    // in place before the suite is first used.
    UserDefaultsManager manager;
    manager.setLastChangeId(9);
    EXPECT_EQ(manager.userDefaults().file(),
              data.path() / "group.com.veltiq.tessel.open" / "UserDefaults.sqlite");
    // Reads through a separate Suite, which shows that the value reached the file.
    EXPECT_EQ(Suite(manager.userDefaults().file()).integer("lastChangeId"), 9);
    ServiceRegistry::shared().resetForTesting();
}

TEST(UserDefaultsManagerOpen, ASuiteThatCannotBeOpenedIsAnErrorAndIsTriedAgain) {
    testing::TemporaryFolder data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ServiceRegistry::shared().resetForTesting();
    ServiceRegistry::shared().install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>(
        testing::TestAppEnvironment::Names{.appGroup = "group.com.veltiq.tessel.blocked"}));
    // A file where the App Group folder belongs: the suite cannot be opened.
    const auto obstacle = data.path() / "group.com.veltiq.tessel.blocked";
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // the first attempt to open the suite.
    std::ofstream(obstacle) << "not a folder";

    UserDefaultsManager manager;
    EXPECT_THROW(manager.userDefaults(), std::exception);
    // Only userDefaults() reports the failure. The typed setter and getter do not throw, and the
    // id reads as 0.
    manager.setLastChangeId(4);
    EXPECT_EQ(manager.lastChangeId(), 0);

    // The failure is not remembered: once the obstacle is gone the same manager opens the suite on
    // its next use.
    std::filesystem::remove(obstacle);
    manager.setLastChangeId(5);
    EXPECT_EQ(manager.lastChangeId(), 5);
    ServiceRegistry::shared().resetForTesting();
}

// A blocked folder may become usable later, but a group name that leads out of the data folder
// ends the process at the first read. EXPECT_DEATH runs the block in a child process, so the
// registry changes stay there, and matches the text against the child's error output.
TEST(UserDefaultsManagerOpen, ARefusedAppGroupStopsTheProcess) {
    EXPECT_DEATH(
        {
            ServiceRegistry::shared().resetForTesting();
            ServiceRegistry::shared().install<AppEnvironmentKey>(
                std::make_shared<testing::TestAppEnvironment>(
                    testing::TestAppEnvironment::Names{.appGroup = "../escape"}));
            UserDefaultsManager().lastChangeId();
        },
        "Cannot open the shared defaults suite");
}

}  // namespace
}  // namespace tessel
