// The fake's OAuth sign-in, driven with plain HTTPS calls as the client's web session would.

#include <gtest/gtest.h>

#include "FakeService.h"
#include "FakeServiceClient.h"
#include "Text.h"

namespace tessel::test {
namespace {

using fakeservice::percentEncode;
using nlohmann::json;

// Each argument is percent-encoded, so a state such as st4te<script> survives the trip in the
// query string. Tests override one default at a time to provoke a refusal.
std::string authorizeQuery(const std::string& state, const std::string& clientId = FakeService::kClientId,
                           const std::string& redirect = FakeService::kRedirectUri) {
    return "/oauth/authorize?client_id=" + percentEncode(clientId) +
           "&redirect_uri=" + percentEncode(redirect) +
           "&response_type=code&scope=full&state=" + percentEncode(state);
}

// Repeats the fields of the authorize query next to the credentials, so a test can post it without
// having fetched the page first, and can pair a right password with a wrong redirect.
std::string signInForm(const std::string& email, const std::string& password, const std::string& state,
                       const std::string& redirect = FakeService::kRedirectUri) {
    return "client_id=" + percentEncode(FakeService::kClientId) + "&redirect_uri=" + percentEncode(redirect) +
           "&response_type=code&scope=full&state=" + percentEncode(state) + "&email=" + percentEncode(email) +
           "&password=" + percentEncode(password);
}

std::string basicCredential(const std::string& id = FakeService::kClientId,
                            const std::string& secret = FakeService::kClientSecret) {
    // HTTP Basic joins id and secret with a colon before base64: id "a" and secret "b" give "a:b",
    // sent as "Basic YTpi".
    std::string text = id + ":" + secret;
    return "Basic " + fakeservice::base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The form names the client id and secret, but the token endpoint wants them in the Authorization
// header as well and answers 401 without it. The redirect has to be the one the code was issued
// for, otherwise the exchange fails with invalid_grant.
std::string codeExchange(const std::string& code, const std::string& redirect = FakeService::kRedirectUri) {
    return "client_id=" + percentEncode(FakeService::kClientId) +
           "&client_secret=" + percentEncode(FakeService::kClientSecret) + "&code=" + percentEncode(code) +
           "&grant_type=authorization_code&redirect_uri=" + percentEncode(redirect) + "&scope=full&state=s";
}

// Signs in through the consent page and returns the authorization code of the redirect.
std::string signIn(FakeServiceClient& web, const std::string& state) {
    auto answer = web.post("/oauth/authorize", signInForm(FakeService::kEmail, FakeService::kPassword, state),
                           "application/x-www-form-urlencoded");
    EXPECT_EQ(answer->status, 302);
    std::string location = answer->get_header_value("Location");
    const std::string prefix = "lumora://oauth-callback?code=";
    auto stateAt = location.find("&state=");
    EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
    EXPECT_NE(stateAt, std::string::npos) << location;
    // The EXPECT above records a failure but lets the function go on, and ASSERT cannot be used in
    // a function that returns a value, so this return keeps the substr calls below from working
    // with npos.
    if (stateAt == std::string::npos) return {};
    // cpp-httplib 0.11 percent-decodes header values as it reads them.
    EXPECT_EQ(location.substr(stateAt + 7), state);
    // The code is what lies between the prefix and &state=. The prefix is 29 characters long, so
    // with a code of abc the state marker sits at 32 and substr(29, 3) yields abc.
    return location.substr(prefix.size(), stateAt - prefix.size());
}

// GoogleTest builds a new fixture for each test, so each one starts with its own fake. The client
// is declared after the fake because it is built from it, and it is therefore destroyed first.
class FakeOAuthTest : public ::testing::Test {
protected:
    FakeService fake;
    FakeServiceClient web{fake};

    // Sends a form with valid Basic credentials, so a refusal here stems from the grant and not
    // from the client. The JSON body is returned for refusals too, which lets callers pass 400 and
    // then look at the error field.
    json exchange(const std::string& form, int expectedStatus = 200) {
        auto answer = web.post("/oauth/token", form, "application/x-www-form-urlencoded",
                               {{"Authorization", basicCredential()}, {"Accept", "application/json"}});
        EXPECT_TRUE(answer);
        EXPECT_EQ(answer->status, expectedStatus) << answer->body;
        return json::parse(answer->body);
    }
};

TEST_F(FakeOAuthTest, scriptedSignInReachesABearerTokenAndListsTheRootFolder) {
    auto page = web.get(authorizeQuery("st4te<script>"));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<form"), std::string::npos);
    EXPECT_NE(page->body.find("name=\"email\""), std::string::npos);
    EXPECT_NE(page->body.find("name=\"password\""), std::string::npos);
    EXPECT_NE(page->body.find("Sign in"), std::string::npos);
    // The request rides along in hidden inputs, escaped.
    EXPECT_NE(page->body.find("type=\"hidden\" name=\"state\" value=\"st4te&lt;script&gt;\""),
              std::string::npos);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);

    std::string code = signIn(web, "st4te<script>");
    json token = exchange(codeExchange(code));
    EXPECT_EQ(token["token_type"], "bearer");
    EXPECT_EQ(token["scope"], "full");
    EXPECT_TRUE(token["expires_in"].is_number_integer());
    EXPECT_GT(token["expires_in"].get<int64_t>(), 0);
    ASSERT_TRUE(token["refresh_token"].is_string());

    FakeServiceClient api(fake, token["access_token"].get<std::string>());
    json config = api.json(api.get("/config"));
    EXPECT_EQ(config["userMail"], FakeService::kEmail);
    json listing = api.children(config["rootItemId"].get<int64_t>());
    EXPECT_TRUE(listing.is_array());
    EXPECT_TRUE(listing.empty());
    EXPECT_EQ(api.get("/authentication/validate")->status, 200);
}

TEST_F(FakeOAuthTest, wrongPasswordShowsThePageAgainWithAnError) {
    auto answer = web.post("/oauth/authorize", signInForm(FakeService::kEmail, "nope", "abc"),
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    // A failed sign-in is not a redirect: the page comes back with status 200 and still holds the
    // state, so a second attempt can continue the same request.
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(answer->has_header("Location"));
    EXPECT_NE(answer->body.find("Wrong e-mail or password."), std::string::npos);
    EXPECT_NE(answer->body.find("name=\"state\" value=\"abc\""), std::string::npos);
}

// With an unknown client or redirect there is no address the answer may be sent to, so the refusal
// has to be a plain 400 without a Location header or a form.
TEST_F(FakeOAuthTest, refusesUnknownClientsAndRedirectsWithoutSendingACode) {
    struct Case {
        const char* name;
        std::string query;
    };
    const Case cases[] = {
        {"unknown client", authorizeQuery("s", "someone-else")},
        {"unknown redirect", authorizeQuery("s", FakeService::kClientId, "https://attacker.example/cb")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = web.get(c.query);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 400);
        EXPECT_FALSE(answer->has_header("Location"));
        EXPECT_EQ(answer->body.find("<form"), std::string::npos);
    }
    // The post is checked by itself: even the right e-mail and password must not get a code sent
    // to an unknown redirect.
    auto posted =
        web.post("/oauth/authorize",
                 signInForm(FakeService::kEmail, FakeService::kPassword, "s", "https://attacker.example/cb"),
                 "application/x-www-form-urlencoded");
    EXPECT_EQ(posted->status, 400);
    EXPECT_FALSE(posted->has_header("Location"));
}

TEST_F(FakeOAuthTest, aCodeIsSpentOnceAndBoundToItsRedirectUri) {
    std::string code = signIn(web, "a");
    exchange(codeExchange(code));
    EXPECT_EQ(exchange(codeExchange(code), 400)["error"], "invalid_grant");

    // A fresh code is needed here. The first one is already spent and would give invalid_grant for
    // that reason, hiding whether the redirect was compared.
    std::string other = signIn(web, "b");
    EXPECT_EQ(exchange(codeExchange(other, "quellin://oauth-callback"), 400)["error"], "invalid_grant");
}

TEST_F(FakeOAuthTest, tokenEndpointChecksTheClientCredentials) {
    std::string code = signIn(web, "a");
    // The form holds the right secret and only the header a wrong one, so the 401 shows that the
    // header is checked.
    auto answer = web.post("/oauth/token", codeExchange(code), "application/x-www-form-urlencoded",
                           {{"Authorization", basicCredential(FakeService::kClientId, "wrong")}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(json::parse(answer->body)["error"], "invalid_client");
    auto none = web.post("/oauth/token", codeExchange(code), "application/x-www-form-urlencoded");
    EXPECT_EQ(none->status, 401);
}

TEST_F(FakeOAuthTest, refreshRotatesTheTokensAndRetiresTheOldRefreshToken) {
    json first = exchange(codeExchange(signIn(web, "a")));
    std::string refresh =
        "client_id=" + percentEncode(FakeService::kClientId) +
        "&client_secret=" + percentEncode(FakeService::kClientSecret) +
        "&grant_type=refresh_token&refresh_token=" + first["refresh_token"].get<std::string>() +
        "&scope=full";
    // The same form is sent twice: the first use returns a new pair of tokens, the second must
    // fail because its refresh token was replaced.
    json second = exchange(refresh);
    EXPECT_NE(second["access_token"], first["access_token"]);
    EXPECT_NE(second["refresh_token"], first["refresh_token"]);
    EXPECT_EQ(exchange(refresh, 400)["error"], "invalid_grant");

    FakeServiceClient api(fake, second["access_token"].get<std::string>());
    EXPECT_EQ(api.get("/config")->status, 200);
}

TEST_F(FakeOAuthTest, expiredUnknownAndMissingTokensGetTheirChallenges) {
    FakeServiceClient api(fake, fake.accessToken());
    ASSERT_EQ(api.get("/account")->status, 200);
    fake.expireTokens();

    struct Case {
        const char* name;
        std::string token;
        std::string challenge;
    };
    // An empty token means the client keeps the one it has, which is the expired one. That case
    // has to come first, since the next replaces the token with 0000.
    const Case cases[] = {
        {"expired", "", "error=\"invalid_token\", error_description=\"The access token expired\""},
        {"unknown", "0000", "error=\"invalid_token\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.token.empty()) api.setToken(c.token);
        auto answer = api.get("/account");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 401);
        EXPECT_NE(answer->get_header_value("www-authenticate").find(c.challenge), std::string::npos)
            << answer->get_header_value("www-authenticate");
        EXPECT_FALSE(answer->has_header("x-error-code"));
    }
    FakeServiceClient anonymous(fake);
    auto missing = anonymous.get("/account");
    EXPECT_EQ(missing->status, 401);
    // No token was presented, so the challenge must not call one invalid.
    EXPECT_EQ(missing->get_header_value("www-authenticate").find("invalid_token"), std::string::npos);
}

}  // namespace
}  // namespace tessel::test
