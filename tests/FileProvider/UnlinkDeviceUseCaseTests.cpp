// The device unlink against doubles of the REST client, the token store and the store tables (the
// components behind them arrive separately), with a real defaults suite and the domain service.

#include <gtest/gtest.h>

#include "Defaults/Suite.h"
#include "Domain/Account/UnlinkDeviceUseCase.h"
#include "DomainTestSupport.h"
#include "LoginItems/AppService.h"
#include "Managers/SMAppServiceKey.h"
#include "Managers/UserDefaultsManager.h"
#include "TemporaryFolder.h"

namespace tessel {
namespace {

using namespace testing;

struct Journal {
    std::vector<std::string> steps;
    std::string failAt;  // the step that throws
    void step(const std::string& name) {
        steps.push_back(name);
        if (name == failAt) throw platform::foundation::Error("test.step", 42, name + " failed");
    }
};

class JournalAppService final : public platform::loginitems::AppService {
public:
    explicit JournalAppService(Journal& journal) : journal_(journal) {}
    platform::loginitems::Status status() const override { return platform::loginitems::Status::enabled; }
    void registerService() override {}
    void unregisterService() override { journal_.step("login"); }
    void openSystemSettingsLoginItems() override {}

private:
    Journal& journal_;
};

struct UnlinkFixture {
    TemporaryFolder folder;
    Journal journal;
    std::shared_ptr<FakeDomainManager> manager = std::make_shared<FakeDomainManager>();
    std::shared_ptr<platform::defaults::Suite> suite;

    explicit UnlinkFixture(std::string failAt) {
        journal.failAt = std::move(failAt);
        // After the ban the service no longer tells the e-mail: the removal must not need it.
        installDomainDoubles(manager, std::nullopt, std::nullopt, std::make_shared<ScriptedPresenter>());
        auto& registry = ServiceRegistry::shared();
        FileProviderService::Options options;
        options.logger = std::make_shared<KeepingLogger>();
        options.desktopDirectory = [] { return std::optional<std::filesystem::path>(); };
        registry.install<FileProviderService>(std::make_shared<FileProviderService>(options));
        registry.install<SMAppServiceKey>(std::make_shared<JournalAppService>(journal));
        auto stepKey = [this](const std::string& name) {
            return std::make_shared<std::function<void()>>([this, name] { journal.step(name); });
        };
        registry.install<DeviceBanRequestKey>(std::make_shared<DeviceBanRequestKey::Value>(
            [this](const std::string& url) { journal.step("ban " + url); }));
        registry.install<OperationHistoryDeletionKey>(stepKey("history"));
        registry.install<UnsyncedItemDeletionKey>(stepKey("unsynced"));
        registry.install<LocalItemDeletionKey>(stepKey("localItems"));
        registry.install<TokenRevocationKey>(stepKey("token"));
        registry.install<PersistentHistoryCleaningKey>(stepKey("cleanHistory"));
        suite = std::make_shared<platform::defaults::Suite>(folder.path() / "defaults.sqlite");
        suite->set("account", platform::defaults::Value(std::string("{}")));
        suite->set("hasSeenOnboarding", platform::defaults::Value(true));
        registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));
    }
    ~UnlinkFixture() { ServiceRegistry::shared().resetForTesting(); }

    bool domainRemoved() {
        for (auto& call : manager->calls())
            if (call.rfind("remove ", 0) == 0) return true;
        return false;
    }
};

TEST(UnlinkDeviceUseCase, RunsEveryStepInOrderAndStopsAtTheFirstFailure) {
    const std::string ban = "ban " + DomainTestEnvironment().apiBaseURL() + "/account/device/ban";
    const std::vector<std::string> all{"login",      ban,     "history",     "unsynced",
                                       "localItems", "token", "cleanHistory"};
    struct Case {
        const char* name;
        std::string failAt;
        std::vector<std::string> expectedSteps;
        bool expectError;
        bool expectDomainRemoved;
        bool expectDefaultsWiped;
    };
    const Case cases[] = {
        {"success runs everything", "", all, false, true, true},
        {"a login-item failure is ignored", "login", all, false, true, true},
        {"a failed ban touches nothing local", ban, {"login", ban}, true, false, false},
        {"a failed history deletion stops before the rest",
         "history",
         {"login", ban, "history"},
         true,
         true,
         false},
        {"a failed unsynced deletion keeps the token",
         "unsynced",
         {"login", ban, "history", "unsynced"},
         true,
         true,
         false},
        {"a failed item-table deletion keeps the token",
         "localItems",
         {"login", ban, "history", "unsynced", "localItems"},
         true,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnlinkFixture f(c.failAt);
        bool failed = false;
        try {
            (*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())();
        } catch (const platform::foundation::Error& e) {
            failed = true;
            EXPECT_EQ(e.domain(), "test.step");  // passed on unchanged
        }
        EXPECT_EQ(failed, c.expectError);
        EXPECT_EQ(f.journal.steps, c.expectedSteps);
        EXPECT_EQ(f.domainRemoved(), c.expectDomainRemoved);
        EXPECT_EQ(f.suite->keys().empty(), c.expectDefaultsWiped);
    }
}

TEST(UnlinkDeviceUseCase, AFailedDomainRemovalLeavesTheTablesTokenAndDefaults) {
    UnlinkFixture f("");
    f.manager->hasManager = false;
    // The fake refuses removal the way the host does for an unknown domain.
    struct RefusingManager final : platform::fileprovider::DomainManager {
        std::vector<platform::fileprovider::Domain> getDomains() override { return {}; }
        void addDomain(const platform::fileprovider::Domain&) override {}
        void importDomain(const platform::fileprovider::Domain&, const std::filesystem::path&) override {}
        std::optional<std::filesystem::path> removeDomain(
            const platform::fileprovider::Domain&, platform::fileprovider::DomainRemovalMode) override {
            throw platform::fileprovider::fileProviderError(
                platform::fileprovider::FileProviderErrorCode::providerNotFound);
        }
        std::shared_ptr<platform::fileprovider::Manager> managerForDomain(
            const platform::fileprovider::Domain&) override {
            return nullptr;
        }
    };
    ServiceRegistry::shared().install<FileProviderDomainManagerKey>(std::make_shared<RefusingManager>());
    EXPECT_THROW((*ServiceRegistry::shared().get<UnlinkDeviceUseCase>())(), platform::foundation::Error);
    EXPECT_EQ(f.journal.steps.size(), 2u);  // login, ban: the device is banned, nothing local went
    EXPECT_FALSE(f.suite->keys().empty());
}

}  // namespace
}  // namespace tessel
