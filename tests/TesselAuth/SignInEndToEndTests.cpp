// A whole sign-in as the user does it: the button opens the service's consent page in the web
// sign-in window (headless WebEngine against the local fake service), the e-mail and password are
// typed in, "Sign in" is pressed, and the token lands in the keychain and the domain is registered.

#include <gtest/gtest.h>

#include <QtCore/QDir>

#include "Auth/TokenManager.h"
#include "SignInFixture.h"
#include "TesselAuth/SignInView.h"

namespace tessel {
namespace {

using testing::processEventsUntil;

class SignInEndToEnd : public testing::SignInFixture {};

TEST_F(SignInEndToEnd, TheConsentPageSignsTheUserInAndRegistersTheDomain) {
    std::vector<bool> loggedIn;
    SignInView button("Connect", [&](bool value) { loggedIn.push_back(value); });
    button.click();
    signInOnPage(test::FakeService::kEmail, test::FakeService::kPassword,
                 [](platform::webauth::WebAuthenticationSession& session) {
                     QDir().mkpath("screenshots");
                     EXPECT_TRUE(session.window()->grab().save("screenshots/sign-in-consent-page.png"));
                 });
    ASSERT_TRUE(processEventsUntil([&] { return !loggedIn.empty(); }, std::chrono::seconds(60)));

    EXPECT_EQ(loggedIn, std::vector<bool>{true});
    EXPECT_TRUE(errors->messages.empty()) << errors->messages.front();
    EXPECT_EQ(webSession->activeSession(), nullptr);
    auto token = ServiceRegistry::shared().get<TokenManagerKey>()->loadToken();
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->accessToken.empty());
    const auto domains = domainManager->getDomains();
    ASSERT_EQ(domains.size(), 1u);
    EXPECT_EQ(domains.front().identifier, domainIdentifier());
    EXPECT_EQ(domains.front().displayName, test::FakeService::kEmail);
    EXPECT_EQ(hosts->started, std::vector<std::string>{domainIdentifier()});
}

TEST_F(SignInEndToEnd, AWrongPasswordKeepsThePageOpenAndStoresNothing) {
    std::vector<bool> loggedIn;
    SignInView button("Connect", [&](bool value) { loggedIn.push_back(value); });
    button.click();
    signInOnPage(test::FakeService::kEmail, "not the password");
    auto* session = webSession->activeSession();
    ASSERT_TRUE(session);
    testing::WebPageDriver page(session->view());
    ASSERT_EQ(page.waitForLoad(), true);
    EXPECT_TRUE(page.waitForElement("error"));
    EXPECT_TRUE(loggedIn.empty());
    // Closing the window is the user's cancel: no alert, nothing stored.
    session->window()->close();
    ASSERT_TRUE(processEventsUntil([&] { return !loggedIn.empty(); }));
    EXPECT_EQ(loggedIn, std::vector<bool>{false});
    EXPECT_TRUE(errors->messages.empty());
    EXPECT_FALSE(ServiceRegistry::shared().get<TokenManagerKey>()->loadToken());
    EXPECT_TRUE(domainManager->getDomains().empty());
}

}  // namespace
}  // namespace tessel
