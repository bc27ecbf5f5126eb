// The web sign-in window against the local fake service's consent page: the page is signed in
// with key presses and a click, the session stops at the callback scheme and hands the URL back;
// the fake's certificate is trusted only through its own CA; closing the window cancels.

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QUrlQuery>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWidgets/QWidget>
#include <memory>
#include <optional>

#include "FakeService.h"
#include "QtEventWait.h"
#include "TlsTestServer.h"
#include "WebAuth/WebAuthenticationSession.h"
#include "WebPageDriver.h"

namespace platform::webauth {
namespace {

using tessel::testing::processEventsUntil;

tessel::test::FakeService& fake() {
    static auto* service = new tessel::test::FakeService();
    return *service;
}

std::string authorizeURL(const std::string& state) {
    QUrlQuery query;
    query.addQueryItem("client_id", tessel::test::FakeService::kClientId);
    query.addQueryItem("redirect_uri", tessel::test::FakeService::kRedirectUri);
    query.addQueryItem("response_type", "code");
    query.addQueryItem("scope", "full");
    query.addQueryItem("state", QString::fromStdString(state));
    return fake().url("/oauth/authorize") + "?" + query.toString(QUrl::FullyEncoded).toStdString();
}

struct Outcome {
    int calls = 0;
    std::optional<std::string> url;
    std::shared_ptr<const foundation::Error> error;
};

std::unique_ptr<WebAuthenticationSession> makeSession(Outcome& outcome,
                                                      std::optional<std::filesystem::path> caFile) {
    auto session = std::make_unique<WebAuthenticationSession>(
        authorizeURL("s7Qx"), "lumora",
        [&outcome](std::optional<std::string> url, std::shared_ptr<const foundation::Error> error) {
            ++outcome.calls;
            outcome.url = std::move(url);
            outcome.error = std::move(error);
        },
        WebAuthenticationSession::Configuration{std::move(caFile), "Sign in"});
    session->setPrefersEphemeralWebBrowserSession(true);
    return session;
}

TEST(WebAuthenticationSession, TheConsentPageSignsInAndTheCallbackURLComesBack) {
    Outcome outcome;
    auto session = makeSession(outcome, fake().caPath());
    ASSERT_TRUE(session->start());
    EXPECT_TRUE(session->view()->page()->profile()->isOffTheRecord());
    tessel::testing::WebPageDriver page(session->view());
    ASSERT_EQ(page.waitForLoad(), true);
    ASSERT_TRUE(page.waitForElement("email"));
    page.typeInto("email", tessel::test::FakeService::kEmail);
    page.typeInto("password", tessel::test::FakeService::kPassword);
    QDir().mkpath("screenshots");
    EXPECT_TRUE(session->window()->grab().save("screenshots/consent-page.png"));
    page.click("sign-in");

    ASSERT_TRUE(processEventsUntil([&] { return outcome.calls > 0; }));
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.url);
    const QUrl callback(QString::fromStdString(*outcome.url));
    EXPECT_EQ(callback.scheme(), "lumora");
    EXPECT_EQ(callback.host(), "oauth-callback");
    const QUrlQuery query(callback);
    EXPECT_FALSE(query.queryItemValue("code").isEmpty());
    EXPECT_EQ(query.queryItemValue("state"), "s7Qx");
    EXPECT_FALSE(session->window()->isVisible());
    // Nothing more arrives, even when the window is closed afterwards.
    session->window()->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.calls, 1);
}

TEST(WebAuthenticationSession, AnUntrustedCertificateIsNeverAccepted) {
    TlsTestServer other;
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> caFile;
    };
    const Case cases[] = {
        {"no extra CA", std::nullopt},
        {"another CA", other.caFile()},
        {"a CA file that does not exist", other.dir() / "missing.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome;
        auto session = makeSession(outcome, c.caFile);
        ASSERT_TRUE(session->start());
        tessel::testing::WebPageDriver page(session->view());
        EXPECT_EQ(page.waitForLoad(), false);
        EXPECT_FALSE(page.evaluate("document.getElementById('email') !== null").toBool());
        EXPECT_EQ(outcome.calls, 0);
    }
}

TEST(WebAuthenticationSession, ClosingTheWindowIsTheUsersCancel) {
    Outcome outcome;
    auto session = makeSession(outcome, fake().caPath());
    ASSERT_TRUE(session->start());
    tessel::testing::WebPageDriver page(session->view());
    ASSERT_EQ(page.waitForLoad(), true);
    session->window()->close();
    ASSERT_TRUE(processEventsUntil([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.url);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(
        outcome.error->is(kWebAuthenticationSessionErrorDomain,
                          static_cast<std::int64_t>(WebAuthenticationSessionErrorCode::canceledLogin)));
    session->cancel();
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.calls, 1);
}

}  // namespace
}  // namespace platform::webauth
