// The web sign-in window against the local fake service's consent page: the page is signed in
// with key presses and a click, the session stops at the callback scheme and hands the URL back;
// the window shows the page's address; the fake's certificate is trusted only through its own CA;
// cleartext goes nowhere but this computer; closing the window cancels.

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QUrlQuery>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QWidget>
#include <memory>
#include <optional>

#include "CleartextServer.h"
#include "FakeService.h"
#include "QtEventWait.h"
#include "TlsTestServer.h"
#include "WebAuth/WebAuthenticationSession.h"
#include "WebPageDriver.h"

namespace platform::webauth {
namespace {

using tessel::testing::processEventsUntil;

// Created at first use and deliberately never deleted, so every test shares one service and no
// destructor runs while the process exits.
tessel::test::FakeService& fake() {
    static auto* service = new tessel::test::FakeService();
    return *service;
}

// The parameters are percent-encoded, so the redirect address can travel inside the query. The
// state comes back in the callback, where a test can compare it.
std::string authorizeURL(const std::string& state) {
    QUrlQuery query;
    query.addQueryItem("client_id", tessel::test::FakeService::kClientId);
    query.addQueryItem("redirect_uri", tessel::test::FakeService::kRedirectUri);
    query.addQueryItem("response_type", "code");
    query.addQueryItem("scope", "full");
    query.addQueryItem("state", QString::fromStdString(state));
    return fake().url("/oauth/authorize") + "?" + query.toString(QUrl::FullyEncoded).toStdString();
}

// What the completion handler delivered. The count matters as much as the values, because a
// session may report only once.
struct Outcome {
    int calls = 0;
    std::optional<std::string> url;
    std::shared_ptr<const foundation::Error> error;
};

// The handler writes to outcome by reference, so the outcome must outlive the session. The tests
// declare it first, which makes it the last to be destroyed. Without a url the session opens the
// fake service's consent page.
std::unique_ptr<WebAuthenticationSession> makeSession(Outcome& outcome,
                                                      std::optional<std::filesystem::path> caFile,
                                                      std::string url = authorizeURL("s7Qx")) {
    auto session = std::make_unique<WebAuthenticationSession>(
        std::move(url), "lumora",
        [&outcome](std::optional<std::string> url, std::shared_ptr<const foundation::Error> error) {
            ++outcome.calls;
            outcome.url = std::move(url);
            outcome.error = std::move(error);
        },
        WebAuthenticationSession::Configuration{std::move(caFile), "Sign in"});
    // Set before start(), so the page is loaded with a profile that keeps nothing on disk.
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
    // Where the password goes, without the request's path and query.
    EXPECT_EQ(session->addressLine()->text().toStdString(), fake().origin());
    EXPECT_TRUE(session->addressLine()->isReadOnly());
    page.typeInto("email", tessel::test::FakeService::kEmail);
    page.typeInto("password", tessel::test::FakeService::kPassword);
    // QPixmap::save() does not create folders, and mkpath() also succeeds when the folder is
    // already there.
    QDir().mkpath("screenshots");
    // Taken after typing and before the click, while the filled form is still on screen.
    EXPECT_TRUE(session->window()->grab().save("screenshots/consent-page.png"));
    page.click("sign-in");

    // The page and the session work through the event loop, so it has to keep running while the
    // test waits.
    ASSERT_TRUE(processEventsUntil([&] { return outcome.calls > 0; }));
    // The streamed text is evaluated only when the assertion fails, so a null error is not
    // dereferenced.
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    ASSERT_TRUE(outcome.url);
    const QUrl callback(QString::fromStdString(*outcome.url));
    EXPECT_EQ(callback.scheme(), "lumora");
    EXPECT_EQ(callback.host(), "oauth-callback");
    const QUrlQuery query(callback);
    EXPECT_FALSE(query.queryItemValue("code").isEmpty());
    // The same state that was put into the request, which ties the answer to it.
    EXPECT_EQ(query.queryItemValue("state"), "s7Qx");
    // The session hides its window itself; the test has not closed it yet.
    EXPECT_FALSE(session->window()->isVisible());
    // Nothing more arrives, even when the window is closed afterwards.
    session->window()->close();
    // Gives a second, late report the chance to arrive before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.calls, 1);
}

TEST(WebAuthenticationSession, AnUntrustedCertificateIsNeverAccepted) {
    // Used only for its CA and its folder; the page still comes from the fake service.
    TlsTestServer other;
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> caFile;
    };
    // A CA file that is missing or belongs to someone else must lead to the same refusal as none,
    // not to accepting whatever certificate arrives.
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
        // Looks inside the page as well: a failed load must not leave the sign-in form behind it.
        EXPECT_FALSE(page.evaluate("document.getElementById('email') !== null").toBool());
        // A refused certificate does not end the session. The window stays, and the user decides
        // when to close it.
        EXPECT_EQ(outcome.calls, 0);
    }
}

TEST(WebAuthenticationSession, OnlyHttpsAndCleartextToThisComputerMayBeShown) {
    struct Case {
        const char* url;
        bool shown;
    };
    const Case cases[] = {
        {"https://accounts.lumora.example/home/rest/oauth/authorize?x=1", true},
        {"https://127.0.0.1:8443/", true},
        {"http://127.0.0.1:8443/home/rest/oauth/authorize", true},
        {"http://127.2.3.4/", true},
        {"http://[::1]:8080/", true},
        {"http://localhost:8080/", true},
        {"http://LOCALHOST/", true},
        {"http://accounts.lumora.example/", false},
        {"http://10.0.0.1/", false},
        {"http://192.168.1.1/", false},
        {"http://localhost.lumora.example/", false},
        {"http://127.0.0.1.lumora.example/", false},
        {"http://[::2]/", false},
        {"https:///no-host", false},
        {"ftp://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<form><input type=password></form>", false},
        {"about:blank", false},
        {"javascript:alert(1)", false},
        {"blob:https://accounts.lumora.example/5b1c", false},
        {"mailto:support@lumora.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(mayShowInSignInWindow(QUrl(QString::fromUtf8(c.url))), c.shown);
    }
}

TEST(WebAuthenticationSession, CleartextToAnotherComputerIsNeverFetched) {
    // Chromium fetches this host through the cleartext server (its proxy), which logs the request.
    const std::string elsewhere = "http://phish.lumora.test/login";
    // Declared after elsewhere, which its handlers use by reference, so the server is destroyed
    // first.
    TlsTestServer site;
    site.server().Get("/redirect", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(elsewhere);
    });
    // One page with both kinds of link, so the refused and the permitted navigation start from the
    // same place.
    site.server().Get("/links", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("<!DOCTYPE html><html><body><a id=\"away\" href=\"" + elsewhere +
                                 "\">away</a> <a id=\"here\" href=\"" + CleartextServer::shared().origin() +
                                 "/here\">here</a></body></html>",
                             "text/html");
    });
    site.start();
    // Searches within the Host value, which may carry a port as well. The log covers the whole run
    // and is never emptied, so a single fetch makes every later check fail too.
    auto fetchedElsewhere = [] {
        for (const auto& host : CleartextServer::shared().hosts())
            if (host.find("phish.lumora.test") != std::string::npos) return true;
        return false;
    };

    // The first start is cleartext from the beginning; the second is an https address that
    // redirects there, so a check of the starting address alone would miss it.
    for (const auto& start : {elsewhere, site.base() + "/redirect"}) {
        SCOPED_TRACE(start);
        Outcome outcome;
        // The site's own CA is passed so that the https request gets as far as the redirect
        // instead of failing on the certificate.
        auto session = makeSession(outcome, site.caFile(), start);
        ASSERT_TRUE(session->start());
        tessel::testing::WebPageDriver page(session->view());
        // Anything but a successful load is accepted here; the log below tells whether a request
        // was made.
        EXPECT_NE(page.waitForLoad(), true);
        EXPECT_FALSE(fetchedElsewhere());
        // A refused address must not appear in the window either, as if its page were being shown.
        EXPECT_EQ(session->addressLine()->text().toStdString().find("phish"), std::string::npos);
    }

    // A link on an https page: refused, the page and its address stay. A cleartext page of this
    // computer (the local fake service's case) is shown, with its address.
    Outcome outcome;
    auto session = makeSession(outcome, site.caFile(), site.base() + "/links");
    ASSERT_TRUE(session->start());
    tessel::testing::WebPageDriver page(session->view());
    ASSERT_EQ(page.waitForLoad(), true);
    ASSERT_TRUE(page.waitForElement("away"));
    page.click("away");
    EXPECT_NE(page.waitForLoad(), true);
    EXPECT_FALSE(fetchedElsewhere());
    // The view keeps the full address of the page, while the address line shows only its origin.
    EXPECT_EQ(session->view()->url().toString().toStdString(), site.base() + "/links");
    EXPECT_EQ(session->addressLine()->text().toStdString(), site.base());

    // The refused click left the page working, so its other link can still be followed.
    page.click("here");
    EXPECT_EQ(page.waitForLoad(), true);
    // This field is in the page the cleartext server sends, so finding it shows that the page was
    // really displayed.
    EXPECT_TRUE(page.waitForElement("email"));
    EXPECT_EQ(session->addressLine()->text().toStdString(), CleartextServer::shared().origin());
    // Neither the refusal nor the ordinary navigation counts as an end of the session.
    EXPECT_EQ(outcome.calls, 0);
}

TEST(WebAuthenticationSession, ClosingTheWindowIsTheUsersCancel) {
    Outcome outcome;
    auto session = makeSession(outcome, fake().caPath());
    ASSERT_TRUE(session->start());
    tessel::testing::WebPageDriver page(session->view());
    ASSERT_EQ(page.waitForLoad(), true);
    session->window()->close();
    // The report is waited for rather than expected directly from close(), so the test does not
    // depend on whether it comes at once.
    ASSERT_TRUE(processEventsUntil([&] { return outcome.calls > 0; }));
    EXPECT_FALSE(outcome.url);
    ASSERT_TRUE(outcome.error);
    // Both domain and code are compared, so a load failure cannot pass for the user's cancel.
    EXPECT_TRUE(
        outcome.error->is(kWebAuthenticationSessionErrorDomain,
                          static_cast<std::int64_t>(WebAuthenticationSessionErrorCode::canceledLogin)));
    // Cancelling a session that has already reported must not report a second time.
    session->cancel();
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome.calls, 1);
}

}  // namespace
}  // namespace platform::webauth
