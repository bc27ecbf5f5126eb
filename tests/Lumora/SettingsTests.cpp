/*
 * Checks the settings window and its rows against fakes for the login item, the updater, the
 * sign-in service and the confirmation dialog. The window tests change AppState and expect the
 * account tab to come and go, while the row tests build the preferences tab alone, show it, click
 * a box and compare the box with the fake behind it. A row loads its state when the tab is shown,
 * so a fake has to be prepared before show(). Work that is queued is run through the event loop
 * before its result is read.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "Domain/Item/NotificationNames.h"
#include "Feature/Settings/AccountView.h"
#include "Feature/Settings/AppSettingsView.h"
#include "Feature/Settings/SettingsScene.h"
#include "Feature/Settings/SettingsView.h"
#include "Presentation/AppState.h"
#include "WindowTestSupport.h"

namespace tessel {
namespace {

using platform::loginitems::Status;

class SettingsTest : public testing::WindowFixture {
protected:
    void SetUp() override {
        WindowFixture::SetUp();
        state = std::make_unique<AppState>();
    }
    // The AppState goes before the base fixture, so it is destroyed while the doubles from the
    // base SetUp still exist.
    void TearDown() override {
        state.reset();
        WindowFixture::TearDown();
    }
    // Tab titles from left to right, so one comparison covers both which tabs exist and their
    // order.
    std::vector<std::string> tabs(const SettingsView& view) {
        std::vector<std::string> titles;
        for (int i = 0; i < view.count(); ++i) titles.push_back(view.tabText(i).toStdString());
        return titles;
    }

    std::unique_ptr<AppState> state;
};

TEST_F(SettingsTest, TheAccountTabFollowsTheSignedInStateWhileTheWindowIsOpen) {
    // Set before the scene is built, so the window starts without an account tab and the later
    // changes are seen live.
    state->setIsLoggedIn(false);
    SettingsScene scene(*state);
    std::unique_ptr<QWidget> window(scene.makeWindow());
    window->show();
    auto& view = *window->findChild<SettingsView*>();
    EXPECT_EQ(window->size(), QSize(480, 256));
    EXPECT_EQ(window->windowTitle(), "Preferences") << "no ellipsis in a window title";
    EXPECT_EQ(tabs(view), std::vector<std::string>{"Preferences"});
    EXPECT_FALSE(view.accountView());

    state->setIsLoggedIn(true);
    EXPECT_EQ(tabs(view), (std::vector<std::string>{"Preferences", "Account"}));
    ASSERT_TRUE(view.accountView());
    state->setIsLoggedIn(true);  // published again: still one account tab
    EXPECT_EQ(view.count(), 2);

    state->setIsLoggedIn(false);
    EXPECT_EQ(tabs(view), std::vector<std::string>{"Preferences"});
    EXPECT_FALSE(view.accountView());
    // With the account tab removed, the selection must rest on the one that is left.
    EXPECT_EQ(view.currentIndex(), 0);
}

// Another process signs the user out while the unlink confirmation is open: the account tab
// goes at once, with the button and the view model the answer would have reached.
TEST_F(SettingsTest, ASignOutWhileTheUnlinkConfirmationIsOpenLeavesTheAnswerNothingToRun) {
    auth->loggedIn = true;
    // SetUp has already built a state, so a new one is made after the service reports a signed-in
    // user. The account tab expected below depends on this order.
    state = std::make_unique<AppState>();
    SettingsScene scene(*state);
    std::unique_ptr<QWidget> window(scene.makeWindow());
    window->show();
    auto& view = *window->findChild<SettingsView*>();
    ASSERT_TRUE(view.accountView());
    view.setCurrentWidget(view.accountView());

    confirmer->answer = true;  // "Unlink"
    // Runs inside the click below, between the question and its answer. By the time the confirmer
    // returns true, the view that asked is already gone.
    confirmer->whileOpen = [&] {
        auth->loggedIn = false;
        // observed and observers are parallel lists: entry i of one names the notification that
        // entry i of the other handles. Only the sign-in status observers are called.
        for (std::size_t i = 0; i < notifications->observed.size(); ++i)
            if (notifications->observed[i] == notification::authStatusDidChange())
                notifications->observers[i](notifications->observed[i]);
        ASSERT_TRUE(testing::processEventsUntil([&] { return !view.accountView(); }));
    };
    // The whole sequence, question, sign-out and answer, happens within this call, so
    // accountView() must not be used afterwards.
    view.accountView()->unlinkDeviceButton().click();

    ASSERT_EQ(confirmer->asked.size(), 1u);
    EXPECT_EQ(tabs(view), std::vector<std::string>{"Preferences"});
    // Runs work the answer may have queued, so that a late unlink would be counted by the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(unlink->callCount(), 0) << "nobody is signed in: nothing to unlink";
    EXPECT_EQ(terminator->terminations, 0);
    EXPECT_TRUE(errors->messages.empty());
}

TEST_F(SettingsTest, TheLaunchAtLoginBoxActsOnClicksAndShowsTheRealState) {
    struct Case {
        const char* name;
        // Only enabled shows a ticked box. requiresApproval starts unticked like notRegistered,
        // but a click on it must neither register nor unregister.
        Status before;
        bool registerFails;
        bool expectedChecked;
        int expectedRegistrations;
        int expectedUnregistrations;
        bool expectedError;
    };
    const Case cases[] = {
        {"ticked, and the item is added", Status::notRegistered, false, true, 1, 0, false},
        {"ticked, the item cannot be added: shown, and unticked", Status::notRegistered, true, false, 1, 0,
         true},
        {"unticked, and the item is removed", Status::enabled, false, false, 0, 1, false},
        // The desktop still waits for the user's approval: the box shows "off" again, and that
        // must not switch the item off behind the user's back.
        {"ticked while approval is pending: unticked, nothing undone", Status::requiresApproval, false, false,
         0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *loginItem = testing::LoginItemDouble();
        loginItem->state = c.before;
        loginItem->registerFails = c.registerFails;
        // The fixture's message list outlives a row, so the failing row would otherwise add its
        // message to the next count.
        errors->messages.clear();

        AppSettingsView tab;
        tab.show();
        QCheckBox* box = tab.loginItemsView().checkBox();
        EXPECT_EQ(box->text(), "Launch Lumora at system startup");
        EXPECT_EQ(box->isChecked(), c.before == Status::enabled) << "the row shows the state when it appears";

        // click() toggles the box first and then runs the handler. In the pending row the box
        // turns on and is put back, and that correction must not count as the user unticking it.
        box->click();
        EXPECT_EQ(box->isChecked(), c.expectedChecked);
        EXPECT_EQ(tab.loginItemsView().viewModel().isLoginItemEnabled(), c.expectedChecked);
        EXPECT_EQ(loginItem->registrations, c.expectedRegistrations);
        EXPECT_EQ(loginItem->unregistrations, c.expectedUnregistrations);
        EXPECT_EQ(errors->messages.size(), c.expectedError ? 1u : 0u);
    }
}

TEST_F(SettingsTest, UntickingAnItemThatWasNeverAddedRaisesNothing) {
    AppSettingsView tab;
    tab.show();
    QCheckBox* box = tab.loginItemsView().checkBox();
    ASSERT_FALSE(box->isChecked());
    // The box may be stale: ticked before the desktop lost the entry.
    box->setChecked(true);
    // setChecked() emits no clicked signal, so the login item has not been touched yet. This click
    // is therefore an untick of an item that is not registered.
    box->click();
    EXPECT_FALSE(box->isChecked());
    // The removal is still attempted once; it just has nothing to complain about.
    EXPECT_EQ(loginItem->unregistrations, 1);
    EXPECT_TRUE(errors->messages.empty());
}

TEST_F(SettingsTest, TheUpdateRowsFollowAndDriveTheUpdater) {
    updater->automaticallyChecks = true;
    AppSettingsView tab;
    QCheckBox* box = tab.autoUpdateView().checkBox();
    // Before the first show the box has not read the updater, even though its setting is already
    // on.
    EXPECT_FALSE(box->isChecked());
    tab.show();
    EXPECT_TRUE(box->isChecked()) << "the tab shows the updater's setting when it appears";
    // Filling the box must not write back to the updater.
    EXPECT_TRUE(updater->automaticallyChecks);

    box->click();
    EXPECT_FALSE(updater->automaticallyChecks);
    box->click();
    EXPECT_TRUE(updater->automaticallyChecks);

    // Changed elsewhere while the tab is hidden: shown again, the box catches up.
    tab.hide();
    updater->automaticallyChecks = false;
    tab.show();
    EXPECT_FALSE(box->isChecked());

    tab.findChild<QPushButton*>("checkForUpdates")->click();
    EXPECT_TRUE(updater->checkForUpdatesCalled);
    EXPECT_TRUE(tab.versionLabel()->text().startsWith("Installed version: "));
    // Only a non-empty version after the prefix is required, so the test does not change with each
    // release.
    EXPECT_GT(tab.versionLabel()->text().size(), QString("Installed version: ").size());
}

TEST_F(SettingsTest, TheSettingsWindowReadsWell) {
    loginItem->state = Status::enabled;
    updater->automaticallyChecks = true;
    // The configuration is created empty first, because the two fields below are set through it.
    rootConfiguration->configuration = RootConfiguration{};
    rootConfiguration->configuration->userName = "Camille Dupré";
    rootConfiguration->configuration->userMail = "camille.dupre@example.com";
    state->setIsLoggedIn(true);
    SettingsScene scene(*state);
    std::unique_ptr<QWidget> window(scene.makeWindow());
    window->show();
    auto& view = *window->findChild<SettingsView*>();
    testing::writeScreenshot(*window, "settings-preferences");

    view.setCurrentWidget(view.accountView());
    // The address reaches the label through the event loop, and the label puts it in parentheses.
    // Waiting for the exact text keeps a half-filled tab out of the picture.
    ASSERT_TRUE(testing::processEventsUntil(
        [&] { return view.accountView()->emailLabel()->text() == "(camille.dupre@example.com)"; }));
    testing::writeScreenshot(*window, "settings-account");
}

}  // namespace
}  // namespace tessel
