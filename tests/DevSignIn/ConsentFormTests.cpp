// Reading the consent page as a browser would, and never sending the password anywhere the page
// did not come from.

#include <gtest/gtest.h>

#include "ConsentForm.h"

namespace tessel::devsignin {
namespace {

const char* const kPage = R"(<!DOCTYPE html>
<html><body>
<p class="note error" id="error">Wrong e-mail &amp; password.</p>
<form id="search" action="/search"><input type="text" name="q"></form>
<form method="POST" action="/home/rest/oauth/authorize">
  <input type="hidden" name="client_id" value="a&amp;b">
  <input type="hidden" name="state" value="x y+z">
  <input type="email" name="email" required>
  <input type="password" name="password" required>
  <button type="submit">Sign in</button>
</form>
</body></html>)";

TEST(ConsentForm, ReadsTheSignInFormAndBuildsWhatABrowserSends) {
    auto form = ConsentForm::parse(kPage);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->method, "post");
    EXPECT_EQ(form->action, "/home/rest/oauth/authorize");
    EXPECT_EQ(form->emailField, "email");
    EXPECT_EQ(form->passwordField, "password");
    EXPECT_EQ(form->body("ada@example.com", "p&ss w=rd"),
              "client_id=a%26b&state=x%20y%2Bz&email=ada%40example.com&password=p%26ss%20w%3Drd");
    EXPECT_EQ(ConsentForm::errorText(kPage), "Wrong e-mail & password.");
    EXPECT_FALSE(ConsentForm::parse("<html><body><p>Unknown client.</p></body></html>"));
}

TEST(ConsentForm, PostsOnlyToTheOriginOfThePage) {
    const std::string page = "https://127.0.0.1:8443/home/rest/oauth/authorize?client_id=c";
    struct Case {
        const char* action;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {"/home/rest/oauth/authorize", "https://127.0.0.1:8443/home/rest/oauth/authorize"},
        {"", page},
        {"https://127.0.0.1:8443/other", "https://127.0.0.1:8443/other"},
        {"https://evil.example/collect", std::nullopt},
        {"//evil.example/collect", std::nullopt},
        {"http://127.0.0.1:8443/home/rest/oauth/authorize", std::nullopt},
        {"https://127.0.0.1:9443/home/rest/oauth/authorize", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        ConsentForm form;
        form.action = c.action;
        EXPECT_EQ(form.target(page), c.target);
    }
}

}  // namespace
}  // namespace tessel::devsignin
