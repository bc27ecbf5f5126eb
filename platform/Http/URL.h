#pragma once
// A parsed web address. Parsing is strict: a text with blanks, control or non-ASCII characters,
// or without a scheme and a host, is not a URL (callers percent-encode what they insert).

#include <optional>
#include <string>

namespace platform::http {

class URL {
public:
    static std::optional<URL> parse(const std::string& text);

    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }  // lower case
    const std::string& host() const { return host_; }      // lower case
    int port() const { return port_; }                     // the scheme's default when none is given
    // scheme "://" host [":" port]: the part two URLs must share to be the same origin.
    std::string origin() const;

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    int port_ = 0;
};

}  // namespace platform::http
