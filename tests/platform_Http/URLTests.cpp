// Web addresses as the request layer reads them: strict about the scheme and the host, and the
// same answer for a text whatever was parsed before it on the thread.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Http/URL.h"

using platform::http::URL;

namespace {

struct Case {
    const char* text;
    bool valid;
    const char* scheme = "";
    const char* host = "";
    int port = 0;
};

const Case kCases[] = {
    {"https://api.example.com/rest/item?id=4", true, "https", "api.example.com", 443},
    {"HTTPS://API.Example.COM:8443/rest", true, "https", "api.example.com", 8443},
    {"http://127.0.0.1:8080", true, "http", "127.0.0.1", 8080},
    {"ftp://files.example.com/a", true, "ftp", "files.example.com", 21},
    {"", false},
    {"api.example.com/rest", false},    // no scheme: never guessed
    {"//api.example.com/rest", false},  // scheme-relative
    {"/rest/item", false},
    {"rest/item", false},
    {"https:/api.example.com/rest", false},
    {"https://api.example.com/item/4 2", false},
    {"https://api.example.com/\x01", false},
    {"https://api.exämple.com/", false},
};

void expectCase(const Case& c) {
    SCOPED_TRACE(c.text);
    auto url = URL::parse(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) return;
    EXPECT_EQ(url->absoluteString(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
}

}  // namespace

TEST(URLTest, ParsesOnlyAbsoluteURLsWithASchemeAndAHost) {
    for (const auto& c : kCases) expectCase(c);
}

// A relative text is not resolved against the URL parsed before it on the same thread.
TEST(URLTest, ARelativeTextAfterAValidURLIsStillRefused) {
    for (const auto& c : kCases) {
        ASSERT_TRUE(URL::parse("https://api.example.com/rest/item/1"));
        expectCase(c);
    }
}

TEST(URLTest, TheOriginNamesSchemeHostAndPort) {
    EXPECT_EQ(URL::parse("HTTPS://Api.Example.com/rest")->origin(), "https://api.example.com:443");
    EXPECT_EQ(URL::parse("http://127.0.0.1:8080/x")->origin(), "http://127.0.0.1:8080");
}
