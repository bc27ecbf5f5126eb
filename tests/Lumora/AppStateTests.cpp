/*
 * Checks the application's state object: when onboarding is due, what begins with its
 * construction, which signals its setters send, and how it follows a sign-in made by another
 * process. Tests set the fixture's doubles first and then construct AppState, because construction
 * already reads them. Answers that come later are awaited through runUntil, which keeps the Qt
 * event loop turning. The bus fixture swaps in the real notification centre for the one test that
 * needs a second process.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include "ChildProcess.h"
#include "Domain/Item/NotificationNames.h"
#include "Ipc/NotificationCenter.h"
#include "LumoraTestSupport.h"
#include "Presentation/AppNameModel.h"
#include "Presentation/AppState.h"

namespace tessel {
namespace {

using testing::AppFixture;

// Runs the main event loop until `done` says so; a hang fails after a generous deadline.
bool runUntil(const std::function<bool()>& done) {
    // The condition is polled from inside a running loop, so work queued for the main thread is
    // delivered between two checks. quit() makes exec() return 0 and the deadline makes it return
    // 1, which becomes the function's result.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(1);
    // The loop is the context object of this timer, so the deadline dies with the loop when the
    // function returns early.
    QTimer::singleShot(10000, &loop, [&] { loop.exit(1); });
    // A condition that already holds returns at once, without processing any pending event.
    if (done()) return true;
    return loop.exec() == 0;
}

TEST(ShouldShowOnboardingTest, TheRule) {
    struct Case {
        const char* name;
        std::optional<bool> registered;  // none: the domain check failed
        bool seen;
        bool loggedIn;
        bool expected;
    };
    // Onboarding is due when it was never finished, when nobody is signed in, or when the check
    // positively said the domain is not registered. With seen and loggedIn both true, false gives
    // true but nullopt gives false, so a failed check must not be folded into false.
    const Case cases[] = {
        {"never finished, registered", true, false, true, true},
        {"never finished, not registered", false, false, false, true},
        {"finished, signed out", true, true, false, true},
        {"finished, signed in, domain removed outside the app", false, true, true, true},
        {"finished, signed in, registered", true, true, true, false},
        {"check failed, never finished", std::nullopt, false, true, true},
        {"check failed, signed out", std::nullopt, true, false, true},
        {"check failed counts as no answer, not as unregistered", std::nullopt, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppState::shouldShowOnboarding(c.registered, c.seen, c.loggedIn), c.expected);
    }
}

using AppStateTest = AppFixture;

TEST_F(AppStateTest, StartingReadsTheStateAndStartsTheDuties) {
    // These are set before construction, and no event loop runs before the expectations, so the
    // constructor itself has to read them.
    defaults->seen = true;
    auth->loggedIn = true;
    AppState state;
    EXPECT_TRUE(state.hasSeenOnboarding());
    EXPECT_TRUE(state.isLoggedIn());
    EXPECT_FALSE(state.isMenuPresented());
    EXPECT_FALSE(state.shouldShowSignIn());
    EXPECT_EQ(history->starts, 1);
    // Exactly one name is observed, and it carries the application identifier as its prefix.
    EXPECT_EQ(notifications->observed,
              std::vector<std::string>{std::string(testing::kTestAppIdentifier) + ".authStatusDidChange"});
    EXPECT_TRUE(ServiceRegistry::shared().get<FilesBGSyncScheduler>()->syncScheduler().repeats);
}

TEST_F(AppStateTest, EveryAssignmentIsPublishedEvenWithTheSameValue) {
    AppState state;
    // The signals are connected after construction, so only what the calls below publish is
    // recorded. A bool becomes "0" or "1" through std::to_string.
    std::vector<std::string> published;
    QObject::connect(&state, &AppState::isMenuPresentedChanged,
                     [&](bool v) { published.push_back("menu " + std::to_string(v)); });
    QObject::connect(&state, &AppState::isLoggedInChanged,
                     [&](bool v) { published.push_back("login " + std::to_string(v)); });
    QObject::connect(&state, &AppState::hasSeenOnboardingChanged,
                     [&](bool v) { published.push_back("seen " + std::to_string(v)); });
    QObject::connect(&state, &AppState::shouldShowSignInChanged,
                     [&](bool v) { published.push_back("signin " + std::to_string(v)); });

    // Six entries are expected from five calls: one for each of the four setters' assignments,
    // then two from updateState, which publishes seen before login and leaves the menu and sign-in
    // flags alone.
    state.setIsMenuPresented(false);
    state.setShouldShowSignIn(true);
    state.setShouldShowSignIn(true);
    state.setIsLoggedIn(false);
    state.updateState();  // nothing changed, still published
    EXPECT_EQ(published,
              (std::vector<std::string>{"menu 0", "signin 1", "signin 1", "login 0", "seen 0", "login 0"}));
}

TEST_F(AppStateTest, TheOnboardingAnswerIsGivenOnTheMainThreadWithTheFlagsReadAfterTheCheck) {
    defaults->seen = true;
    auth->loggedIn = true;
    auth->domainRegistered = true;
    AppState state;

    struct Case {
        const char* name;
        bool registered;
        bool fails;
        bool loggedInAfterStart;
        bool expected;
    };
    // One state serves all rows, so each row sets its own login flag. The third row leaves the
    // state signed in; a flag captured when the last row asks would therefore give false, while
    // the flag read after the check is false and gives true.
    const Case cases[] = {
        {"registered and signed in", true, false, true, false},
        {"domain gone", false, false, true, true},
        {"check fails while signed in", false, true, true, false},
        {"signed out meanwhile", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth->domainRegistered = c.registered;
        auth->domainCheckFails = c.fails;
        // Stays empty until the callback runs, so that waiting can tell a pending answer from an
        // answer of false.
        std::optional<bool> answer;
        bool onMain = false;
        state.shouldShowOnboarding([&](bool show) {
            answer = show;
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
        state.setIsLoggedIn(c.loggedInAfterStart);  // before the answer: it must count
        ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.expected);
        EXPECT_TRUE(onMain);
    }
}

TEST_F(AppStateTest, AppNameModelReadsTheInstalledEdition) {
    EXPECT_EQ(AppNameModel().appName(), "Lumora");
}

// The sign-in state follows another process's notification on the real session bus, and is
// re-read on the main thread.
class AppStateBusTest : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // Installed after the base set-up, which would otherwise have the last word on this key,
        // and before the test body constructs the AppState that observes it.
        ServiceRegistry::shared().install<DistributedNotificationCenterKey>(
            platform::ipc::DBusNotificationCenter::defaultCenter());
    }
};

TEST_F(AppStateBusTest, ANotificationFromAnotherProcessReReadsTheStateOnTheMainThread) {
    AppState state;
    ASSERT_FALSE(state.isLoggedIn());
    std::vector<bool> values;
    std::vector<bool> onMain;
    QObject::connect(&state, &AppState::isLoggedInChanged, [&](bool value) {
        values.push_back(value);
        onMain.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    });

    auth->loggedIn = true;  // the action extension stored a token
    const std::string name = notification::authStatusDidChange();
    // The name is given twice, so the peer posts two notifications. Changing the auth double alone
    // tells the state nothing; only these make it read again.
    testing::ChildProcess peer(TESSEL_IPC_PEER, {"post", name, name});
    // Waiting for at least two values lets the exact comparison below also catch a surplus one
    // that has arrived by then.
    ASSERT_TRUE(runUntil([&] { return values.size() >= 2; }));
    EXPECT_EQ(peer.wait(), 0);

    EXPECT_EQ(values, (std::vector<bool>{true, true})) << "two notifications re-read the state twice";
    EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
    EXPECT_TRUE(state.isLoggedIn());
}

}  // namespace
}  // namespace tessel
