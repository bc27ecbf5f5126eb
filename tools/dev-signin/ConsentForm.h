#pragma once
// The sign-in form of the service's consent page, read as a browser reads it: where it posts,
// the hidden fields it carries (the OAuth request, echoed back) and which fields take the
// e-mail and the password.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessel::devsignin {

struct ConsentForm {
    std::string action;  // as written in the page: absolute, or a path on the page's origin
    std::string method;  // lower case; "get" when the page names none
    std::vector<std::pair<std::string, std::string>> hiddenFields;
    std::string emailField;
    std::string passwordField;

    // The first form of `html` with a password field; none when the page has no such form.
    static std::optional<ConsentForm> parse(const std::string& html);
    // The text of the page's error message (an element with the id or class "error"), or empty.
    static std::string errorText(const std::string& html);

    // The form's body, application/x-www-form-urlencoded: the hidden fields, then the e-mail and
    // the password.
    std::string body(const std::string& email, const std::string& password) const;

    // Where the form posts, as an absolute URL; none when that is not on `pageURL`'s origin, so
    // the password never goes anywhere the page was not loaded from.
    std::optional<std::string> target(const std::string& pageURL) const;
};

}  // namespace tessel::devsignin
