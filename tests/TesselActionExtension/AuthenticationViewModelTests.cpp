// The sheet's reaction to each sign-in outcome: after success the configuration is fetched
// afresh, the host is told the error is resolved, the request completes and only then is the
// sign-in announced; every failure on that road still completes; a cancelled or failed sign-in
// cancels with the user-cancelled error; the request ends exactly once. Also which errors show
// the sheet at all.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtWidgets/QPushButton>

#include "Domain/Coding/JsonCodec.h"
#include "Domain/Item/NotificationNames.h"
#include "ItemActionsTestSupport.h"
#include "Managers/RootConfigurationFetching.h"
#include "Managers/RootConfigurationManager.h"
#include "Managers/UserDefaultsManager.h"
#include "QtEventWait.h"
#include "Service/FileProviderServiceDependencies.h"
#include "TemporaryFolder.h"
#include "TesselActionExtension/ActionViewController.h"
#include "TesselActionExtension/AuthenticationViewModel.h"
#include "TestAppEnvironment.h"
#include "Ui/QtApplication.h"

namespace tessel {
namespace {

using platform::foundation::Error;
using testing::processEventsUntil;

// The one domain of these tests: SetUp registers it, the recording context reports it by default,
// and the expected journal lines spell it out.
constexpr const char* kDomain = "com.veltiq.tessel.sheettests.Extension";

// An empty mail drops the userMail key altogether instead of sending an empty string, which is how
// a configuration without a mail is made. The mail is pasted into the JSON unescaped, so pass one
// without quotes or backslashes.
RootConfiguration configurationOf(const std::string& mail) {
    const std::string json = R"({"rootItemId":77,"userId":9,)" +
                             (mail.empty() ? std::string() : R"("userMail":")" + mail + R"(",)") +
                             R"("rootItem":{"id":77,"parentId":0,"name":"root","size":0,"isDir":true,
                                 "modificationDate":"2024-01-02T03:04:05Z"}})";
    return coding::decodeData<RootConfiguration>(std::string_view(json));
}

// The service's configuration: the signed-in user's, or a failure.
class ConfigurationService final : public RootConfigurationFetching {
public:
    // The fetch is counted before the failure is thrown, so a failed attempt counts too. Only the
    // counter is atomic; set mail and fails before the sign-in starts.
    RootConfiguration getConfig(std::stop_token) override {
        ++fetches;
        if (fails) throw Error("NSURLErrorDomain", -1009, "offline");
        return configurationOf(mail);
    }
    std::string mail = "demo@lumora.test";
    bool fails = false;
    std::atomic<int> fetches = 0;
};

// The main queue, counting what is queued on it, so a test knows when a finishing road has run out.
class CountingApplication final : public platform::application::Application {
public:
    // Counted before it is handed on, so work never runs uncounted. A reached count says that work
    // was queued, not that it has run, so a test still has to drain the posted events afterwards.
    void async(std::function<void()> work) override {
        ++queued;
        queue.async(std::move(work));
    }
    void setActivationPolicy(platform::application::ActivationPolicy) override {}
    void activate() override {}
    std::atomic<int> queued = 0;

private:
    platform::ui::QtApplication queue;
};

// The e-mail from the configuration, fetched from the double above when none is cached.
class UserMailFromService final : public GetUserMailUseCase {
public:
    UserMailFromService()
        : GetUserMailUseCase(ServiceRegistry::shared().get<RootConfigurationManagerKey>()) {}
    // An absent mail becomes the missingUserMail error, which is what the case with a cleared mail
    // relies on.
    std::string operator()(std::stop_token stop) override {
        auto mail = rootConfigurationManager->rootConfiguration(stop).userMail;
        if (!mail) throw GetUserMailUseCaseError(GetUserMailUseCaseError::missingUserMail);
        return *mail;
    }
};

// Fills the process-wide service registry with doubles around a real configuration manager and
// real user defaults in a temporary folder. The doubles are fixture members, so a test can change
// their behaviour after they are installed.
class SheetTest : public ::testing::Test {
protected:
    // Also called again in the middle of a test, once for each failure case, so it has to stay
    // repeatable. It starts from an emptied registry and refills the domain list, but the journal
    // and the flags of the doubles keep their state.
    void SetUp() override {
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(
            std::make_shared<testing::TestAppEnvironment>(testing::TestAppEnvironment::Names{
                .appIdentifier = std::string("com.veltiq.tessel.sheettests")}));
        registry.install<ApplicationKey>(application);
        registry.install<UserDefaultsManagerKey>(std::make_shared<UserDefaultsManager>(suite));
        registry.install<RootConfigurationFetchingKey>(service);
        registry.install<RootConfigurationManagerKey>(std::make_shared<RootConfigurationManager>());
        // The constructor of this double takes the configuration manager from the registry, so the
        // manager must be installed before this line.
        registry.install<GetUserMailUseCase>(std::make_shared<UserMailFromService>());
        registry.install<FileProviderDomainManagerKey>(domains);
        domains->domains = {{kDomain, "demo@lumora.test"}};
    }
    void TearDown() override {
        // Work still queued runs now, while the registry is filled; after the reset it would no
        // longer find its services.
        QCoreApplication::sendPostedEvents();
        ServiceRegistry::shared().resetForTesting();
    }

    // Both doubles write to the fixture's journal, which makes the order of completing and
    // announcing comparable. Pass std::nullopt for a request that names no domain.
    std::shared_ptr<AuthenticationViewModel> makeModel(std::optional<std::string> domain = kDomain) {
        return std::make_shared<AuthenticationViewModel>(
            std::make_shared<testing::RecordingCenter>(journal),
            std::make_shared<testing::RecordingContext>(journal, domain));
    }
    // Waits until the journal holds `count` entries and lets anything queued behind them run.
    std::vector<std::string> journalOf(std::size_t count) {
        // The result of the wait is ignored on purpose of the comparison that follows: after a
        // timeout the short journal is returned and the test's own check shows what is missing.
        // More entries than expected are returned as well, so they fail the check too.
        processEventsUntil([&] { return journal->entries().size() >= count; });
        QCoreApplication::sendPostedEvents();
        return journal->entries();
    }

    // Declared before the suite because the suite's database path is built from it; members are
    // initialised in this order and destroyed in reverse, so the folder also outlives the suite.
    testing::TemporaryFolder folder;
    std::shared_ptr<platform::defaults::Suite> suite =
        std::make_shared<platform::defaults::Suite>(folder.path() / "UserDefaults.sqlite");
    std::shared_ptr<testing::Journal> journal = std::make_shared<testing::Journal>();
    std::shared_ptr<CountingApplication> application = std::make_shared<CountingApplication>();
    std::shared_ptr<ConfigurationService> service = std::make_shared<ConfigurationService>();
    std::shared_ptr<testing::RecordingDomains> domains = std::make_shared<testing::RecordingDomains>(journal);
};

TEST_F(SheetTest, ASignInResolvesTheErrorThenCompletesThenAnnounces) {
    // A stale configuration of another user is cached: the domain's name must come from the service.
    ServiceRegistry::shared().get<RootConfigurationManagerKey>()->save(configurationOf("stale@lumora.test"));
    auto model = makeModel();
    model->setIsLoggedIn(true);
    EXPECT_EQ(journalOf(3),
              (std::vector<std::string>{
                  "resolved " + std::string(kDomain) + " demo@lumora.test NSFileProviderErrorDomain -1000",
                  "complete", "post com.veltiq.tessel.sheettests.authStatusDidChange"}));
    // Zero fetches would mean that the cached configuration had answered. The check after it makes
    // sure that the fetched user has also replaced the stale one in the cache.
    EXPECT_EQ(service->fetches, 1);
    EXPECT_EQ(ServiceRegistry::shared().get<RootConfigurationManagerKey>()->getRootConfiguration()->userMail,
              "demo@lumora.test");
}

TEST_F(SheetTest, EveryFailureAfterTheSignInStillCompletesAndAnnounces) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> domain;
        // True when the signal reaches the domain's manager. The double records the signal before
        // it refuses, so such a case leaves three journal entries instead of two.
        bool tellsHost;
    };
    const Case cases[] = {
        {"the configuration cannot be fetched", [this] { service->fails = true; }, kDomain, false},
        {"the configuration has no mail", [this] { service->mail.clear(); }, kDomain, false},
        {"no manager for the domain", [this] { domains->domains.clear(); }, kDomain, false},
        {"the host refuses the signal", [this] { domains->signalFails = true; }, kDomain, true},
        {"no domain identifier", [] {}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back the domain list that the previous case may have cleared. The flags and the
        // mail are not touched by it and are reset by hand below.
        SetUp();
        journal->clear();
        service->fails = false;
        service->mail = "demo@lumora.test";
        domains->signalFails = false;
        // Has to follow SetUp and the resets, which would otherwise undo the arranged failure,
        // such as the emptied domain list.
        c.arrange();
        auto model = makeModel(c.domain);
        model->setIsLoggedIn(true);
        auto entries = journalOf(c.tellsHost ? 3 : 2);
        if (c.tellsHost) {
            ASSERT_EQ(entries.size(), 3u);
            // Drops the signal's entry so that one expectation fits all cases. In the other cases
            // nothing is dropped, and an unexpected signal would fail the comparison.
            entries.erase(entries.begin());
        }
        EXPECT_EQ(entries, (std::vector<std::string>{
                               "complete", "post com.veltiq.tessel.sheettests.authStatusDidChange"}));
    }
}

TEST_F(SheetTest, TheRequestEndsExactlyOnce) {
    const std::string cancelled = "cancel NSCocoaErrorDomain 3072";
    const std::string post = "post com.veltiq.tessel.sheettests.authStatusDidChange";
    struct Case {
        const char* name;
        // Makes its calls one after the other without running events in between, so steps that
        // wait on the main queue cannot slip in between a success and the cancel after it.
        std::function<void(AuthenticationViewModel&)> act;
        int queued;  // what the finishing road puts on the main queue before it has run out
        std::vector<std::string> expected;
    };
    // The queued numbers are lower bounds for the wait, not checked results. Cases that end by
    // cancelling expect nothing on the queue and wait for their journal entry alone.
    const Case cases[] = {
        {"a failed sign-in", [](auto& m) { m.setIsLoggedIn(false); }, 0, {cancelled}},
        {"a failed sign-in, then the user's cancel",
         [](auto& m) {
             m.setIsLoggedIn(false);
             m.cancel();
         },
         0,
         {cancelled}},
        {"the user's cancel, then a late success",
         [](auto& m) {
             m.cancel();
             m.setIsLoggedIn(true);
         },
         0,
         {cancelled}},
        {"two successes",
         [](auto& m) {
             m.setIsLoggedIn(true);
             m.setIsLoggedIn(true);
         },
         2,
         {"resolved", "complete", post}},
        {"a success, then the user's cancel while it finishes",
         [](auto& m) {
             m.setIsLoggedIn(true);
             m.cancel();
         },
         1,
         {"resolved", cancelled}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal->clear();
        // The counter belongs to the fixture's application and outlives each case; left as it was,
        // the earlier count could satisfy the next wait too soon.
        application->queued = 0;
        auto model = makeModel();
        c.act(*model);
        // Waits for the queue count as well as the journal, because the expected entries can be
        // there while the finishing road is still under way. Stopping at the journal alone could
        // miss a second ending that comes late.
        ASSERT_TRUE(processEventsUntil([&] {
            QCoreApplication::sendPostedEvents();
            return application->queued >= c.queued && journal->entries().size() >= c.expected.size();
        }));
        // Runs work that was counted but not yet executed when the wait ended, so that a surplus
        // ending is in the journal before it is read.
        QCoreApplication::sendPostedEvents();
        auto entries = journal->entries();
        // Cuts the signal's entry to its first word, as its details do not matter here. The stable
        // sort below then moves only that entry to the front: cancel, resolved becomes resolved,
        // cancel, while complete and post keep their order and stay checked.
        for (auto& entry : entries)
            if (entry.rfind("resolved", 0) == 0) entry = "resolved";
        // The host may already have been told when the cancel comes; the request ends once all the same.
        if (c.expected.front() == "resolved")
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a == "resolved" && b != "resolved"; });
        // Compares the whole list, so a second complete, cancel or post fails the case.
        EXPECT_EQ(entries, c.expected);
    }
}

TEST_F(SheetTest, OnlyTheNotAuthenticatedErrorOfTheFileProviderShowsTheSheet) {
    struct Case {
        const char* name;
        Error error;
        bool shows;
    };
    // The first rows keep the domain and vary the code, the later ones keep the code and vary the
    // domain. Both must match, and the domain as a whole, not just its beginning.
    const Case cases[] = {
        {"not authenticated", Error(platform::foundation::kFileProviderErrorDomain, -1000), true},
        {"server unreachable", Error(platform::foundation::kFileProviderErrorDomain, -1004), false},
        {"sync anchor expired", Error(platform::foundation::kFileProviderErrorDomain, -1002), false},
        {"a Cocoa error with the same code", Error(platform::foundation::kCocoaErrorDomain, -1000), false},
        {"a URL error with the same code", Error(platform::foundation::kURLErrorDomain, -1000), false},
        {"a domain that only starts the same", Error("NSFileProviderErrorDomainX", -1000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal->clear();
        ActionViewController controller(std::make_shared<testing::RecordingContext>(journal, kDomain),
                                        std::make_shared<testing::RecordingCenter>(journal));
        controller.prepareForError(c.error);
        EXPECT_EQ(controller.authenticationView() != nullptr, c.shows);
        // Runs anything the controller may have queued, so that a delayed ending of the request
        // would show up in the journal check.
        QCoreApplication::sendPostedEvents();
        // Nothing touches the request when no sheet is shown.
        EXPECT_TRUE(journal->entries().empty());
    }
}

TEST_F(SheetTest, TheSheetOffersConnectAndCancelAndCancelEndsTheRequest) {
    ActionViewController controller(std::make_shared<testing::RecordingContext>(journal, kDomain),
                                    std::make_shared<testing::RecordingCenter>(journal));
    controller.prepareForError(Error(platform::foundation::kFileProviderErrorDomain, -1000));
    auto* view = controller.authenticationView();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->signInButton()->text(), "Connect");
    EXPECT_EQ(view->cancelButton()->text(), "Cancel");
    EXPECT_EQ(view->size(), QSize(240, 128));
    EXPECT_EQ(view->viewModel().expectedAccount(), "demo@lumora.test");
    controller.show();
    // The click must hide the sheet by itself. Closing the controller afterwards must not cancel
    // again, hence the single entry below; it is read without waiting, so the request has to end
    // during these calls.
    view->cancelButton()->click();
    EXPECT_FALSE(controller.isVisible());
    controller.close();
    EXPECT_EQ(journal->entries(), std::vector<std::string>{"cancel NSCocoaErrorDomain 3072"});
}

}  // namespace
}  // namespace tessel
