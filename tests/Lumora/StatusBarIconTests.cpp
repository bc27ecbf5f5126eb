// The tray icon's state machine, its frames and its image table, with the animation timer fired
// by hand and reachability reported by a fake monitor; the sign-in it runs for the application,
// with a web session the test ends by hand.

#include <gtest/gtest.h>

#include "Domain/Item/NotificationNames.h"
#include "Feature/Sync/StatusBarIcon.h"
#include "MenuTestSupport.h"
#include "Service/FileProviderServiceError.h"
#include "SignInTestSupport.h"
#include "WebAuth/WebAuthenticationSession.h"
#include "WindowTestSupport.h"

namespace tessel::testing {
namespace {

using IconImage = StatusBarIconModel::IconImage;
using Status = NetworkReachabilityStatus;

// Runs the icon model on top of the menu fixture with a hand-fired timer. Tests feed it through
// post() and reach(), which both deliver the event and then run the main queue, so the model has
// reacted by the time they return.
class StatusBarIconTest : public MenuFixture {
protected:
    void SetUp() override {
        MenuFixture::SetUp();
        model = std::make_unique<StatusBarIconModel>(tickers.factory());
    }
    void TearDown() override {
        // The model goes before the base fixture, while the notification and reachability doubles
        // it listens to still exist.
        model.reset();
        MenuFixture::TearDown();
    }

    // Sent as the bus sends it: to the observers of the name, on the bus's thread's behalf,
    // then run on the main queue.
    void post(const std::string& name) {
        // The two lists are parallel: observers[i] handles the name in observed[i].
        for (std::size_t i = 0; i < notifications->observed.size(); ++i)
            if (notifications->observed[i] == name) notifications->observers[i](name);
        QCoreApplication::processEvents();
    }
    void reach(Status status) {
        reachability->report(status);
        QCoreApplication::processEvents();
    }
    // Translates the model's state into an image name. The signed-in case is the default, because
    // signed out hides the state behind "disconnected".
    std::string shown(bool loggedIn = true) const {
        return std::string(StatusBarIcon::imageName(model->iconImage(), loggedIn));
    }

    // Declared before the model, so it is destroyed after it and the timers the model holds never
    // outlive their source.
    ManualTickers tickers;
    std::unique_ptr<StatusBarIconModel> model;
};

TEST_F(StatusBarIconTest, FollowsSyncNotificationsAndReachability) {
    // Each step is one event from outside the model. A row plays its steps in order, and only the
    // final image and animation state are checked.
    enum class Step { start, end, fail, tick, reachable, cellular, offline, unknown };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string image;
        bool animating;
    };
    // The counter starts at frame 1 and is shown only after a tick moves it on, so reachable,
    // start, tick gives "sync_progress_02". Sync notifications count only while the last report
    // said reachable. Losing the network ends the animation, and its return gives the idle image
    // without resuming it.
    const Case cases[] = {
        {"a start before any reachability report is ignored", {Step::start}, "pret", false},
        {"a start animates from the first tick",
         {Step::reachable, Step::start, Step::tick},
         "sync_progress_02",
         true},
        {"a start shows nothing new until the first tick", {Step::reachable, Step::start}, "pret", true},
        {"a cellular connection counts as reachable",
         {Step::cellular, Step::start, Step::tick},
         "sync_progress_02",
         true},
        {"an end shows the idle image", {Step::reachable, Step::start, Step::tick, Step::end}, "pret", false},
        {"a failure stops the animation and shows the error",
         {Step::reachable, Step::start, Step::tick, Step::fail},
         "error",
         false},
        {"the error stays until the next event", {Step::reachable, Step::fail, Step::tick}, "error", false},
        {"a new start after a failure animates again",
         {Step::reachable, Step::fail, Step::start, Step::tick},
         "sync_progress_02",
         true},
        {"losing the network stops the animation",
         {Step::reachable, Step::start, Step::tick, Step::offline},
         "disconnected",
         false},
        {"the network back shows idle though the sync still runs",
         {Step::reachable, Step::start, Step::tick, Step::offline, Step::reachable},
         "pret",
         false},
        {"notifications while offline are ignored",
         {Step::offline, Step::start, Step::fail, Step::end},
         "disconnected",
         false},
        {"unknown after offline changes nothing", {Step::offline, Step::unknown}, "disconnected", false},
        {"unknown ignores notifications again", {Step::reachable, Step::unknown, Step::start}, "pret", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row gets a new model, since the frame counter and the reachability gate are kept
        // inside it.
        model = std::make_unique<StatusBarIconModel>(tickers.factory());
        // The reachability double is shared by all rows, so the last report of the previous row is
        // replaced with unknown. The first row relies on this: its start must meet a closed gate.
        reach(Status::unknown);
        for (Step step : c.steps) {
            switch (step) {
                case Step::start:
                    post(notification::fileSyncDidStart());
                    break;
                case Step::end:
                    post(notification::fileSyncDidEnd());
                    break;
                case Step::fail:
                    post(notification::fileSyncDidFail());
                    break;
                case Step::tick:
                    // A row may tick when no timer was ever made, and then there is nothing to
                    // fire.
                    if (tickers.latest) tickers.tick();
                    break;
                case Step::reachable:
                    reach(Status::reachableEthernetOrWiFi);
                    break;
                case Step::cellular:
                    reach(Status::reachableCellular);
                    break;
                case Step::offline:
                    reach(Status::notReachable);
                    break;
                case Step::unknown:
                    reach(Status::unknown);
                    break;
            }
        }
        EXPECT_EQ(shown(), c.image);
        EXPECT_EQ(model->isAnimating(), c.animating);
        // An animating model owns exactly one timer. Zero in the other rows also shows that a
        // timer from the row before was stopped with its model.
        EXPECT_EQ(tickers.running, c.animating ? 1 : 0);
    }
}

TEST_F(StatusBarIconTest, FramesCycleEveryTenthOfASecondAndCarryOnAfterAStop) {
    reach(Status::reachableEthernetOrWiFi);
    post(notification::fileSyncDidStart());
    // One start makes a single timer, with an interval of 100 ms.
    ASSERT_EQ(tickers.intervals, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100)});
    std::vector<std::string> frames;
    // Seven ticks from frame 1 pass through 2 to 6, wrap to 1 and end on 2, so both the wrap and
    // the frame after it are covered.
    for (int i = 0; i < 7; ++i) {
        tickers.tick();
        frames.push_back(shown());
    }
    EXPECT_EQ(frames, (std::vector<std::string>{"sync_progress_02", "sync_progress_03", "sync_progress_04",
                                                "sync_progress_05", "sync_progress_06", "sync_progress_01",
                                                "sync_progress_02"}));
    EXPECT_EQ(model->iconImage(), IconImage::animating(2));

    post(notification::fileSyncDidEnd());
    EXPECT_EQ(shown(), "pret");
    post(notification::fileSyncDidStart());
    // The stop left the counter at 2, so the first tick of the new animation shows 3 and not 2.
    tickers.tick();
    EXPECT_EQ(shown(), "sync_progress_03") << "a new animation continues from the last frame";
}

TEST_F(StatusBarIconTest, ASecondStartReplacesTheTimer) {
    reach(Status::reachableEthernetOrWiFi);
    post(notification::fileSyncDidStart());
    tickers.tick();
    // A start without an end before it. The old timer has to be stopped, or two would run and the
    // frames would advance at double speed.
    post(notification::fileSyncDidStart());
    EXPECT_EQ(tickers.running, 1);
    EXPECT_EQ(shown(), "sync_progress_02") << "the frame is unchanged until the next tick";
    tickers.tick();
    EXPECT_EQ(shown(), "sync_progress_03");
}

TEST_F(StatusBarIconTest, ReachabilityKnownAtStartOpensTheGateAtOnce) {
    // The live monitor reports the current state as it starts listening.
    auto& registry = ServiceRegistry::shared();
    auto early = std::make_shared<FakeReachabilityManager>();
    // Set before the service is built on the manager, because the initial state is reported when
    // listening begins.
    early->initial = Status::reachableEthernetOrWiFi;
    registry.install<NetworkReachabilityService>(std::make_shared<NetworkReachabilityService>(early));
    // Delivers the first report before there is a model. The model must therefore pick up the
    // state that is already known when it is created, and not wait for a change.
    QCoreApplication::processEvents();
    model = std::make_unique<StatusBarIconModel>(tickers.factory());
    // No reach() call comes before this start, so it is accepted only if the gate opened on its
    // own.
    post(notification::fileSyncDidStart());
    EXPECT_TRUE(model->isAnimating());

    auto offlineAtStart = std::make_shared<FakeReachabilityManager>();
    offlineAtStart->initial = Status::notReachable;
    registry.install<NetworkReachabilityService>(
        std::make_shared<NetworkReachabilityService>(offlineAtStart));
    QCoreApplication::processEvents();
    // The same order with no network: the image is right before any event arrives.
    model = std::make_unique<StatusBarIconModel>(tickers.factory());
    EXPECT_EQ(shown(), "disconnected");
}

TEST_F(StatusBarIconTest, ANotificationAfterTheModelIsGoneDoesNothing) {
    reach(Status::reachableEthernetOrWiFi);
    // A copy, so the callbacks can still be called after the model is destroyed, whatever that
    // does to the bus's own list. This stands for a notification already on its way.
    auto observers = notifications->observers;
    model.reset();
    // Each callback outlives the model here, so it must notice that and start no timer.
    for (auto& observer : observers) observer(notification::fileSyncDidStart());
    QCoreApplication::processEvents();
    EXPECT_EQ(tickers.running, 0);
}

TEST(StatusBarIconImageTest, ImageOfEachStateSignedInAndOut) {
    struct Case {
        IconImage image;
        const char* signedIn;
    };
    // Frames run from 1 to 6. A number just outside, 0 or 7, falls back to the idle image instead
    // of naming a frame that does not exist.
    const Case cases[] = {
        {IconImage::idle(), "pret"},
        {IconImage::error(), "error"},
        {IconImage::offline(), "disconnected"},
        {IconImage::animating(1), "sync_progress_01"},
        {IconImage::animating(4), "sync_progress_04"},
        {IconImage::animating(6), "sync_progress_06"},
        {IconImage::animating(0), "pret"},
        {IconImage::animating(7), "pret"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signedIn);
        EXPECT_EQ(StatusBarIcon::imageName(c.image, true), c.signedIn);
        // Being signed out wins over every state, the error and the running animation included.
        EXPECT_EQ(StatusBarIcon::imageName(c.image, false), "disconnected");
    }
}

TEST_F(StatusBarIconTest, TheTrayShowsDisconnectedWhileSignedOut) {
    AppState appState;
    // The icon takes over the model and leaves the fixture's pointer empty, so shown() cannot be
    // used from here on; the tests ask the icon instead.
    StatusBarIcon icon(appState, std::move(model));
    EXPECT_EQ(icon.shownImageName(), "disconnected");
    EXPECT_FALSE(icon.trayIcon().icon().isNull());

    reach(Status::reachableEthernetOrWiFi);
    // The model moves to the error state while it is hidden. That is why signing in below shows
    // "error" at once, with no new event.
    post(notification::fileSyncDidFail());
    EXPECT_EQ(icon.shownImageName(), "disconnected");
    appState.setIsLoggedIn(true);
    EXPECT_EQ(icon.shownImageName(), "error") << "signing in shows the model's state";
    appState.setIsLoggedIn(false);
    EXPECT_EQ(icon.shownImageName(), "disconnected");
}

// Puts the whole tray icon around the model, with a web session the test ends by hand and a
// terminator that counts. The AppState is where the sign-in is requested and where its outcome is
// read.
class StatusBarIconSignInTest : public StatusBarIconTest {
protected:
    void SetUp() override {
        StatusBarIconTest::SetUp();
        auto& registry = ServiceRegistry::shared();
        // The doubles are registered before the icon is built, so it cannot pick up another
        // session or terminator.
        registry.install<CustomWebAuthenticationSessionKey>(session);
        registry.install<TerminatorKey>(terminator);
        appState = std::make_unique<AppState>();
        icon = std::make_unique<StatusBarIcon>(*appState, std::move(model));
        QObject::connect(icon.get(), &StatusBarIcon::activated, [this](QPoint) { ++panelRequests; });
    }
    void TearDown() override {
        // The icon refers to the AppState, so it is destroyed first. The base TearDown then finds
        // its model pointer already empty.
        icon.reset();
        appState.reset();
        StatusBarIconTest::TearDown();
    }
    // Emits the tray's own signal with the reason Qt gives for a plain click, so no real system
    // tray is needed.
    void click() { emit icon->trayIcon().activated(QSystemTrayIcon::Trigger); }
    bool settled() { return !icon->signInView().isSigningIn(); }

    std::shared_ptr<WebAuthenticationSessionFake> session = std::make_shared<WebAuthenticationSessionFake>();
    std::shared_ptr<TerminatorMock> terminator = std::make_shared<TerminatorMock>();
    std::unique_ptr<AppState> appState;
    std::unique_ptr<StatusBarIcon> icon;
    int panelRequests = 0;
};

TEST_F(StatusBarIconSignInTest, TheApplicationsSignInRequestRunsTheWebSignInAndItsOutcomeReachesTheState) {
    namespace webauth = platform::webauth;
    const auto cancel =
        webauth::webAuthenticationSessionError(webauth::WebAuthenticationSessionErrorCode::canceledLogin)
            .clone();
    struct Case {
        const char* name;
        // The two failures strike at different points: sessionError ends the web page itself,
        // while authFailure lets the page succeed and makes the authentication after it fail.
        std::shared_ptr<const platform::foundation::Error> sessionError;
        std::shared_ptr<const platform::foundation::Error> authFailure;
        bool loggedIn;
        const char* image;
        std::size_t alerts;
        int terminations;
    };
    // Closing the page is the user's choice and raises nothing. A failed code exchange raises one
    // alert. A refused migration ends the application instead of raising an alert. Only the first
    // row leaves the user signed in.
    const Case cases[] = {
        {"signed in", nullptr, nullptr, true, "pret", 0, 0},
        {"the user closes the page", cancel, nullptr, false, "disconnected", 0, 0},
        {"the code exchange fails", nullptr, AuthServiceError(AuthServiceError::missingOAuthCode).clone(),
         false, "disconnected", 1, 0},
        {"the migration of the previous folder is refused", nullptr,
         FileProviderServiceError::refuseDomainMigration("com.veltiq.tessel.Extension").clone(), false,
         "disconnected", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the service and the state are signed out again, because the first row leaves them
        // signed in.
        auth->loggedIn = false;
        appState->setIsLoggedIn(false);
        auth->authenticationFailure = c.authFailure;
        errors->messages.clear();
        terminator->terminations = 0;
        // The session double collects calls across all rows, so each row counts from here.
        const auto callsBefore = session->calls.size();

        std::vector<bool> requests;
        auto connection = QObject::connect(appState.get(), &AppState::shouldShowSignInChanged,
                                           [&](bool value) { requests.push_back(value); });
        appState->setShouldShowSignIn(true);
        QObject::disconnect(connection);
        // The icon clears the request while it is being announced, so this observer hears the two
        // changes in either order; the request ends cleared before any sign-in starts.
        EXPECT_EQ(std::count(requests.begin(), requests.end(), false), 1);
        // Exactly one true and one false: the request is raised once and cleared once, with no
        // repeats.
        EXPECT_EQ(requests.size(), 2u);
        EXPECT_FALSE(appState->shouldShowSignIn());
        // Nothing has started yet. The sign-in is queued and begins only when the event loop runs
        // in the wait below.
        EXPECT_EQ(session->calls.size(), callsBefore);
        ASSERT_TRUE(processEventsUntil([&] { return session->calls.size() == callsBefore + 1; }));
        EXPECT_EQ(session->calls.back().preferredBrowserSession,
                  PrefersEphemeralWebBrowserSession::ephemeral);

        // A session that ended in an error has no callback address; otherwise it returns one
        // carrying a code and a state, which the authentication step then works on.
        session->finish(c.sessionError ? "" : "lumora://oauth-callback?code=c&state=s", c.sessionError);
        ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
        // Runs what the end of the sign-in may have queued, so that late alerts or a termination
        // are counted in this row and not in the next.
        QCoreApplication::processEvents();

        EXPECT_EQ(appState->isLoggedIn(), c.loggedIn);
        EXPECT_EQ(icon->shownImageName(), c.image);
        EXPECT_EQ(errors->messages.size(), c.alerts);
        EXPECT_EQ(terminator->terminations, c.terminations);
    }
}

TEST_F(StatusBarIconSignInTest, AClickWhileTheSignInPageIsOpenBringsThePageForwardInsteadOfThePanel) {
    click();
    EXPECT_EQ(panelRequests, 1) << "no sign-in: the click opens the panel";

    appState->setShouldShowSignIn(true);
    // A pending session means the page is open. Until the event loop has got this far, a click
    // would not yet have a page to raise.
    ASSERT_TRUE(processEventsUntil([&] { return session->pending != nullptr; }));
    click();
    click();
    EXPECT_EQ(session->raises, 2);
    EXPECT_EQ(panelRequests, 1) << "the panel stays closed while the page is open";

    session->finish("lumora://oauth-callback?code=c&state=s");
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
    EXPECT_TRUE(appState->isLoggedIn());
    click();
    EXPECT_EQ(panelRequests, 2) << "signed in: the click opens the panel again";
    // Still two: the last click went to the panel and not to the finished page.
    EXPECT_EQ(session->raises, 2);

    // A second request while a sign-in's page is open starts no second sign-in.
    appState->setIsLoggedIn(false);
    appState->setShouldShowSignIn(true);
    ASSERT_TRUE(processEventsUntil([&] { return session->pending != nullptr; }));
    // Raised again while the page is open. The request had been cleared, so this is a real change
    // that reaches the icon and has to be ignored there.
    appState->setShouldShowSignIn(true);
    QCoreApplication::processEvents();
    // One call for the first sign-in and one for this one; a third would mean the repeated request
    // had started its own.
    EXPECT_EQ(session->calls.size(), 2u);
    // Ends the open page as cancelled, so no sign-in is left running when the fixture is torn
    // down.
    session->finish("", platform::webauth::webAuthenticationSessionError(
                            platform::webauth::WebAuthenticationSessionErrorCode::canceledLogin)
                            .clone());
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
    EXPECT_FALSE(appState->isLoggedIn());
}

}  // namespace
}  // namespace tessel::testing
