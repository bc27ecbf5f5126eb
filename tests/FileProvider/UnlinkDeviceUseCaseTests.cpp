// The device unlink against the local fake service (the ban), journaling doubles of the store
// tables, the history observer and the token store (the order of the steps), a real defaults
// suite and the domain service.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Auth/TokenManager.h"
#include "Defaults/Suite.h"
#include "Domain/Account/UnlinkDeviceUseCase.h"
#include "DomainTestSupport.h"
#include "FakeService.h"
#include "Http/HttpError.h"
#include "InMemoryKeychain.h"
#include "LoginItems/AppService.h"
#include "Managers/SMAppServiceKey.h"
#include "Managers/UserDefaultsManager.h"
#include "TemporaryFolder.h"

namespace tessel {
namespace {

using namespace testing;

// One fake for the process: the HTTP sessions read the trusted CA file once.
test::FakeService& fakeService() {
    // The static is initialised on first use, and the CA path is set before any caller gets the
    // fake, so a session that needs its address can't be opened too early. The object is held by a
    // plain pointer and never deleted, so its destructor does not run at exit.
    static test::FakeService* fake = [] {
        auto* started = new test::FakeService();
        setenv("TESSEL_CA_FILE", started->caPath().c_str(), 1);
        return started;
    }();
    return *fake;
}

// Collects the names of the steps in the order they happen. The doubles below hold it by reference
// and therefore must not be used after the fixture that owns it is gone.
struct Journal {
    std::vector<std::string> steps;
    std::string failAt;  // the step that throws
    void step(const std::string& name) {
        // The name is noted before the throw, so a failing step is the last entry: with failAt
        // "history" the list ends as login, history. An empty failAt matches no step.
        steps.push_back(name);
        // The domain "test.step" belongs to these doubles alone, which lets a test tell a
        // journaled failure from an HTTP or POSIX error.
        if (name == failAt) throw platform::foundation::Error("test.step", 42, name + " failed");
    }
};

class JournalAppService final : public platform::loginitems::AppService {
public:
    explicit JournalAppService(Journal& journal) : journal_(journal) {}
    platform::loginitems::Status status() const override { return platform::loginitems::Status::enabled; }
    void registerService() override {}
    // Taking the app out of the login items is noted as "login", the first step in the lists
    // expected below.
    void unregisterService() override { journal_.step("login"); }
    void openSystemSettingsLoginItems() override {}

private:
    Journal& journal_;
};

struct JournalOperationHistory final : OperationHistoryRepository {
    explicit JournalOperationHistory(Journal& journal) : journal(journal) {}
    void deleteAll() override { journal.step("history"); }
    void save(const std::vector<OperationHistory>&) override {}
    Journal& journal;
};

// Only deleteAll writes to the journal. Were the table emptied by one of the narrower deletions
// instead, "unsynced" would be missing from the steps and the order check would fail.
struct JournalUnsyncedItems final : UnsyncedItemRepository {
    explicit JournalUnsyncedItems(Journal& journal) : journal(journal) {}
    void deleteAll() override { journal.step("unsynced"); }
    void save(const std::vector<UnsyncedItem>&) override {}
    void deleteWithIdf(std::int64_t) override {}
    void deleteWithParentId(std::int64_t) override {}
    void deleteWithIsPending(bool) override {}
    void deleteItem(const UnsyncedItem&) override {}
    void deleteOperationItem(const OperationItem&, const std::string&) override {}
    std::optional<UnsyncedItem> find(const OperationItem&, const std::string&) override { return {}; }
    std::vector<UnsyncedItem> fetchAll(const platform::store::Predicate&) override { return {}; }
    Journal& journal;
};

// As with the unsynced items, only deleteAll is noted; the lookups find nothing and the other
// changes have no effect.
struct JournalLocalItems final : LocalItemDAO {
    explicit JournalLocalItems(Journal& journal) : journal(journal) {}
    std::optional<LocalItem> get(std::int64_t) override { return {}; }
    std::optional<LocalItem> find(std::int64_t, const std::string&) override { return {}; }
    std::optional<LocalItem> save(const LocalItem&) override { return {}; }
    bool deleteItem(std::int64_t) override { return false; }
    void deleteAll() override { journal.step("localItems"); }
    Journal& journal;
};

struct JournalHistoryObserver final : dao::PersistentHistoryObserver {
    explicit JournalHistoryObserver(Journal& journal) : journal(journal) {}
    void startObserving() override {}
    // The last step of a complete unlink, after the tables and the token are gone.
    void cleanHistory() override { journal.step("cleanHistory"); }
    Journal& journal;
};

// Holds the fake's token for the ban request; journals its removal.
struct JournalTokenManager final : TokenManager {
    // The token has to be the one the fake issued, since the ban request is sent with it. That is
    // also why the ban must come before revokeToken.
    JournalTokenManager(Journal& journal, std::string accessToken) : journal(journal) {
        token = OAuthToken{std::move(accessToken), "refresh", std::nullopt};
    }
    std::optional<OAuthToken> loadToken() override { return token; }
    void saveToken(const OAuthToken& fresh) override { token = fresh; }
    bool revokeToken() override {
        // Noted before the token is cleared, so a failure set for this step would leave the token
        // in place. The result tells whether there was a token to remove.
        journal.step("token");
        bool removed = token.has_value();
        token.reset();
        return removed;
    }
    Journal& journal;
    std::optional<OAuthToken> token;
};

// Puts doubles for every step of the unlink into the shared registry. Only the ban goes over HTTP,
// to the fake service, and only the defaults suite is a real file. folder comes first and is
// therefore destroyed last, after the fixture has let go of the suite stored in it.
struct UnlinkFixture {
    TemporaryFolder folder;
    Journal journal;
    std::shared_ptr<FakeDomainManager> manager = std::make_shared<FakeDomainManager>();
    std::shared_ptr<platform::defaults::Suite> suite;
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::shared_ptr<UserDefaultsManager> userDefaults;
    test::FakeService& fake = fakeService();

    explicit UnlinkFixture(std::string failAt) {
        journal.failAt = std::move(failAt);
        // The fake lives as long as the process, so faults, bans and requests left by an earlier
        // test or case are cleared before each use.
        fake.clearFaults();
        fake.unbanDevices();
        fake.clearRequests();
        // After the ban the service no longer tells the e-mail: the removal must not need it.
        installDomainDoubles(manager, std::nullopt, std::nullopt, std::make_shared<ScriptedPresenter>());
        auto& registry = ServiceRegistry::shared();
        registry.install<AppEnvironmentKey>(domainTestEnvironment(fake.baseUrl()));
        FileProviderService::Options options;
        options.logger = std::make_shared<KeepingLogger>();
        // Gives the service no desktop folder, so the test does not depend on the one of the
        // machine it runs on.
        options.desktopDirectory = [] { return std::optional<std::filesystem::path>(); };
        registry.install<FileProviderService>(std::make_shared<FileProviderService>(options));
        registry.install<SMAppServiceKey>(std::make_shared<JournalAppService>(journal));
        registry.install<OperationHistoryRepositoryKey>(std::make_shared<JournalOperationHistory>(journal));
        registry.install<UnsyncedItemRepositoryKey>(std::make_shared<JournalUnsyncedItems>(journal));
        registry.install<LocalItemDAOKey>(std::make_shared<JournalLocalItems>(journal));
        registry.install<dao::PersistentHistoryObserverKey>(
            std::make_shared<JournalHistoryObserver>(journal));
        registry.install<TokenManagerKey>(std::make_shared<JournalTokenManager>(journal, fake.accessToken()));
        suite = std::make_shared<platform::defaults::Suite>(folder.path() / "defaults.sqlite");
        // Two entries are written so that the wipe can be seen: with an empty suite, the check for
        // no keys would hold from the start.
        suite->set("account", platform::defaults::Value(std::string("{}")));
        suite->set("hasSeenOnboarding", platform::defaults::Value(true));
        registry.install<KeychainKey>(keychain);
        userDefaults = std::make_shared<UserDefaultsManager>(suite);
        registry.install<UserDefaultsManagerKey>(userDefaults);
    }
    // The body of a destructor runs before the members are destroyed, so the registry is reset
    // while the journal its doubles refer to still exists.
    ~UnlinkFixture() { ServiceRegistry::shared().resetForTesting(); }

    // Looks for a call starting with "remove " in the fixture's own manager. A test that installs
    // another manager can't use this and has to observe the removal in its own double.
    bool domainRemoved() {
        for (auto& call : manager->calls())
            if (call.rfind("remove ", 0) == 0) return true;
        return false;
    }

    // The statuses the fake answered to ban requests.
    std::vector<int> banStatuses() {
        // Compares only the end of the path, so whatever the base address puts before it does not
        // matter. Refused requests are listed too, which makes the size of the list the number of
        // attempts.
        std::vector<int> statuses;
        for (auto& request : fake.requests())
            if (request["method"] == "PUT" &&
                request["path"].get<std::string>().ends_with("/account/device/ban"))
                statuses.push_back(request["status"].get<int>());
        return statuses;
    }
};

TEST(UnlinkDeviceUseCase, RunsEveryStepInOrderAndStopsAtTheFirstFailure) {
    // The full order of the journaled steps. The ban and the removal of the domain leave no entry
    // here; they are checked through the fake and the manager.
    const std::vector<std::string> all{"login", "history", "unsynced", "localItems", "token", "cleanHistory"};
    struct Case {
        const char* name;
        std::string failAt;  // a journaled step, or "ban" for a refused ban request
        std::vector<std::string> expectedSteps;
        const char* expectedErrorDomain;  // null: success
        bool expectDomainRemoved;
        bool expectDefaultsWiped;
    };
    // The flags place the two steps missing from the journal. A refused ban leaves the domain
    // alone, while a failed history deletion finds it already removed, so the order is login, ban,
    // domain, history. The defaults survive each failure that stops the unlink, so they must be
    // wiped after the tables. The token is kept until the tables are empty.
    const Case cases[] = {
        {"success runs everything", "", all, nullptr, true, true},
        {"a login-item failure is ignored", "login", all, nullptr, true, true},
        {"a refused ban touches nothing local",
         "ban",
         {"login"},
         platform::http::kHttpErrorDomain,
         false,
         false},
        {"a failed history deletion stops before the rest",
         "history",
         {"login", "history"},
         "test.step",
         true,
         false},
        {"a failed unsynced deletion keeps the token",
         "unsynced",
         {"login", "history", "unsynced"},
         "test.step",
         true,
         false},
        {"a failed item-table deletion keeps the token",
         "localItems",
         {"login", "history", "unsynced", "localItems"},
         "test.step",
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new fixture, and the old one resets the registry at the end of its
        // turn.
        UnlinkFixture f(c.failAt);
        // The fault must be added after the fixture is built, because its constructor clears the
        // faults of the fake.
        if (c.failAt == "ban")
            f.fake.addFault({{"method", "PUT"}, {"path", "/account/device/ban$"}, {"status", 500}});
        std::string errorDomain;
        try {
            (*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())();
        } catch (const platform::foundation::Error& e) {
            errorDomain = e.domain();  // passed on unchanged
        }
        // errorDomain stays empty when nothing is thrown, which matches the null of a successful
        // case.
        EXPECT_EQ(errorDomain, c.expectedErrorDomain ? c.expectedErrorDomain : "");
        EXPECT_EQ(f.journal.steps, c.expectedSteps);
        // A list of one status also means that the ban was sent exactly once: a 500 is not tried
        // again within the same run.
        EXPECT_EQ(f.banStatuses(), std::vector<int>{c.failAt == "ban" ? 500 : 204});
        EXPECT_EQ(f.domainRemoved(), c.expectDomainRemoved);
        EXPECT_EQ(f.suite->keys().empty(), c.expectDefaultsWiped);
    }
}

TEST(UnlinkDeviceUseCase, AFailedDomainRemovalLeavesTheTablesTokenAndDefaults) {
    UnlinkFixture f("");
    f.manager->hasManager = false;
    // The host fails to remove the domain (a domain already gone would count as removed).
    struct RefusingManager final : platform::fileprovider::DomainManager {
        std::vector<platform::fileprovider::Domain> getDomains() override { return {}; }
        void addDomain(const platform::fileprovider::Domain&) override {}
        void importDomain(const platform::fileprovider::Domain&, const std::filesystem::path&) override {}
        std::optional<std::filesystem::path> removeDomain(
            const platform::fileprovider::Domain&, platform::fileprovider::DomainRemovalMode) override {
            // A POSIX error differs from providerNotFound, which the unlink takes as an already
            // removed domain, so this one has to end the run.
            throw platform::foundation::Error(platform::foundation::kPosixErrorDomain, EIO, "cannot remove");
        }
        std::shared_ptr<platform::fileprovider::Manager> managerForDomain(
            const platform::fileprovider::Domain&) override {
            return nullptr;
        }
    };
    // Takes the place of the manager installed by the fixture, so f.manager no longer sees the
    // removal.
    ServiceRegistry::shared().install<FileProviderDomainManagerKey>(std::make_shared<RefusingManager>());
    try {
        (*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())();
        // Unlike FAIL, ADD_FAILURE does not leave the test, so the checks of the steps, the ban
        // and the defaults still run.
        ADD_FAILURE() << "the unlink went through";
    } catch (const platform::foundation::Error& error) {
        EXPECT_EQ(error.domain(), platform::foundation::kPosixErrorDomain);
    }
    EXPECT_EQ(f.journal.steps, std::vector<std::string>{"login"});  // banned, nothing local went
    EXPECT_EQ(f.banStatuses(), std::vector<int>{204});
    EXPECT_FALSE(f.suite->keys().empty());
}

TEST(UnlinkDeviceUseCase, TheDomainsSecretsGoWithTheDefaults) {
    UnlinkFixture f("");
    // An environment built from the same address gives the same identifier as the one the fixture
    // installed, so this is the domain being unlinked.
    const std::string current = domainTestEnvironment(f.fake.baseUrl())->fileProviderDomainIdentifier();
    f.userDefaults->set(std::string("current secret"), current);
    // The flag leaves the older domain's name in the suite. Without such an entry nothing in this
    // test would tell the unlink that a second domain has a secret to remove.
    f.userDefaults->offline(true, "older.domain");  // a domain the suite still names
    f.userDefaults->set(std::string("older secret"), "older.domain");
    // Confirms that both secrets reached the keychain; otherwise the count of 0 after the unlink
    // would prove nothing.
    ASSERT_EQ(f.keychain->count(), 2u);

    (*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())();
    EXPECT_EQ(f.keychain->count(), 0u);
    EXPECT_TRUE(f.suite->keys().empty());
}

// Removes the domain once; afterwards it is gone, and the host says so.
struct OnceRemovingManager final : platform::fileprovider::DomainManager {
    int removals = 0;
    std::vector<platform::fileprovider::Domain> getDomains() override { return {}; }
    void addDomain(const platform::fileprovider::Domain&) override {}
    void importDomain(const platform::fileprovider::Domain&, const std::filesystem::path&) override {}
    std::optional<std::filesystem::path> removeDomain(const platform::fileprovider::Domain&,
                                                      platform::fileprovider::DomainRemovalMode) override {
        // The increment comes after the comparison: the first call sees 0 and succeeds, the second
        // sees 1 and throws. The counter rises in both cases, so it counts attempts, not
        // successful removals.
        if (removals++ > 0)
            throw platform::fileprovider::fileProviderError(
                platform::fileprovider::FileProviderErrorCode::providerNotFound);
        return std::nullopt;
    }
    std::shared_ptr<platform::fileprovider::Manager> managerForDomain(
        const platform::fileprovider::Domain&) override {
        return nullptr;
    }
};

TEST(UnlinkDeviceUseCase, ARetryAfterAPartialFailureCompletesEveryStep) {
    // The first run gets through the ban, the domain removal and the history deletion and then
    // stops at "unsynced", which leaves the unlink half done.
    UnlinkFixture f("unsynced");
    auto manager = std::make_shared<OnceRemovingManager>();
    ServiceRegistry::shared().install<FileProviderDomainManagerKey>(manager);
    f.userDefaults->set(std::string("secret"),
                        domainTestEnvironment(f.fake.baseUrl())->fileProviderDomainIdentifier());
    EXPECT_THROW((*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())(), platform::foundation::Error);
    ASSERT_EQ(manager->removals, 1);
    // The defaults and the secret must still be there, or the retry would have nothing left to
    // wipe.
    ASSERT_FALSE(f.suite->keys().empty());

    // The device is banned and the domain gone: the retry takes both as done and finishes.
    f.journal.failAt.clear();
    // Emptied so that the counts below cover the retry alone, without the history step of the
    // first run.
    f.journal.steps.clear();
    (*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())();
    // The retry asks for the removal again, is told that the domain is gone and carries on instead
    // of passing the error to the caller.
    EXPECT_EQ(manager->removals, 2);
    // The ban is sent a second time as well. Only the number of requests is checked, so the status
    // of the second answer is left open.
    EXPECT_EQ(f.banStatuses().size(), 2u);
    // The history was already deleted in the first run but is deleted again: the retry starts from
    // the beginning and does not remember where it stopped. The steps "login" and "token" are not
    // counted here.
    for (const char* step : {"history", "unsynced", "localItems", "cleanHistory"}) {
        SCOPED_TRACE(step);
        EXPECT_EQ(std::count(f.journal.steps.begin(), f.journal.steps.end(), step), 1);
    }
    EXPECT_EQ(f.journal.steps.back(), "cleanHistory");
    EXPECT_TRUE(f.suite->keys().empty());
    EXPECT_EQ(f.keychain->count(), 0u);
}

}  // namespace
}  // namespace tessel
