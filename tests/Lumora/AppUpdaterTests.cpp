/*
 * Drives AppUpdaterImpl through the factory it receives, which is handed the updater as delegate
 * and returns the controller to use. Most tests return a recording controller and count starts and
 * checks, to pin down when a start is attempted and when its failure is shown to the user. The
 * feed test returns the real StandardUpdater with in-memory surroundings and compares the address
 * it asks for with the environment record. The last test looks at what the service registry
 * supplies in its test context.
 */
#include <gtest/gtest.h>

#include "Environments/ResolveAppEnvironment.h"
#include "Feature/Update/AppUpdaterImpl.h"
#include "LumoraTestSupport.h"
#include "Update/StandardUpdater.h"

namespace tessel {
namespace {

// The controller as the application's updater drives it: starts and checks are counted, and a
// start can be made to fail.
class RecordingController final : public platform::update::Updater {
public:
    void startUpdater() override {
        ++starts;
        // The attempt is counted before the throw, so starts includes failed ones.
        if (startFails) throw platform::foundation::Error("platform.update.UpdaterError", 1, "cannot start");
    }
    bool automaticallyChecksForUpdates() const override { return automatic; }
    void setAutomaticallyChecksForUpdates(bool value) override { automatic = value; }
    void checkForUpdates() override { ++checks; }

    // Holds the setting itself: AppUpdaterImpl reads and writes automatic checks through the
    // controller, so a test can choose the initial value here before calling make().
    bool automatic = false;
    bool startFails = false;
    int starts = 0;
    int checks = 0;
};

// Each updater made in a test shares the one controller, so the counts run on from one updater to
// the next. The delegate pointers are kept only to compare identity and are not dereferenced.
class AppUpdaterTest : public testing::AppFixture {
protected:
    std::unique_ptr<AppUpdaterImpl> make() {
        return std::make_unique<AppUpdaterImpl>([this](platform::update::UpdaterDelegate& delegate) {
            delegates.push_back(&delegate);
            return controller;
        });
    }
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
    std::vector<platform::update::UpdaterDelegate*> delegates;
};

TEST_F(AppUpdaterTest, CreatedStoppedAndStartedOnlyWhenAutomaticChecksAreOn) {
    controller->automatic = false;
    auto off = make();
    EXPECT_EQ(controller->starts, 0);
    ASSERT_EQ(delegates.size(), 1u);
    EXPECT_EQ(delegates[0], off.get()) << "the updater answers the controller's questions";

    // The count is still 0 from the first updater, so the 1 expected below belongs to the
    // construction of the second.
    controller->automatic = true;
    auto on = make();
    EXPECT_EQ(controller->starts, 1);
}

TEST_F(AppUpdaterTest, SwitchingOnStartsSwitchingOffOrRewritingDoesNot) {
    auto updater = make();
    struct Step {
        const char* name;
        bool value;
        int startsAfter;
    };
    // The steps build on each other with one updater. Only a change from off to on calls
    // startUpdater: the count goes to 1, stays there through the rewrite and both offs, and
    // reaches 2 at the last step. Switching off does not stop the controller, so it must accept a
    // start while it is already running.
    const Step steps[] = {
        {"off to on starts", true, 1},
        {"on again starts nothing", true, 1},
        {"off leaves it running, starts nothing", false, 1},
        {"off again", false, 1},
        {"on once more starts again", true, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        updater->setAutomaticallyChecksForUpdates(s.value);
        EXPECT_EQ(updater->automaticallyChecksForUpdates(), s.value);
        EXPECT_EQ(controller->starts, s.startsAfter);
    }
}

TEST_F(AppUpdaterTest, ACheckStartsTheUpdaterFirstEvenWithAutomaticChecksOff) {
    auto updater = make();
    // A start precedes each check, not just the first, hence two starts for two checks.
    updater->checkForUpdates();
    updater->checkForUpdates();
    EXPECT_EQ(controller->starts, 2);
    EXPECT_EQ(controller->checks, 2);
    EXPECT_TRUE(errors->messages.empty());
}

TEST_F(AppUpdaterTest, AStartFailureIsShownForACheckAndOnlyLoggedOtherwise) {
    // Both values must be in place before make(), because construction already attempts a start
    // when automatic checks are on.
    controller->startFails = true;
    controller->automatic = true;
    auto updater = make();  // logged, not shown
    // The setting has to go off first, since writing true over true would attempt no start and the
    // next line would prove nothing.
    updater->setAutomaticallyChecksForUpdates(false);
    updater->setAutomaticallyChecksForUpdates(true);  // logged, not shown
    EXPECT_TRUE(errors->messages.empty());

    updater->checkForUpdates();
    // One message after three failed starts: the two earlier ones left the list empty, and the
    // check adds its own.
    EXPECT_EQ(errors->messages, std::vector<std::string>{"cannot start"});
    EXPECT_EQ(controller->checks, 0) << "no check after a failed start";
}

TEST_F(AppUpdaterTest, OnlyTheDefaultChannelAndChecksAreAlwaysAllowed) {
    auto updater = make();
    EXPECT_TRUE(updater->allowedChannels().empty());
    // The answer is an error object, and null means that nothing stands against the check.
    EXPECT_EQ(updater->mayPerformUpdateCheck(), nullptr);
}

TEST_F(AppUpdaterTest, EveryEditionAndStageReadsItsOwnHttpsFeed) {
    using platform::update::StandardUpdater;
    // Five editions by four stages give 20 records. Each is installed in the registry before its
    // updater is built, and gets a fetcher of its own, so the list of addresses starts empty.
    const AppTarget targets[] = {AppTarget::lumora, AppTarget::quellinCloud, AppTarget::brimselCloud,
                                 AppTarget::orvoCloud, AppTarget::quibaLumora};
    const AppEnvironmentType stages[] = {AppEnvironmentType::development, AppEnvironmentType::validation,
                                         AppEnvironmentType::preproduction, AppEnvironmentType::production};
    for (auto target : targets)
        for (auto stage : stages) {
            auto record = resolveAppEnvironment(stage, target);
            SCOPED_TRACE(std::string(toString(target)) + " " + std::string(toString(stage)));
            ServiceRegistry::shared().install<AppEnvironmentKey>(record);

            // The real updater, fed from memory, asks for exactly the record's feed.
            struct Fetcher final : platform::update::FeedFetcher {
                void fetch(const std::string& url, std::function<void(Result)> completion) override {
                    urls.push_back(url);
                    // The completion is called at once with a feed that holds no release, so the
                    // check ends without an offer and without the network.
                    completion({"<rss/>", nullptr});
                }
                std::vector<std::string> urls;
            };
            // Created outside the factory so that the test still holds it after the updater has
            // taken its share, and can read the addresses.
            auto fetcher = std::make_shared<Fetcher>();
            AppUpdaterImpl updater([&](platform::update::UpdaterDelegate& delegate) {
                StandardUpdater::Environment environment;
                environment.currentVersion = AppUpdaterImpl::applicationVersion();
                struct Settings final : platform::update::UpdaterSettings {
                    // With automatic checks off, constructing the updater starts nothing, and the
                    // explicit check below accounts for the only fetch.
                    std::optional<bool> automaticallyChecksForUpdates() const override { return false; }
                    void setAutomaticallyChecksForUpdates(bool) override {}
                    std::optional<std::chrono::system_clock::time_point> lastCheckTime() const override {
                        return std::nullopt;
                    }
                    void setLastCheckTime(std::chrono::system_clock::time_point) override {}
                };
                struct Driver final : platform::update::UserDriver {
                    bool offerUpdate(const platform::update::ReleaseVersion&,
                                     const platform::update::AppcastItem&) override {
                        return false;
                    }
                    void showNoUpdateFound(const platform::update::ReleaseVersion&) override {}
                    void showUpdaterError(const platform::foundation::Error& error) override {
                        // An error would otherwise go unnoticed, as the expectations below look at
                        // addresses and at the application's own messages, not at this driver.
                        ADD_FAILURE() << error.description();
                    }
                    bool openDownloadPage(const std::string&) override { return false; }
                };
                struct Timer final : platform::update::CheckTimer {
                    // The scheduled work is dropped, so no timed check can add a second address.
                    void schedule(std::chrono::milliseconds, std::function<void()>) override {}
                    void cancel() override {}
                };
                environment.settings = std::make_shared<Settings>();
                environment.fetcher = fetcher;
                environment.userDriver = std::make_shared<Driver>();
                environment.timer = std::make_shared<Timer>();
                // Work for the main queue runs inline, so the test needs no event loop before it
                // reads the results.
                environment.mainQueue = [](std::function<void()> work) { work(); };
                return StandardUpdater::make(delegate, std::move(environment));
            });
            EXPECT_EQ(updater.feedURLString(), record->updateFeedURL());
            updater.checkForUpdates();
            EXPECT_TRUE(errors->messages.empty()) << "the feed address starts the updater";
            EXPECT_EQ(fetcher->urls, std::vector<std::string>{record->updateFeedURL()});
            // rfind with position 0 can match only at the start: it returns 0 when the address has
            // this prefix and npos otherwise.
            EXPECT_EQ(record->updateFeedURL().rfind(
                          "https://" + record->urlHost() + record->baseURLPath() + "/client/", 0),
                      0u);
        }
}

TEST(AppUpdaterKeyTest, TheTestContextGetsTheMockUpdater) {
    auto& registry = ServiceRegistry::shared();
    // Clears what earlier tests installed, so that the key is resolved from the context and not
    // from a leftover entry.
    registry.resetForTesting();
    registry.setContext(ServiceRegistry::Context::test);
    auto updater = std::dynamic_pointer_cast<MockAppUpdater>(registry.get<AppUpdaterKey>());
    // The context and the registry are put back before the first assertion, because a failing
    // ASSERT_TRUE leaves the test at once and would pass the test context on to later tests. The
    // shared pointer keeps the mock alive past the reset.
    registry.setContext(ServiceRegistry::Context::live);
    registry.resetForTesting();
    ASSERT_TRUE(updater);
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    updater->checkForUpdates();
    EXPECT_TRUE(updater->checkForUpdatesCalled);
}

}  // namespace
}  // namespace tessel
