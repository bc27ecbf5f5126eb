/*
 * Checks how the open windows decide between a regular and an accessory application.
 * DockIconVisibility hands its work to the application found in the service registry, here a fake
 * that holds the work until the test drains it and records the resulting calls in order. An open
 * window gives "regular" then "activate"; with none open there is only "accessory". The last test
 * uses the registry's headless application instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DI/ServiceRegistry.h"
#include "FakeApplication.h"
#include "Managers/DockIconVisibility.h"

namespace tessel {
namespace {

using platform::application::ActivationPolicy;

using testing::FakeApplication;

class DockIconVisibilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceRegistry::shared().resetForTesting();
        ServiceRegistry::shared().install<ApplicationKey>(app);
    }
    void TearDown() override { ServiceRegistry::shared().resetForTesting(); }

    std::shared_ptr<FakeApplication> app = std::make_shared<FakeApplication>();
    // Built before SetUp installs the fake, so the tests rely on the application being looked up
    // when a method is called.
    DockIconVisibility dock;
};

TEST_F(DockIconVisibilityTest, CallsOnlyScheduleWork) {
    dock.showSettings(true);
    dock.refresh();
    EXPECT_TRUE(app->calls.empty());
    // One entry per call: pending updates are not merged.
    EXPECT_EQ(app->queue.size(), 2u);
}

TEST_F(DockIconVisibilityTest, ThePolicyFollowsTheOpenWindows) {
    using Step = std::function<void(DockIconVisibility&)>;
    struct Case {
        const char* name;
        Step step;
        std::vector<std::string> expected;
    };
    // The steps share one dock and build on each other, so their order matters. Closing the
    // settings while the transfer window is open, for example, still gives "regular" and
    // "activate".
    const Case steps[] = {
        {"refresh with no window: accessory, nothing raised", [](auto& d) { d.refresh(); }, {"accessory"}},
        {"settings opens", [](auto& d) { d.showSettings(true); }, {"regular", "activate"}},
        {"transfer window opens too", [](auto& d) { d.showTransferCenter(true); }, {"regular", "activate"}},
        {"settings closes, transfer window still open",
         [](auto& d) { d.showSettings(false); },
         {"regular", "activate"}},
        {"transfer window closes", [](auto& d) { d.showTransferCenter(false); }, {"accessory"}},
        {"onboarding opens", [](auto& d) { d.showOnboarding(true); }, {"regular", "activate"}},
        {"refresh keeps the flags", [](auto& d) { d.refresh(); }, {"regular", "activate"}},
        {"onboarding closes", [](auto& d) { d.showOnboarding(false); }, {"accessory"}},
    };
    for (const auto& c : steps) {
        SCOPED_TRACE(c.name);
        app->calls.clear();
        c.step(dock);
        app->drain();
        EXPECT_EQ(app->calls, c.expected);
    }
}

TEST_F(DockIconVisibilityTest, TheLastCallWins) {
    dock.showSettings(true);
    dock.showSettings(false);
    app->drain();
    // Each queued update applies the state of its own call. Had both read the final flags at drain
    // time, the result would be "accessory" twice.
    EXPECT_EQ(app->calls, (std::vector<std::string>{"regular", "activate", "accessory"}));
}

TEST(DockIconVisibilityRegistryTest, OneSharedInstanceOverTheHeadlessApplication) {
    ServiceRegistry::shared().resetForTesting();
    auto dock = ServiceRegistry::shared().get<DockIconVisibility>();
    EXPECT_EQ(dock, ServiceRegistry::shared().get<DockIconVisibility>());
    auto headless = std::dynamic_pointer_cast<platform::application::HeadlessApplication>(
        ServiceRegistry::shared().get<ApplicationKey>());
    ASSERT_TRUE(headless);
    dock->showOnboarding(true);
    // There is no drain here: the headless application must have run the scheduled work by the
    // time showOnboarding returns.
    EXPECT_EQ(headless->activationPolicy(), ActivationPolicy::regular);
    dock->showOnboarding(false);
    EXPECT_EQ(headless->activationPolicy(), ActivationPolicy::accessory);
    ServiceRegistry::shared().resetForTesting();
}

}  // namespace
}  // namespace tessel
