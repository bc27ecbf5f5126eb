// The sign-in's outcomes with a fake web session: success logs in and dismisses, the user's
// cancel says nothing, a refused migration quits, any other failure is shown; one sign-in at a
// time; the invisible view starts exactly one sign-in per request.

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

#include "Auth/AuthenticationURLBuilder.h"
#include "DI/ServiceRegistry.h"
#include "Managers/ApplicationKey.h"
#include "QtEventWait.h"
#include "Service/FileProviderServiceError.h"
#include "SignInTestSupport.h"
#include "TesselAuth/EmptySignInView.h"
#include "TesselAuth/SignInView.h"
#include "TesselAuth/SignInViewModel.h"
#include "TestAppEnvironment.h"
#include "Ui/QtApplication.h"
#include "UiDoubles.h"
#include "WebAuth/WebAuthenticationSession.h"

namespace tessel {
namespace {

using platform::foundation::Error;
using testing::processEventsUntil;
namespace webauth = platform::webauth;

// GoogleTest builds a new fixture object for each test, so the fakes and the journal start empty
// every time, while the service registry is shared by the whole process and has to be reset on
// both sides of a test.
class SignInViewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& registry = ServiceRegistry::shared();
        registry.resetForTesting();
        registry.install<AppEnvironmentKey>(std::make_shared<testing::TestAppEnvironment>());
        registry.install<ApplicationKey>(std::make_shared<platform::ui::QtApplication>());
        // The registry gets the same shared objects that the fixture keeps, so a test scripts a
        // fake and reads its records through the member while the code under test reaches it
        // through its key.
        registry.install<AuthServiceKey>(auth);
        registry.install<ErrorPresenterKey>(errors);
        registry.install<TerminatorKey>(terminator);
        registry.install<CustomWebAuthenticationSessionKey>(session);
    }
    void TearDown() override {
        // Events still in the queue are delivered while the services are registered; after the
        // reset, a late callback that looks one up would no longer find this test's fakes.
        QCoreApplication::sendPostedEvents();
        ServiceRegistry::shared().resetForTesting();
    }

    // Starts a sign-in that records the binding's values and the dismissals in one journal.
    void signIn(AuthenticationOptions options = {}) {
        // Both callbacks write to one journal so that their order can be compared too: success
        // must read loggedIn, then dismiss. They capture the fixture, which therefore has to
        // outlive the sign-in.
        model->signIn(
            session, builder, [this](bool value) { journal.push_back(value ? "loggedIn" : "loggedOut"); },
            [this] { journal.push_back("dismiss"); }, std::move(options));
    }
    bool settled() { return !model->isSigningIn(); }

    std::shared_ptr<testing::AuthServiceFake> auth = std::make_shared<testing::AuthServiceFake>();
    std::shared_ptr<testing::ErrorPresenterMock> errors = std::make_shared<testing::ErrorPresenterMock>();
    std::shared_ptr<testing::TerminatorMock> terminator = std::make_shared<testing::TerminatorMock>();
    // signIn passes this session straight to the model, whereas the tests of the two views rely on
    // the registered one; both are the same object, so calls shows the requests from either way.
    std::shared_ptr<testing::WebAuthenticationSessionFake> session =
        std::make_shared<testing::WebAuthenticationSessionFake>();
    AuthenticationURLBuilder builder;
    std::shared_ptr<SignInViewModel> model = std::make_shared<SignInViewModel>();
    std::vector<std::string> journal;
};

TEST_F(SignInViewModelTest, EachOutcomeReachesTheBindingAsTheUserExpects) {
    const std::string callback = "lumora://oauth-callback?code=c&state=s";
    struct Case {
        const char* name;
        std::shared_ptr<const Error> sessionError;  // none: the session hands back the callback
        // Given to the service's fake before the sign-in starts; it matters only in rows without a
        // session error, because otherwise the service is not asked.
        std::shared_ptr<const Error> authFailure;
        AuthenticationOptions options;
        std::vector<std::string> journal;
        std::vector<std::string> alerts;
        int terminations;
    };
    const auto cancel =
        webauth::webAuthenticationSessionError(webauth::WebAuthenticationSessionErrorCode::canceledLogin)
            .clone();
    const auto noWindow = webauth::webAuthenticationSessionError(
                              webauth::WebAuthenticationSessionErrorCode::presentationContextNotProvided)
                              .clone();
    // A failing row expects loggedOut and no dismiss. The rows differ in what else happens: the
    // user's cancel stays silent, the refused migration gives one termination and no alert, and
    // the other failures give exactly one alert. The text for another account names the expected
    // account given in the options.
    const Case cases[] = {
        {"success", nullptr, nullptr, {}, {"loggedIn", "dismiss"}, {}, 0},
        {"the user closes the page", cancel, nullptr, {}, {"loggedOut"}, {}, 0},
        {"the window cannot be shown", noWindow, nullptr, {}, {"loggedOut"}, {noWindow->description()}, 0},
        {"the migration is refused",
         nullptr,
         FileProviderServiceError::refuseDomainMigration("com.veltiq.tessel.Extension").clone(),
         {},
         {"loggedOut"},
         {},
         1},
        {"the domain has no manager",
         nullptr,
         FileProviderServiceError::missingProviderManagerForDomain("com.veltiq.tessel.Extension").clone(),
         {},
         {"loggedOut"},
         {FileProviderServiceError::missingProviderManagerForDomain("com.veltiq.tessel.Extension")
              .description()},
         0},
        {"the callback has no code",
         nullptr,
         AuthServiceError(AuthServiceError::missingOAuthCode).clone(),
         {},
         {"loggedOut"},
         {"AuthServiceError: missing OAuth code"},
         0},
        {"another account signed in",
         nullptr,
         AuthServiceError(AuthServiceError::otherAccount).clone(),
         {.expectedAccount = "demo@lumora.test"},
         {"loggedOut"},
         {"Sign in with the account demo@lumora.test, or unlink this computer first."},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes live through the whole loop, so what the previous case recorded is cleared
        // first; assigning a null authFailure likewise removes its failure.
        journal.clear();
        errors->messages.clear();
        terminator->terminations = 0;
        auth->urls.clear();
        auth->failure = c.authFailure;

        signIn(c.options);
        ASSERT_TRUE(session->pending);
        session->finish(c.sessionError ? "" : callback, c.sessionError);
        // finish does not complete the sign-in by itself; the remaining steps run from the event
        // loop.
        ASSERT_TRUE(processEventsUntil([&] { return settled(); }));

        EXPECT_EQ(journal, c.journal);
        EXPECT_EQ(errors->messages, c.alerts);
        EXPECT_EQ(terminator->terminations, c.terminations);
        // These are exact lists: after a session error the service is not called at all, otherwise
        // it gets the callback address once, even when it then fails.
        EXPECT_EQ(auth->urls,
                  c.sessionError ? std::vector<std::string>{} : std::vector<std::string>{callback});
    }
}

TEST_F(SignInViewModelTest, TheSessionOpensTheAuthorizeURLEphemerallyAndTheOptionsReachTheService) {
    signIn({.expectedAccount = "demo@lumora.test"});
    ASSERT_EQ(session->calls.size(), 1u);
    const auto& call = session->calls.front();
    EXPECT_EQ(call.preferredBrowserSession, PrefersEphemeralWebBrowserSession::ephemeral);
    EXPECT_EQ(call.callbackURLScheme, builder.callbackURLScheme());
    // Searching backwards from position 0 can match only at the start, so the result 0 means that
    // the address begins with the https scheme.
    EXPECT_EQ(call.url.rfind("https://", 0), 0u);
    EXPECT_NE(call.url.find("/oauth/authorize?"), std::string::npos);
    session->finish("lumora://oauth-callback?code=c&state=s");
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
    EXPECT_EQ(auth->expectedAccounts, std::vector<std::optional<std::string>>{"demo@lumora.test"});
}

TEST_F(SignInViewModelTest, ASecondRequestWhileASignInRunsStartsNothing) {
    signIn();
    signIn();  // a second press of the button
    EXPECT_EQ(session->calls.size(), 1u);
    session->finish("lumora://oauth-callback?code=c&state=s");
    // Still running: the code is being exchanged.
    signIn();
    // finish has returned but no event has been processed since, so the model still counts as
    // signing in and the third request is dropped.
    EXPECT_EQ(session->calls.size(), 1u);
    ASSERT_TRUE(processEventsUntil([&] { return settled(); }));
    // Three requests came in, yet one result is reported: dropped requests do not call their own
    // callbacks.
    EXPECT_EQ(journal, (std::vector<std::string>{"loggedIn", "dismiss"}));
    // Once it ended, the next request signs in again.
    signIn();
    EXPECT_EQ(session->calls.size(), 2u);
}

TEST_F(SignInViewModelTest, TheInvisibleViewStartsOneSignInPerRequestAndClearsTheRequestAtOnce) {
    std::vector<bool> requestWrites;
    std::vector<bool> loggedIn;
    EmptySignInView view([&](bool value) { loggedIn.push_back(value); },
                         [&](bool value) { requestWrites.push_back(value); });
    // A request that is false must leave both the session and the request flag alone; the queue is
    // flushed before the checks so that a delayed start would show.
    view.shouldShowSignInChanged(false);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(session->calls.empty());
    EXPECT_TRUE(requestWrites.empty());

    view.shouldShowSignInChanged(true);
    // The view writes false back before shouldShowSignInChanged returns, and the sign-in itself
    // comes later from the event loop.
    EXPECT_EQ(requestWrites, std::vector<bool>{false});
    EXPECT_TRUE(session->calls.empty()) << "the sign-in starts after the request is cleared";
    ASSERT_TRUE(processEventsUntil([&] { return !session->calls.empty(); }));
    EXPECT_EQ(session->calls.size(), 1u);
    session->finish(
        "", webauth::webAuthenticationSessionError(webauth::WebAuthenticationSessionErrorCode::canceledLogin)
                .clone());
    ASSERT_TRUE(processEventsUntil([&] { return !loggedIn.empty(); }));
    EXPECT_EQ(loggedIn, std::vector<bool>{false});
}

TEST_F(SignInViewModelTest, TheButtonShowsItsTitleKeyAndSignsInWhenPressed) {
    std::vector<bool> loggedIn;
    SignInView button("Connect", [&](bool value) { loggedIn.push_back(value); });
    EXPECT_EQ(button.text(), "Connect");
    button.click();
    // Unlike the invisible view, the button has its session open by the time click returns.
    ASSERT_EQ(session->calls.size(), 1u);
    session->finish("lumora://oauth-callback?code=c&state=s");
    ASSERT_TRUE(processEventsUntil([&] { return !loggedIn.empty(); }));
    EXPECT_EQ(loggedIn, std::vector<bool>{true});
}

}  // namespace
}  // namespace tessel
